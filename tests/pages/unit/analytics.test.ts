import { describe, expect, it, vi } from "vitest";
import { DISTINCT_ID_KEY, createAnalytics, forwardUsageEvent } from "@vexamora/page-kit";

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

  it("is enabled only with a key", () => {
    expect(createAnalytics({ key: "phc_x", storage: null }).enabled).toBe(true);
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
