// The one product-analytics client of the main page, its global properties, the forwarding of
// other windows' usage events, and the start event.
import { ANALYTICS_EVENT, appVersion, createAnalytics, forwardUsageEvent, listen, type AnalyticsClient } from "@vexamora/page-kit";

export const FALLBACK_VERSION = "1.4.2";
export const EVER_LAUNCHED_KEY = "vexamora_ph_desktop_ever_launched";

let client: AnalyticsClient | null = null;

export function analytics(): AnalyticsClient {
  if (!client) {
    const inner = createAnalytics({
      key: import.meta.env.VITE_VEXAMORA_ANALYTICS_KEY,
      apiHost: import.meta.env.VITE_VEXAMORA_ANALYTICS_HOST,
    });
    // Without a project key nothing is sent; the events are written at debug level instead, so
    // that a developer (or a test) can see what the page would report.
    client = inner.enabled
      ? inner
      : { ...inner, capture: (name, props = {}) => console.debug("usage event", JSON.stringify({ name, props })) };
  }
  return client;
}

export function usage(name: string, props: Record<string, unknown> = {}): void {
  try {
    analytics().capture(name, props);
  } catch {
    // a usage event never breaks what it reports
  }
}

let versionLookup: Promise<string> | null = null;

// Looked up once per page load.
export function appVersionOnce(): Promise<string> {
  versionLookup ??= appVersion().then(
    (v) => (typeof v === "string" && v !== "" ? v : FALLBACK_VERSION),
    () => FALLBACK_VERSION,
  );
  return versionLookup;
}

export async function registerAnalyticsGlobals(): Promise<void> {
  const version = await appVersionOnce();
  analytics().register({ app_surface: "desktop", app_version: version });
}

export function startAnalyticsBridge(): void {
  listen(ANALYTICS_EVENT, (event) => forwardUsageEvent(analytics(), event.payload)).catch(() => {});
}

let startSent = false;
let startInFlight = false;

export async function sendStartEvent(storage: Pick<Storage, "getItem" | "setItem"> = localStorage): Promise<void> {
  if (startSent || startInFlight) return;
  startInFlight = true;
  try {
    await registerAnalyticsGlobals();
    if (startSent) return;
    startSent = true;
    const firstLaunch = storage.getItem(EVER_LAUNCHED_KEY) === null;
    if (firstLaunch) storage.setItem(EVER_LAUNCHED_KEY, "1");
    usage("desktop_app_started", { is_first_launch: firstLaunch });
  } catch {
    // the start event is best effort
  } finally {
    startInFlight = false;
  }
}

// The failure's message cut to 200 characters, or "unknown" when it has none.
export function errorMessageProp(failure: unknown): string {
  const message = failure instanceof Error ? failure.message : "";
  return message ? message.slice(0, 200) : "unknown";
}
