import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  createCloudActions,
  createCloudManager,
  extractionFailureBody,
  extractionStamp,
  imageAddress,
  imageFormula,
  NetworkError,
  shareAddress,
  uploadStamp,
  type CloudActionsHost,
  type CloudDeps,
  type CloudManager,
  type UploadReply,
} from "../../../area-overlay/src/cloud";

describe("file name stamps on a fixed clock", () => {
  it.each([
    ["2026-03-01T09:05:07.123Z", "2026-03-01T09-05-07", "2026-03-01_09-05-07-123"],
    ["1999-12-31T23:59:59.999Z", "1999-12-31T23-59-59", "1999-12-31_23-59-59-999"],
    ["2026-01-02T00:00:00.000Z", "2026-01-02T00-00-00", "2026-01-02_00-00-00-000"],
  ])("%s", (iso, upload, extraction) => {
    expect(uploadStamp(new Date(iso))).toBe(upload);
    expect(extractionStamp(new Date(iso))).toBe(extraction);
  });
});

describe("the Excel formula", () => {
  it.each([
    ["https://cdn.example/a.png", '=IMAGE("https://cdn.example/a.png")'],
    ['https://cdn.example/a"b.png', '=IMAGE("https://cdn.example/a""b.png")'],
    ['https://x/"),HYPERLINK("evil', '=IMAGE("https://x/""),HYPERLINK(""evil")'],
    ["", '=IMAGE("")'],
  ])("%s", (address, formula) => {
    expect(imageFormula(address)).toBe(formula);
  });
});

describe("which address each button copies", () => {
  const s = "https://s/1";
  const sec = "https://sec/1.png";
  const img = "https://img/1.png";
  it.each<[string, UploadReply, string | null, string | null]>([
    ["all three", { share_url: s, secure_url: sec, image_url: img }, s, img],
    ["share and secure", { share_url: s, secure_url: sec }, s, sec],
    ["only the image", { image_url: img }, img, img],
    ["only the share link", { share_url: s }, s, null],
    ["only secure", { secure_url: sec }, sec, sec],
    ["empty strings count as none", { share_url: "", secure_url: "", image_url: img }, img, img],
    ["none", {}, null, null],
  ])("%s", (_name, reply, upload, excel) => {
    expect(shareAddress(reply)).toBe(upload);
    expect(imageAddress(reply)).toBe(excel);
  });
});

describe("the body of Extraction Failed", () => {
  it.each<[string, unknown, string]>([
    ["WebKit's failed request", new NetworkError("Load failed"), "Network error. Please check your connection."],
    ["Chromium's failed request", new NetworkError("Failed to fetch"), "Network error. Please check your connection."],
    ["a message naming fetch", new Error("Failed to fetch"), "Network error. Please check your connection."],
    ["a message naming the network", new Error("network down"), "Network error. Please check your connection."],
    ["Network in capitals is only a word", new Error("Network down"), "Failed to extract text"],
    ["not configured wins", new NetworkError("AI is not configured (network)"), "AI services not configured. Check server settings."],
    ["a refusal", new Error("Text extraction failed with status 500"), "Failed to extract text"],
    ["a plain string", "Load failed", "Failed to extract text"],
    ["nothing", undefined, "Failed to extract text"],
  ])("%s", (_name, error, body) => {
    expect(extractionFailureBody(error)).toBe(body);
  });
});

// A service that records what it got and answers from a table by path.
interface Seen {
  url: string;
  method: string;
  headers: Record<string, string>;
  form: FormData | null;
}
type Answer = Response | Error | ((seen: Seen) => Response);

function fakeService(answers: Record<string, Answer>, overrides: Partial<CloudDeps> = {}) {
  const seen: Seen[] = [];
  const invoked: { cmd: string; args?: Record<string, unknown> }[] = [];
  const reported: unknown[] = [];
  let base = "http://svc.test/api/v1";
  const deps: Partial<CloudDeps> = {
    fetch: async (input, init) => {
      const url = String(input);
      const record: Seen = {
        url,
        method: init?.method ?? "GET",
        headers: Object.fromEntries(new Headers(init?.headers).entries()),
        form: init?.body instanceof FormData ? init.body : null,
      };
      seen.push(record);
      const answer = answers[new URL(url).pathname.replace(/^\/api\/v1/, "")];
      if (answer === undefined) throw new Error(`unexpected request ${url}`);
      if (answer instanceof Error) throw answer;
      return typeof answer === "function" ? answer(record) : answer.clone();
    },
    apiBase: () => base,
    accessToken: () => "",
    userId: () => "user-9",
    now: () => new Date("2026-03-01T09:05:07.123Z"),
    invoke: async (cmd, args) => {
      invoked.push({ cmd, args });
      return null;
    },
    report: (error) => reported.push(error),
    ...overrides,
  };
  return {
    cloud: createCloudManager(deps),
    seen,
    invoked,
    reported,
    setBase: (b: string) => (base = b),
  };
}

const json = (status: number, body: unknown) => new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
const HEALTHY = json(200, { status: "ok", r2_configured: true });
const STORED = json(200, { share_url: "https://s/1", secure_url: "https://sec/1.png", image_url: "https://img/1.png" });
const png = () => new Blob([new Uint8Array([137, 80, 78, 71])], { type: "image/png" });

describe("CloudManager", () => {
  let consoleLines: unknown[][] = [];
  beforeEach(() => {
    consoleLines = [];
    vi.spyOn(console, "error").mockImplementation((...args) => void consoleLines.push(args));
  });
  afterEach(() => vi.restoreAllMocks());

  it("uploads with the form and headers the service takes, the token only on the upload, the base read each time", async () => {
    let token = "";
    const svc = fakeService({ "/upload/health": HEALTHY, "/upload/screenshot": STORED }, { accessToken: () => token });
    await svc.cloud.uploadScreenshot(png());
    svc.setBase("http://later.test/api/v1");
    token = "tok-1";
    await expect(svc.cloud.uploadScreenshot(new Blob([new Uint8Array([1])]))).resolves.toMatchObject({ share_url: "https://s/1" });

    expect(svc.seen.map((s) => `${s.method} ${s.url}`)).toEqual([
      "GET http://svc.test/api/v1/upload/health",
      "POST http://svc.test/api/v1/upload/screenshot",
      "GET http://later.test/api/v1/upload/health",
      "POST http://later.test/api/v1/upload/screenshot",
    ]);
    expect(svc.seen.map((s) => s.headers.authorization ?? null)).toEqual([null, null, null, "Bearer tok-1"]);
    expect(svc.seen[0].headers).toEqual({});
    expect(svc.seen[1].headers).toEqual({ accept: "application/json" });
    const file = svc.seen[1].form!.get("file") as File;
    expect([svc.seen[1].form!.get("user_id"), file.name, file.type, file.lastModified]).toEqual([
      "user-9",
      "screenshot_2026-03-01T09-05-07.png",
      "image/png",
      Date.parse("2026-03-01T09:05:07.123Z"),
    ]);
    expect((svc.seen[3].form!.get("file") as File).type).toBe("image/png");
  });

  it.each<[string, Record<string, Answer>, string, number]>([
    ["health check refused", { "/upload/health": json(503, {}) }, "Could not connect to server health check", 1],
    ["health check unreachable", { "/upload/health": new TypeError("Load failed") }, "Load failed", 1],
    ["storage off", { "/upload/health": json(200, { r2_configured: false }) }, "Cloud storage (R2) is not configured on the server.", 1],
    ["health body not JSON", { "/upload/health": new Response("ok", { status: 200 }) }, "Cloud storage (R2) is not configured on the server.", 1],
    ["refused with detail", { "/upload/health": HEALTHY, "/upload/screenshot": json(413, { detail: "too big" }) }, "too big", 2],
    ["refused with error", { "/upload/health": HEALTHY, "/upload/screenshot": json(400, { error: "bad" }) }, "bad", 2],
    ["refused with a list detail", { "/upload/health": HEALTHY, "/upload/screenshot": json(422, { detail: [{ msg: "x" }] }) }, '[{"msg":"x"}]', 2],
    ["refused without a body", { "/upload/health": HEALTHY, "/upload/screenshot": new Response("<html>", { status: 502 }) }, "Upload failed: 502", 2],
    ["upload unreachable", { "/upload/health": HEALTHY, "/upload/screenshot": new TypeError("Failed to fetch") }, "Failed to fetch", 2],
  ])("an upload fails when the %s, reported, after the requests it needed", async (_name, answers, message, requests) => {
    const svc = fakeService(answers);
    const failure = await svc.cloud.uploadScreenshot(png()).catch((e) => e);
    expect(failure).toBeInstanceOf(Error);
    expect(failure.message).toBe(message);
    expect(svc.seen).toHaveLength(requests);
    expect(svc.reported).toEqual([failure]);
    expect(consoleLines).toEqual([["Cloud upload failed:", failure]]);
  });

  it("uploads a comparison with its file names, types and defaults, and words its own failures", async () => {
    const svc = fakeService({ "/upload/health": HEALTHY, "/upload/comparison": json(200, { share_url: "https://s/2" }) });
    await svc.cloud.uploadComparison(new Blob([new Uint8Array([1])], { type: "image/jpeg" }), new Blob([new Uint8Array([2])]));
    const form = svc.seen[1].form!;
    const before = form.get("before_file") as File;
    const after = form.get("after_file") as File;
    expect([before.name, before.type, after.name, after.type]).toEqual([
      "compare_before_2026-03-01T09-05-07.jpg",
      "image/jpeg",
      "compare_after_2026-03-01T09-05-07.png",
      "image/png",
    ]);
    expect([form.get("description"), form.get("before_label"), form.get("after_label")]).toEqual(["", "Before", "After"]);

    for (const [answers, message] of [
      [{ "/upload/health": json(500, {}) }, "Server health check failed"],
      [{ "/upload/health": json(200, { r2_configured: 0 }) }, "Cloud storage is not configured on the server."],
      [{ "/upload/health": HEALTHY, "/upload/comparison": json(500, { error: "ignored" }) }, "Comparison upload failed: 500"],
    ] as [Record<string, Answer>, string][]) {
      await expect(fakeService(answers).cloud.uploadComparison(png(), png(), "d", "A", "B")).rejects.toThrow(message);
    }
  });

  it("extracts with the extraction file name, keeps an abort an abort and a lost request a network failure", async () => {
    const svc = fakeService({ "/text/extract": json(200, { formatted_text: "# Hi" }) }, { accessToken: () => "tok" });
    await expect(svc.cloud.extractText(png(), new AbortController().signal)).resolves.toEqual({ formatted_text: "# Hi" });
    expect((svc.seen[0].form!.get("file") as File).name).toBe("screenshot_2026-03-01_09-05-07-123.png");
    expect(svc.seen[0].headers.authorization).toBe("Bearer tok");

    const abort = new DOMException("The operation was aborted.", "AbortError");
    const aborted = await fakeService({ "/text/extract": abort }).cloud.extractText(png(), new AbortController().signal).catch((e) => e);
    expect(aborted).toBe(abort);
    const lost = await fakeService({ "/text/extract": new TypeError("Load failed") }).cloud.extractText(png(), new AbortController().signal).catch((e) => e);
    expect(lost).toBeInstanceOf(NetworkError);
    expect(extractionFailureBody(lost)).toBe("Network error. Please check your connection.");
    const refused = await fakeService({ "/text/extract": json(500, {}) }).cloud.extractText(png(), new AbortController().signal).catch((e) => e);
    expect(refused.message).toBe("Text extraction failed with status 500");
  });
});

// The page side of Upload and Excel, on a fake host that writes down each effect in order.
function fakeHost(cloud: Partial<CloudManager>, selection = true) {
  const effects: string[] = [];
  const host: CloudActionsHost = {
    cloud: {
      uploadScreenshot: async () => ({}),
      uploadComparison: async () => ({}),
      extractText: async () => ({}),
      copyToClipboard: async (text) => void effects.push(`copy ${text}`),
      ...cloud,
    },
    hasSelection: () => selection,
    getCompositedBlob: async () => png(),
    setButtonLoading: (id, on) => void effects.push(`${on ? "loading" : "loaded"} ${id}`),
    recordCaptureAction: (action, _source, outcome, _startedAt, error) =>
      void effects.push(`record ${action} ${outcome}${error ? ` ${(error as Error).message}` : ""}`),
    markActionRecorded: () => void effects.push("marked"),
    cancelSelection: () => void effects.push("close"),
    closeOverlayAndExit: async () => void effects.push("exit"),
    notify: (title, body) => void effects.push(`notify ${title} / ${body}`),
    log: (level, message) => void effects.push(`log ${level} ${message}`),
    report: () => void effects.push("report"),
    now: () => 0,
    renderMarkdown: null,
  };
  return { actions: createCloudActions(host), effects };
}

describe("Upload and Excel buttons", () => {
  const reply: UploadReply = { share_url: "https://s/1", secure_url: "https://sec/1.png", image_url: 'https://img/"1".png' };
  it.each<[string, boolean, UploadReply, string[]]>([
    ["Upload copies the share link", false, reply, [
      "loading upload-btn", "copy https://s/1", "loaded upload-btn", "record upload success", "close",
      "notify Success! / Link copied to clipboard", "loaded upload-btn",
    ]],
    ["Upload without a share link copies the image address", false, { image_url: "https://img/2.png" }, [
      "loading upload-btn", "copy https://img/2.png", "loaded upload-btn", "record upload success", "close",
      "notify Success! / Link copied to clipboard", "loaded upload-btn",
    ]],
    ["Excel copies the quoted image formula", true, reply, [
      "loading excel-btn", "marked", 'copy =IMAGE("https://img/""1"".png")', "loaded excel-btn", "close",
      "notify Success! / Excel formula copied to clipboard", "record excel success", "loaded excel-btn",
    ]],
    ["Excel with only a share link has nothing to show", true, { share_url: "https://s/1" }, [
      "loading excel-btn", "marked", "report", "record excel failure Upload succeeded but no URL returned",
      "log error Cloud upload failed: Upload succeeded but no URL returned",
      "notify Upload Failed / Upload succeeded but no URL returned", "loaded excel-btn",
    ]],
    ["Upload with no address fails and stays open", false, {}, [
      "loading upload-btn", "report", "record upload failure Upload succeeded but no URL returned",
      "log error Cloud upload failed: Upload succeeded but no URL returned",
      "notify Upload Failed / Upload succeeded but no URL returned", "loaded upload-btn",
    ]],
  ])("%s", async (_name, isExcel, answer, effects) => {
    const { actions, effects: seen } = fakeHost({ uploadScreenshot: async () => answer });
    await actions.handleCloudUpload(isExcel, isExcel ? "excel-btn" : "upload-btn");
    expect(seen).toEqual(effects);
  });

  it("a failure without a message shows the fallback text, and no selection does nothing", async () => {
    const failing = fakeHost({ uploadScreenshot: () => Promise.reject(new Error("")) });
    await failing.actions.handleCloudUpload(false, "upload-btn");
    expect(failing.effects).toContain("notify Upload Failed / Failed to upload screenshot");
    const idle = fakeHost({}, false);
    await idle.actions.handleCloudUpload(true, "excel-btn");
    await idle.actions.extractText();
    expect(idle.effects).toEqual([]);
  });
});
