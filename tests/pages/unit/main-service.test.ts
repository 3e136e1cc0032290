// The main page's service client against the service stand-in, with the native account commands
// answered by an in-memory bridge.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { API_BASE_URL } from "@vexamora/page-kit";
import { AUTH_REQUIRED, authFetch, initializeAuth } from "../../../main-app/src/lib/auth";
import { apiUrl, authApi, userApi } from "../../../main-app/src/lib/api";
import { installInternals, removeWindow } from "./fake-internals";
// @ts-expect-error: a plain script module of the test tree
import { startStandIn } from "../service-standin.mjs";

interface StandIn {
  origin: string;
  demo: { email: string; password: string };
  control(path: string, init?: RequestInit): Promise<unknown>;
  stop(): Promise<void>;
}

let service: StandIn;
const realFetch = globalThis.fetch;
const sent: { url: string; auth: string | null }[] = [];
const builtOrigin = new URL(API_BASE_URL).origin;
let routed: typeof fetch;

beforeAll(async () => {
  service = await startStandIn();
  // The page's base is fixed at build time; the stand-in listens on a port of its own.
  routed = (async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input).replace(builtOrigin, service.origin);
    sent.push({ url, auth: new Headers(init?.headers).get("Authorization") });
    return realFetch(url, init);
  }) as typeof fetch;
});

afterAll(async () => {
  globalThis.fetch = realFetch;
  removeWindow();
  await service?.stop();
});

async function signIn(): Promise<{ access_token: string; refresh_token: string }> {
  return authApi.login(service.demo.email, service.demo.password, "device-1", "vitest");
}

// Native commands: a store of one token pair, refreshed against the stand-in like the core does.
function nativeSide(initial: { access_token: string; refresh_token: string } | null, refreshWorks = true) {
  let tokens = initial;
  const { internals } = installInternals();
  internals.invoke.mockImplementation(async (cmd: string) => {
    if (cmd === "has_valid_tokens") return tokens !== null;
    if (cmd === "get_valid_access_token") {
      if (!tokens) throw "No tokens stored. Please log in.";
      return tokens.access_token;
    }
    if (cmd === "refresh_tokens") {
      if (!tokens || !refreshWorks) throw "Session expired. Please log in again.";
      const r = await realFetch(`${service.origin}/api/v1/auth/refresh`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ refresh_token: tokens.refresh_token }),
      });
      tokens = await r.json();
      return tokens;
    }
    return null;
  });
  return internals;
}

beforeEach(async () => {
  globalThis.fetch = routed;
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  await service.control("/_test/faults", { method: "DELETE" });
  sent.length = 0;
});

const fault = (path: string, status: number, count = 1) =>
  service.control("/_test/faults", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ path: `/api/v1/${path}`, method: "GET", status, count }),
  });

describe("authFetch", () => {
  it("sends the bearer token and answers the response unread", async () => {
    const tokens = await signIn();
    nativeSide(tokens);
    const response = await authFetch(apiUrl("users/me"), { headers: { Accept: "application/json" } });
    expect(response.status).toBe(200);
    expect(sent.at(-1)).toEqual({ url: `${service.origin}/api/v1/users/me`, auth: `Bearer ${tokens.access_token}` });
    expect((await response.json()).email).toBe(service.demo.email);
  });

  it("refreshes once after a 401 and repeats the request with the new token", async () => {
    const tokens = await signIn();
    nativeSide(tokens);
    await fault("users/me", 401);
    sent.length = 0;
    const response = await authFetch(apiUrl("users/me"));
    expect(response.status).toBe(200);
    const requests = sent.filter((s) => s.url.endsWith("/users/me"));
    expect(requests).toHaveLength(2);
    expect(requests[0].auth).toBe(`Bearer ${tokens.access_token}`);
    expect(requests[1].auth).not.toBe(requests[0].auth);
  });

  it("answers a second 401 as it is, without a third request", async () => {
    nativeSide(await signIn());
    await fault("users/me", 401, 2);
    sent.length = 0;
    expect((await authFetch(apiUrl("users/me"))).status).toBe(401);
    expect(sent.filter((s) => s.url.endsWith("/users/me"))).toHaveLength(2);
  });

  it("answers the first 401 when the refresh fails", async () => {
    nativeSide(await signIn(), false);
    await fault("users/me", 401);
    sent.length = 0;
    expect((await authFetch(apiUrl("users/me"))).status).toBe(401);
    expect(sent.filter((s) => s.url.endsWith("/users/me"))).toHaveLength(1);
  });

  it("sends nothing and asks for a new sign-in without tokens", async () => {
    nativeSide(null);
    await expect(authFetch(apiUrl("users/me"))).rejects.toThrow(AUTH_REQUIRED);
    await expect(userApi.getCurrentUser()).rejects.toThrow(AUTH_REQUIRED);
    expect(sent).toEqual([]);
  });
});

describe("account calls", () => {
  it("a refused sign-in fails with the service's detail", async () => {
    const error = (await authApi.login(service.demo.email, "wrong-password", "d", "n").catch((e: Error) => e)) as Error;
    expect(error.message).not.toBe("Login failed");
    expect(error.message).not.toContain("[object Object]");
  });

  it.each([
    ["an HTML page", "<html><body>Bad gateway</body></html>", "Login failed"],
    ["JSON with an object detail", JSON.stringify({ detail: { reason: "locked" } }), "Login failed"],
    ["JSON with a text detail", JSON.stringify({ detail: "Account locked" }), "Account locked"],
  ])("a 500 with %s", async (_name, body, message) => {
    globalThis.fetch = (async () => new Response(body, { status: 500 })) as typeof fetch;
    await expect(authApi.login("a@b.c", "pw", "d", "n")).rejects.toThrow(message);
  });

  it("a malformed registration shows no [object Object]", async () => {
    const error = (await authApi.register("not-an-address", "short", "", "").catch((e: Error) => e)) as Error;
    expect(error).toBeInstanceOf(Error);
    expect(error.message).not.toContain("[object Object]");
  });
});

describe("the current user", () => {
  it("falls back to the native request when the web view refuses with a network failure", async () => {
    const internals = nativeSide(await signIn());
    globalThis.fetch = (async () => {
      throw new TypeError("Failed to fetch");
    }) as typeof fetch;
    const native = vi.fn(async () => ({ _id: { $oid: " abc " }, email: "n@x.y" }));
    const answer = internals.invoke.getMockImplementation()!;
    internals.invoke.mockImplementation(async (cmd: string, args?: Record<string, unknown>) =>
      cmd === "fetch_current_user" ? native() : answer(cmd, args),
    );
    expect(await userApi.getCurrentUser()).toMatchObject({ id: "abc", email: "n@x.y" });
    expect(native).toHaveBeenCalledOnce();
  });

  it("passes an HTTP failure on without the native attempt", async () => {
    const internals = nativeSide(await signIn());
    await fault("users/me", 500);
    await expect(userApi.getCurrentUser()).rejects.toThrow("Failed to fetch user profile");
    expect(internals.invoke.mock.calls.map((c) => c[0])).not.toContain("fetch_current_user");
  });
});

describe("initializeAuth", () => {
  it.each([
    ["no tokens", [], false, 0],
    ["a token at once", ["ok"], true, 0],
    ["a token on the retry after 2 s", ["fail", "ok"], true, 2000],
    ["no token twice", ["fail", "fail"], false, 2000],
  ])("with %s", async (_name, answers, expected, waited) => {
    const { internals } = installInternals();
    const queue = [...answers];
    internals.invoke.mockImplementation(async (cmd: string) => {
      if (cmd === "has_valid_tokens") return answers.length > 0;
      if (cmd === "get_valid_access_token") {
        if (queue.shift() === "ok") return "token";
        throw "Session expired. Please log in again.";
      }
      return null;
    });
    const wait = vi.fn(async () => {});
    expect(await initializeAuth(wait)).toBe(expected);
    expect(wait.mock.calls.flat().reduce((a: number, b) => a + Number(b), 0)).toBe(waited);
  });
});
