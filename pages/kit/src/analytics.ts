// The main page's product-analytics client. With a build-time project key it sends every event to
// the analytics relay of the service's own domain; without one it is inert and sends nothing. Both
// keep a stable distinct id (a random UUID in local storage, or the identified user's id) so the
// program's analytics identity stays the same across starts.

export const DISTINCT_ID_KEY = "vexamora_analytics_distinct_id";

// The relay host the pages report to (its connect-src entry is in the shell's policy).
export const DEFAULT_ANALYTICS_HOST = "https://e.vexamora.com";
export const CAPTURE_PATH = "/i/v0/e/";

export interface AnalyticsClient {
  readonly enabled: boolean;
  distinctId(): string;
  sessionId(): string;
  identify(userId: string, personProps?: Record<string, unknown>): void;
  reset(): void;
  register(props: Record<string, unknown>): void;
  capture(name: string, props?: Record<string, unknown>): void;
}

// One event as the capture endpoint takes it.
export interface CapturedEvent {
  api_key: string;
  event: string;
  distinct_id: string;
  properties: Record<string, unknown>;
  timestamp: string;
}

export type AnalyticsSend = (url: string, body: string) => void;

export interface AnalyticsOptions {
  key?: string;
  apiHost?: string;
  storage?: Pick<Storage, "getItem" | "setItem"> | null;
  uuid?: () => string;
  send?: AnalyticsSend;
  now?: () => Date;
}

const defaultSend: AnalyticsSend = (url, body) => {
  // keepalive lets the last events of a closing page still leave.
  fetch(url, { method: "POST", headers: { "Content-Type": "application/json" }, body, keepalive: true }).catch(() => {});
};

export function createAnalytics(options: AnalyticsOptions = {}): AnalyticsClient {
  const uuid = options.uuid ?? (() => crypto.randomUUID());
  const storage = options.storage === undefined ? safeLocalStorage() : options.storage;
  const key = options.key?.trim() ?? "";
  const url = (options.apiHost?.trim() || DEFAULT_ANALYTICS_HOST).replace(/\/+$/, "") + CAPTURE_PATH;
  const send = options.send ?? defaultSend;
  const now = options.now ?? (() => new Date());
  const session = uuid();
  let memoryId: string | null = null;
  const globals: Record<string, unknown> = {};

  const read = (): string | null => {
    try {
      return storage?.getItem(DISTINCT_ID_KEY) ?? memoryId;
    } catch {
      return memoryId;
    }
  };
  const write = (id: string): void => {
    memoryId = id;
    try {
      storage?.setItem(DISTINCT_ID_KEY, id);
    } catch {
      // storage refused: keep it for this page's life
    }
  };
  const distinctId = (): string => {
    const existing = read();
    if (existing) return existing;
    const fresh = uuid();
    write(fresh);
    return fresh;
  };
  const emit = (event: string, props: Record<string, unknown>): void => {
    if (!key) return;
    const id = distinctId();
    const body: CapturedEvent = {
      api_key: key,
      event,
      distinct_id: id,
      properties: { ...globals, ...props, distinct_id: id, $session_id: session },
      timestamp: now().toISOString(),
    };
    try {
      send(url, JSON.stringify(body));
    } catch {
      // a usage event never breaks what it reports
    }
  };

  return {
    enabled: key !== "",
    distinctId,
    sessionId: () => session,
    identify(userId, personProps = {}) {
      if (!userId) return;
      const previous = distinctId();
      write(userId);
      // Joins the anonymous history to the person and sets the person's properties.
      emit("$identify", { $anon_distinct_id: previous === userId ? undefined : previous, $set: personProps });
    },
    reset() {
      write(uuid());
    },
    register(props) {
      Object.assign(globals, props);
    },
    capture(name, props = {}) {
      emit(name, props);
    },
  };
}

function safeLocalStorage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// What the main page does with each `analytics` event it hears: names that begin "desktop_" go to
// product analytics with their props, any other name is ignored.
export function forwardUsageEvent(client: Pick<AnalyticsClient, "capture">, payload: unknown): boolean {
  if (payload === null || typeof payload !== "object") return false;
  const { name, props } = payload as { name?: unknown; props?: unknown };
  if (typeof name !== "string" || !name.startsWith("desktop_")) return false;
  client.capture(name, props !== null && typeof props === "object" ? (props as Record<string, unknown>) : {});
  return true;
}
