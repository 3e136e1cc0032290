import { useEffect, useState } from "react";
import { RouterProvider } from "react-router";
import type { createBrowserRouter } from "react-router";
import { sendStartEvent } from "./lib/analytics";
import { waitForNetworkReady } from "./lib/network";
import { UserProvider } from "./user/UserContext";
import { LoadingScreen } from "./ui";

export function ConnectingScreen() {
  return <LoadingScreen message="Connecting..." />;
}

export function AppWithProviders({ router }: { router: ReturnType<typeof createBrowserRouter> }) {
  // The development server needs no warm-up.
  const [ready, setReady] = useState(import.meta.env.DEV);
  useEffect(() => {
    if (!import.meta.env.DEV) waitForNetworkReady().then(() => setReady(true));
    void sendStartEvent();
  }, []);
  if (!ready) return <ConnectingScreen />;
  return (
    <UserProvider>
      <RouterProvider router={router} />
    </UserProvider>
  );
}
