import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import {
  ANALYTICS_EVENT,
  createAnalytics,
  forwardUsageEvent,
  initReporting,
  invokeQuietly,
  listen,
} from "@vexamora/page-kit";
import { App } from "./App";
import "./index.css";

const reporting = initReporting("main");
const analytics = createAnalytics({ key: import.meta.env.VITE_VEXAMORA_ANALYTICS_KEY });

// Usage events of the other pages and the tray reach product analytics only through this page.
listen(ANALYTICS_EVENT, (event) => forwardUsageEvent(analytics, event.payload)).catch(() => {});
reporting.setTag("analytics_session_id", analytics.sessionId());
invokeQuietly("set_analytics_id", { id: analytics.distinctId() });

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
