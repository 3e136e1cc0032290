import { describe, expect, it } from "vitest";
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

  it("fixes the main page's base at build time", () => {
    expect(API_BASE_URL).toBe(serviceBase(import.meta.env.VITE_VEXAMORA_SERVICE_URL));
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
