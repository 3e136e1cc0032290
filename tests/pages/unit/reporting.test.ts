import { describe, expect, it, vi } from "vitest";
import { parseDsn, reportingSettings, startReporting, type ReportingPage } from "@vexamora/page-kit";

const DSN = "https://0123456789abcdef0123456789abcdef@o1.ingest.example.test/4501";

describe("reportingSettings", () => {
  it.each([
    ["main", false, "production", "vexamora@1.4.2", 0.1, 1.0],
    ["main", true, "development", "vexamora@1.4.2", 1.0, 1.0],
    // The overlays show the screen and extracted text: they record no replay at all.
    ["area-overlay", false, "area-overlay-production", "vexamora@0.0.0", 0, 0],
    ["area-overlay", true, "area-overlay-dev", "vexamora@0.0.0", 0, 0],
    ["editor", false, "screenshot-editor-production", "vexamora@0.0.0", 0.1, 1.0],
    ["editor", true, "screenshot-editor-dev", "vexamora@0.0.0", 1.0, 1.0],
    ["full-overlay", false, "full-overlay-production", "vexamora@0.0.0", 0, 0],
    ["full-overlay", true, "full-overlay-production", "vexamora@0.0.0", 0, 0],
  ] as [ReportingPage, boolean, string, string, number, number][])(
    "%s (development %s) reports as %s, %s",
    (page, dev, environment, release, replays, replaysOnError) => {
      const s = reportingSettings(page, { dev, apiBase: "https://api.vexamora.com/api/v1" });
      expect(s).toMatchObject({ environment, release, replaysSessionSampleRate: replays, replaysOnErrorSampleRate: replaysOnError });
      expect(s).toMatchObject({
        sendDefaultPii: true,
        enableLogs: true,
        tracesSampleRate: 1.0,
        integrations: { replay: { maskAllText: false, blockAllMedia: false }, captureConsole: { levels: ["log", "warn", "error"] } },
      });
    },
  );

  it("propagates traces to loopback and the API server's https origin under /api only", () => {
    const targets = reportingSettings("main", { dev: false, apiBase: "https://api.vexamora.com/api/v1" }).tracePropagationTargets;
    const matches = (url: string) =>
      targets.some((t) => (typeof t === "string" ? new URL(url).hostname === t : t.test(url)));
    expect(matches("http://localhost:8000/x")).toBe(true);
    expect(matches("https://api.vexamora.com/api/v1/users/me")).toBe(true);
    expect(matches("https://api.vexamora.com/other")).toBe(false);
    expect(matches("https://api.vexamora.com.evil.test/api")).toBe(false);
  });
});

describe("the reporting client", () => {
  it.each([
    ["no address", ""],
    ["a malformed address", "https://short@host/1"],
    ["a plain-http address", DSN.replace("https:", "http:")],
  ])("is inert with %s and sends nothing", (_name, dsn) => {
    const send = vi.fn();
    const client = startReporting({ ...reportingSettings("main", { dev: false }), dsn }, send);
    client.captureException(new Error("x"));
    expect(client.enabled).toBe(false);
    expect(send).not.toHaveBeenCalled();
  });

  it("sends an envelope to the address's ingest host with the key", () => {
    expect(parseDsn(DSN)).toEqual({ key: "0123456789abcdef0123456789abcdef", host: "o1.ingest.example.test", project: "4501" });
    const send = vi.fn();
    const client = startReporting({ ...reportingSettings("editor", { dev: false }), dsn: DSN }, send);
    client.setTag("analytics_session_id", "s1");
    client.captureException("plain failure");
    expect(send).toHaveBeenCalledTimes(1);
    const [url, body] = send.mock.calls[0];
    expect(url).toBe("https://o1.ingest.example.test/api/4501/envelope/?sentry_key=0123456789abcdef0123456789abcdef");
    const [, item, event] = String(body).split("\n").map((line) => JSON.parse(line));
    expect(item).toEqual({ type: "event" });
    expect(event).toMatchObject({
      environment: "screenshot-editor-production",
      release: "vexamora@0.0.0",
      tags: { analytics_session_id: "s1" },
      exception: { values: [{ value: "plain failure" }] },
    });
  });
});
