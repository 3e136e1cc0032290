// Start-up pieces of the main page: the warm-up, the start event, and the user-id recovery.
import { afterEach, describe, expect, it, vi } from "vitest";
import { healthUrl, warmUp } from "../../../main-app/src/lib/network";
import { EVER_LAUNCHED_KEY, errorMessageProp, sendStartEvent } from "../../../main-app/src/lib/analytics";
import { ensureUserHasId } from "../../../main-app/src/user/UserContext";
import type { User } from "../../../main-app/src/lib/api";
import { installInternals, removeWindow } from "./fake-internals";

afterEach(() => {
  removeWindow();
  vi.restoreAllMocks();
});

describe("the warm-up", () => {
  it.each([
    ["http://127.0.0.1:8000/api/v1", "http://127.0.0.1:8000/health"],
    ["https://api.example.test/api/v1/", "https://api.example.test/health"],
    ["https://api.example.test/v2", "https://api.example.test/v2/health"],
  ])("checks the health of %s at %s", (base, url) => {
    expect(healthUrl(base)).toBe(url);
  });

  it.each([
    ["an answer at once", ["answer"], 1, []],
    ["an answer on the third try", ["fail", "fail", "answer"], 3, [500, 500]],
    ["four failures, with no pause after the last", ["fail", "fail", "fail", "fail"], 4, [500, 500, 500]],
  ])("ends after %s", async (_name, outcomes, attempts, pauses) => {
    const queue = [...outcomes];
    const send = vi.fn(async () => {
      if (queue.shift() === "fail") throw new TypeError("Failed to fetch");
      return { status: 500 };
    });
    const wait = vi.fn(async () => {});
    await expect(warmUp(send, wait)).resolves.toBeUndefined();
    expect(send).toHaveBeenCalledTimes(attempts);
    expect(wait.mock.calls.map((c) => (c as unknown[])[0])).toEqual(pauses);
  });
});

describe("the start event", () => {
  it("marks the first launch once per installation, and sends once per page load", async () => {
    installInternals().internals.invoke.mockResolvedValue("1.4.2");
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    await Promise.all([sendStartEvent(storage), sendStartEvent(storage)]);
    await sendStartEvent(storage);
    expect(store.get(EVER_LAUNCHED_KEY)).toBe("1");
    const started = debug.mock.calls.map((c) => JSON.parse(String(c[1]))).filter((e) => e.name === "desktop_app_started");
    expect(started).toEqual([{ name: "desktop_app_started", props: { is_first_launch: true } }]);
  });

  it.each([
    [new Error("x".repeat(250)), "x".repeat(200)],
    [new Error(""), "unknown"],
    ["Failed to write tokens", "unknown"],
  ])("reports the failure %j as %j", (failure, text) => {
    expect(errorMessageProp(failure)).toBe(text);
  });
});

describe("ensureUserHasId", () => {
  const user = (id: string) => ({ id, email: "a@b.c", profile: {}, settings: {} }) as User;
  it.each([
    ["its own id, trimmed", " u1 ", {}, "u1"],
    ["the token's user id", "", { get_token_info: { user_id: " 42 " } }, "42"],
    ["the stored session id", "", { get_token_info: null, get_user_id: " u9 " }, "u9"],
    ["no id when the session id is unknown", "", { get_token_info: { user_id: "" }, get_user_id: "unknown" }, ""],
    ["no id when the session id cannot be read", "", { get_token_info: null, get_user_id: new Error("x") }, ""],
  ])("takes %s", async (_name, id, replies, expected) => {
    const { internals } = installInternals();
    internals.invoke.mockImplementation(async (cmd: string) => {
      const reply = (replies as Record<string, unknown>)[cmd];
      if (reply instanceof Error) throw reply.message;
      return reply ?? null;
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect((await ensureUserHasId(user(id))).id).toBe(expected);
    expect(warn).toHaveBeenCalledTimes(expected ? 0 : 1);
  });
});
