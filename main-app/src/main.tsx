import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { createBrowserRouter } from "react-router";
import { Toaster } from "sonner";
import { initReporting, invokeQuietly } from "@vexamora/page-kit";
import { analytics, registerAnalyticsGlobals, startAnalyticsBridge } from "./lib/analytics";
import { installKeyForwarder } from "./lib/keys";
import { routes } from "./routes";
import { ThemeProvider, useTheme } from "./theme";
import { AppWithProviders } from "./AppWithProviders";
import "./index.css";

const reporting = initReporting("main");
const client = analytics();
void registerAnalyticsGlobals();
startAnalyticsBridge();
reporting.setTag("analytics_session_id", client.sessionId());
invokeQuietly("set_analytics_id", { id: client.distinctId() });
const router = createBrowserRouter(routes);
installKeyForwarder();

function ThemedToaster() {
  const { theme } = useTheme();
  return <Toaster position="bottom-center" theme={theme} visibleToasts={3} duration={4000} className="toaster" />;
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ThemeProvider>
      <AppWithProviders router={router} />
      <ThemedToaster />
    </ThemeProvider>
  </StrictMode>,
);
