// The main page's product-analytics client. Without a build-time project key it is inert: it
// sends nothing, but still keeps a stable distinct id (a random UUID in local storage, or the
// identified user's id) so the program's analytics identity stays the same across starts.

export const DISTINCT_ID_KEY = "vexamora_analytics_distinct_id";

export interface AnalyticsClient {
  readonly enabled: boolean;
  distinctId(): string;
  sessionId(): string;
  identify(userId: string): void;
  reset(): void;
  register(props: Record<string, unknown>): void;
  capture(name: string, props?: Record<string, unknown>): void;
}

export interface AnalyticsOptions {
  key?: string;
  storage?: Pick<Storage, "getItem" | "setItem"> | null;
  uuid?: () => string;
}

export function createAnalytics(options: AnalyticsOptions = {}): AnalyticsClient {
  const uuid = options.uuid ?? (() => crypto.randomUUID());
  const storage = options.storage === undefined ? safeLocalStorage() : options.storage;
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

  return {
    enabled: Boolean(options.key),
    distinctId() {
      const existing = read();
      if (existing) return existing;
      const fresh = uuid();
      write(fresh);
      return fresh;
    },
    sessionId: () => session,
    identify(userId) {
      if (userId) write(userId);
    },
    reset() {
      write(uuid());
    },
    register(props) {
      Object.assign(globals, props);
    },
    capture() {
      // Sending needs the vendor client, which is only bundled into builds that have a key.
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
