import { useEffect, useState } from "react";
import { Outlet, useNavigate } from "react-router";
import { delay, hasValidTokens, initializeAuth } from "../lib/auth";
import { LoadingScreen } from "../ui";

// The guard of "/": the frame shows only for a usable stored session.
export function AuthLayout() {
  const navigate = useNavigate();
  const [message, setMessage] = useState("Checking authentication...");
  const [authenticated, setAuthenticated] = useState(false);

  useEffect(() => {
    let left = false;
    (async () => {
      let ok = await initializeAuth().catch(() => false);
      if (!ok && (await hasValidTokens())) {
        // Tokens are stored but none was usable: one more try without reloading, so the web
        // view's network stack stays warm.
        if (!left) setMessage("Connecting...");
        await delay(1000);
        ok = await initializeAuth().catch(() => false);
      }
      if (left) return;
      if (ok) setAuthenticated(true);
      else navigate("/login", { replace: true });
    })();
    return () => {
      left = true;
    };
  }, [navigate]);

  return authenticated ? <Outlet /> : <LoadingScreen message={message} />;
}
