import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { DEFAULT_ANALYTICS_HOST, DISTINCT_ID_KEY, createAnalytics, forwardUsageEvent } from "@vexamora/page-kit";
// @ts-expect-error: a plain script module of the test tree
import { startStandIn } from "../service-standin.mjs";

afterEach(() => {
  vi.restoreAllMocks();
});

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data };
}

function counter() {
  let n = 0;
  return () => `uuid-${++n}`;
}

describe("the inert analytics client", () => {
  it("keeps one random distinct id across page loads", () => {
    const storage = memoryStorage();
    const first = createAnalytics({ storage, uuid: counter() });
    const id = first.distinctId();
    expect(first.enabled).toBe(false);
    expect(storage.data.get(DISTINCT_ID_KEY)).toBe(id);
    expect(first.distinctId()).toBe(id);
    expect(createAnalytics({ storage, uuid: () => "other" }).distinctId()).toBe(id);
  });

  it("answers the identified user's id, and a fresh anonymous id after a reset", () => {
    const storage = memoryStorage({ [DISTINCT_ID_KEY]: "anon" });
    const client = createAnalytics({ storage, uuid: counter() });
    client.identify("user-42");
    expect(createAnalytics({ storage }).distinctId()).toBe("user-42");
    client.reset();
    expect(client.distinctId()).not.toBe("user-42");
    expect(client.distinctId()).not.toBe("anon");
  });

  it.each([
    ["without storage", null],
    ["when storage throws", { getItem: () => { throw new Error("denied"); }, setItem: () => { throw new Error("denied"); } }],
  ])("still keeps a stable id for the page's life %s", (_name, storage) => {
    const client = createAnalytics({ storage, uuid: counter() });
    expect(client.distinctId()).toBe("uuid-2");
    expect(client.distinctId()).toBe("uuid-2");
  });

  it("sends nothing, whatever it is asked to do", () => {
    const send = vi.fn();
    for (const key of [undefined, "", "   "]) {
      const client = createAnalytics({ key, storage: memoryStorage(), uuid: counter(), send });
      client.register({ app_surface: "desktop" });
      client.identify("user-42", { email: "a@example.test" });
      client.capture("desktop_app_started", { is_first_launch: true });
      expect(client.enabled).toBe(false);
    }
    expect(send).not.toHaveBeenCalled();
  });
});

describe("the keyed analytics client", () => {
  const KEY = "phc_" + "a".repeat(43);
  const at = new Date("2026-03-01T14:05:00.000Z");
  const keyed = (storage = memoryStorage(), apiHost?: string) => {
    const send = vi.fn<(url: string, body: string) => void>();
    const client = createAnalytics({ key: KEY, apiHost, storage, uuid: counter(), send, now: () => at });
    const sent = () => send.mock.calls.map(([url, body]) => ({ url, ...JSON.parse(body) }));
    return { client, send, sent };
  };

  it("sends each event with the key, the distinct id, the session and the global properties", () => {
    const { client, sent } = keyed();
    client.register({ app_surface: "desktop", app_version: "1.4.2" });
    client.capture("desktop_tab_viewed", { tab: "reports" });
    client.register({ app_version: "2.0.0" });
    client.capture("desktop_app_started", { is_first_launch: false, app_surface: "overridden" });
    const [first, second] = sent();
    expect(first).toEqual({
      url: `${DEFAULT_ANALYTICS_HOST}/i/v0/e/`,
      api_key: KEY,
      event: "desktop_tab_viewed",
      distinct_id: client.distinctId(),
      properties: {
        app_surface: "desktop",
        app_version: "1.4.2",
        tab: "reports",
        distinct_id: client.distinctId(),
        $session_id: client.sessionId(),
      },
      timestamp: "2026-03-01T14:05:00.000Z",
    });
    expect(second.properties).toMatchObject({ app_version: "2.0.0", app_surface: "overridden", is_first_launch: false });
  });

  it("identifies the person with the e-mail property and joins the anonymous history", () => {
    const storage = memoryStorage();
    const { client, sent } = keyed(storage);
    const anonymous = client.distinctId();
    client.identify("user-42", { email: "grace@example.test" });
    client.capture("desktop_login_succeeded", { email: "grace@example.test" });
    const [identify, after] = sent();
    expect(identify).toMatchObject({
      event: "$identify",
      distinct_id: "user-42",
      properties: { $anon_distinct_id: anonymous, $set: { email: "grace@example.test" } },
    });
    expect(after.distinct_id).toBe("user-42");
    expect(storage.data.get(DISTINCT_ID_KEY)).toBe("user-42");
  });

  it("after a reset sends under a fresh anonymous id", () => {
    const { client, sent } = keyed();
    client.identify("user-42", { email: "grace@example.test" });
    client.reset();
    client.capture("desktop_app_started", { is_first_launch: false });
    const last = sent().at(-1);
    expect(last.distinct_id).not.toBe("user-42");
    expect(last.distinct_id).toBe(client.distinctId());
  });

  it("takes the relay host of the build, without a doubled slash", () => {
    const { client, sent } = keyed(memoryStorage(), "https://relay.example.test/");
    client.capture("desktop_x");
    expect(sent()[0].url).toBe("https://relay.example.test/i/v0/e/");
  });

  it("never lets a failing send reach the caller", () => {
    const client = createAnalytics({ key: KEY, storage: null, send: () => { throw new Error("offline"); } });
    expect(() => client.capture("desktop_x")).not.toThrow();
  });
});

describe("forwardUsageEvent", () => {
  it.each([
    ["a desktop_ name with props", { name: "desktop_area_copied", props: { monitor_count: 2 } }, ["desktop_area_copied", { monitor_count: 2 }]],
    ["a desktop_ name without props", { name: "desktop_app_quit" }, ["desktop_app_quit", {}]],
    ["another name", { name: "area_copied", props: {} }, null],
    ["a name that only contains desktop_", { name: "x_desktop_y", props: {} }, null],
    ["a payload without a name", { props: {} }, null],
    ["a payload that is not an object", "desktop_x", null],
    ["no payload", null, null],
  ])("handles %s", (_name, payload, expected) => {
    const capture = vi.fn();
    expect(forwardUsageEvent({ capture }, payload)).toBe(expected !== null);
    if (expected) expect(capture).toHaveBeenCalledWith(...expected);
    else expect(capture).not.toHaveBeenCalled();
  });
});

// The main page's one client, as a build with and without a key makes it, against the stand-in's
// analytics relay.
describe("the main page's analytics in a build", () => {
  interface StandIn {
    origin: string;
    control(path: string, init?: RequestInit): Promise<{ events: { path: string; body: string }[] } | null>;
    stop(): Promise<void>;
  }
  let service: StandIn;
  beforeAll(async () => {
    service = await startStandIn();
  });
  afterAll(async () => {
    vi.unstubAllEnvs();
    await service?.stop();
  });

  async function buildWith(key: string) {
    vi.stubEnv("VITE_VEXAMORA_ANALYTICS_KEY", key);
    vi.stubEnv("VITE_VEXAMORA_ANALYTICS_HOST", `${service.origin}/ingest`);
    vi.resetModules();
    await service.control("/_test/sinks", { method: "DELETE" });
    return import("../../../main-app/src/lib/analytics");
  }
  const received = async () => (await service.control("/_test/sinks/analytics"))!.events.map((e) => JSON.parse(e.body));
  const until = async (check: () => Promise<boolean>) => {
    for (let i = 0; i < 100 && !(await check()); i++) await new Promise((r) => setTimeout(r, 20));
  };

  it("a keyed build sends the events and the person's e-mail, and writes none to the console", async () => {
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    const page = await buildWith("phc_" + "k".repeat(43));
    page.analytics().register({ app_surface: "desktop", app_version: "1.4.2" });
    page.analytics().identify("user-7", { email: "ada@example.test" });
    page.usage("desktop_tab_viewed", { tab: "overview" });
    await until(async () => (await received()).length === 2);
    const events = await received();
    expect(events.map((e) => [e.event, e.distinct_id])).toEqual([
      ["$identify", "user-7"],
      ["desktop_tab_viewed", "user-7"],
    ]);
    expect(events[0].properties.$set).toEqual({ email: "ada@example.test" });
    expect(events[1].properties).toMatchObject({ tab: "overview", app_surface: "desktop", app_version: "1.4.2" });
    expect(page.analytics().enabled).toBe(true);
    expect(debug).not.toHaveBeenCalled();
  });

  it("an unkeyed build sends nothing and writes the events at debug level", async () => {
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    const page = await buildWith("");
    page.analytics().identify("user-7", { email: "ada@example.test" });
    page.usage("desktop_tab_viewed", { tab: "overview" });
    // A keyed event sent after them arrives alone: nothing of the unkeyed page was on its way.
    const probe = createAnalytics({ key: "phc_probe", apiHost: `${service.origin}/ingest`, storage: null });
    probe.capture("probe");
    await until(async () => (await received()).length > 0);
    expect((await received()).map((e) => e.event)).toEqual(["probe"]);
    expect(page.analytics().enabled).toBe(false);
    expect(debug).toHaveBeenCalledWith("usage event", JSON.stringify({ name: "desktop_tab_viewed", props: { tab: "overview" } }));
  });
});
