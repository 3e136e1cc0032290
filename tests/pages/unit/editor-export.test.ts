// The editor's export rules: file names on a fixed clock, the spreadsheet formula, failure wording
// and the service requests' token renewal.
import { afterEach, describe, expect, it, vi } from "vitest";
import { errorMessage } from "../../../screenshot-editor/src/export/ExportManager";
import {
  extractionFailureToast,
  extractionFileName,
  imageFormula,
  savedPath,
  uploadFailureMessage,
  uploadFailureToast,
  uploadFileName,
} from "../../../screenshot-editor/src/export/names";
import { serviceFetch, type ServiceIO } from "../../../screenshot-editor/src/export/service";

describe("file names", () => {
  const now = new Date(Date.UTC(2026, 2, 1, 9, 5, 7, 42));
  it("name uploads and extractions from the UTC time", () => {
    expect(uploadFileName(now, "png")).toBe("screenshot_2026-03-01T09-05-07.png");
    expect(uploadFileName(now, "jpg")).toBe("screenshot_2026-03-01T09-05-07.jpg");
    expect(extractionFileName(now)).toBe("screenshot_2026-03-01_09-05-07-042.png");
  });
});

describe("image formula", () => {
  it.each([
    ["https://cdn.example/a.png", '=IMAGE("https://cdn.example/a.png")'],
    ['https://cdn.example/a".png', '=IMAGE("https://cdn.example/a"".png")'],
    ['HTTP://x/")+1+("', '=IMAGE("HTTP://x/"")+1+(""")'],
  ])("%s becomes %s", (url, formula) => {
    expect(imageFormula(url)).toBe(formula);
  });

  it.each(["javascript:alert(1)", "file:///etc/passwd", "", "ftp://x/y"])("refuses %j", (url) => {
    expect(() => imageFormula(url)).toThrow();
  });
});

describe("failure wording", () => {
  it.each<[unknown, string, string]>([
    [new TypeError("Failed to fetch"), "Network error: Could not connect to upload server. Is the server running?", "Network error. Please check your connection."],
    [new Error("Cloud storage is not configured on the server."), "R2 / cloud storage is not configured. Please check server settings (R2_SETUP.md).", "Cloud upload not configured. Check server settings."],
    [new Error("Upload failed with status 500"), "Upload failed with status 500", "Failed to upload to cloud"],
    [new Error("NETWORK down"), "NETWORK down", "Network error. Please check your connection."],
  ])("an upload failure %s", (error, message, toast) => {
    expect(uploadFailureMessage(error)).toBe(message);
    expect(uploadFailureToast(message)[1]).toBe(toast);
  });

  it.each([
    ["AI service not configured", "warning", "AI services not configured. Check server settings."],
    ["a network problem", "error", "Network error. Please check your connection."],
    ["Network problem", "error", "Failed to extract text"],
    ["Text extraction failed with status 500", "error", "Failed to extract text"],
  ])("an extraction failure %j", (message, kind, toast) => {
    expect(extractionFailureToast(message)).toEqual([kind, toast]);
  });

  it("shows the saved path without the command's sentence, and cuts analytics messages at 200", () => {
    expect(savedPath("Screenshot saved to: /home/u/Pictures/a: b.png")).toBe("/home/u/Pictures/a: b.png");
    expect(savedPath("/tmp/x.png")).toBe("/tmp/x.png");
    expect(errorMessage(new Error("x".repeat(300)))).toHaveLength(200);
    expect(errorMessage("plain")).toBe("plain");
  });
});

describe("service requests", () => {
  afterEach(() => vi.unstubAllGlobals());

  function service(statuses: number[], renewal: () => Promise<unknown>) {
    const seen: string[] = [];
    const io: ServiceIO = {
      fetch: async (_url, init) => {
        seen.push((init.headers as Record<string, string>).Authorization);
        return new Response(null, { status: statuses.shift() ?? 200 });
      },
      renewToken: vi.fn(renewal),
    };
    return { io, seen };
  }

  it.each<[string, unknown, number[], () => Promise<unknown>, string[], number, number]>([
    ["no token sends an empty bearer", undefined, [200], async () => "new", ["Bearer "], 200, 0],
    ["a 401 renews once and repeats", "old", [401, 200], async () => "new", ["Bearer old", "Bearer new"], 200, 1],
    ["a second 401 is the answer", "old", [401, 401], async () => "new", ["Bearer old", "Bearer new"], 401, 1],
    ["a failed renewal keeps the 401", "old", [401], async () => Promise.reject("No tokens"), ["Bearer old"], 401, 1],
    ["other failures are not retried", "old", [500], async () => "new", ["Bearer old"], 500, 0],
  ])("%s", async (_name, token, statuses, renewal, headers, status, renewals) => {
    vi.stubGlobal("window", { __ACCESS_TOKEN__: token });
    const { io, seen } = service(statuses, renewal);
    const response = await serviceFetch("https://svc/api/v1/upload/health", {}, io);
    expect(seen).toEqual(headers);
    expect(response.status).toBe(status);
    expect(io.renewToken).toHaveBeenCalledTimes(renewals);
  });
});
