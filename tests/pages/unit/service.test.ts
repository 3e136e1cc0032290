import { afterEach, describe, expect, it, vi } from "vitest";
import { API_BASE_URL, injectedApiBase, serviceBase } from "@vexamora/page-kit";

describe("serviceBase", () => {
  it.each([
    [undefined, "http://127.0.0.1:8000/api/v1"],
    ["", "http://127.0.0.1:8000/api/v1"],
    ["https://api.vexamora.com", "https://api.vexamora.com/api/v1"],
    ["https://api.vexamora.com/", "https://api.vexamora.com/api/v1"],
    [" http://127.0.0.1:9123 ", "http://127.0.0.1:9123/api/v1"],
  ])("builds the base from %j", (configured, expected) => {
    expect(serviceBase(configured)).toBe(expected);
  });

});

describe("the built-in base", () => {
  afterEach(() => {
    vi.unstubAllEnvs();
    vi.resetModules();
  });

  const build = async (configured: string) => {
    vi.stubEnv("VITE_VEXAMORA_SERVICE_URL", configured);
    vi.resetModules();
    return import("../../../pages/kit/src/service");
  };

  it.each([
    ["the build's service address", "https://api.example.test/", "https://api.example.test/api/v1"],
    ["the loopback stand-in's default port without one", "", "http://127.0.0.1:8000/api/v1"],
  ])("is %s", async (_name, configured, expected) => {
    const kit = await build(configured);
    expect(kit.API_BASE_URL).toBe(expected);
    expect(kit.injectedApiBase({})).toBe(expected);
  });

  it("is where the main page sends its calls until the program injects another base", async () => {
    await build("https://api.example.test");
    const { apiUrl } = await import("../../../main-app/src/lib/api");
    const { healthUrl } = await import("../../../main-app/src/lib/network");
    const host = globalThis as { __API_URL__?: unknown };
    expect(apiUrl("users/me")).toBe("https://api.example.test/api/v1/users/me");
    expect(healthUrl()).toBe("https://api.example.test/health");
    host.__API_URL__ = "http://127.0.0.1:41234/api/v1";
    try {
      expect(apiUrl("users/me")).toBe("http://127.0.0.1:41234/api/v1/users/me");
      expect(healthUrl()).toBe("http://127.0.0.1:41234/health");
    } finally {
      delete host.__API_URL__;
    }
  });
});

describe("injectedApiBase", () => {
  it.each([
    ["the injected base", { __API_URL__: "https://api.example.test/api/v1" }, "https://api.example.test/api/v1"],
    ["the built-in base when nothing is injected", {}, API_BASE_URL],
    ["the built-in base for an empty injection", { __API_URL__: "" }, API_BASE_URL],
    ["the built-in base for a value that is not text", { __API_URL__: 8000 }, API_BASE_URL],
  ])("answers %s", (_name, host, expected) => {
    expect(injectedApiBase(host)).toBe(expected);
  });

  it("reads the global at each call, since it is injected after the page loads", () => {
    const host: { __API_URL__?: unknown } = {};
    expect(injectedApiBase(host)).toBe(API_BASE_URL);
    host.__API_URL__ = "https://late.example.test/api/v1";
    expect(injectedApiBase(host)).toBe("https://late.example.test/api/v1");
  });
});
