// The area overlay's upload and text-extraction code in Chromium: the page's own policy, the
// service stand-in (its journal, storage switch and faults) and the fake bridge. The cloud module
// is driven through a small host standing in for the overlay's selection, composition and closing.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { build } from "esbuild";
import { ROOT, kitScript, launchBrowser, newProgramContext, openPage, startAssetServer } from "./harness.mjs";
import { demoAccessToken, startStandIn } from "./service-standin.mjs";

const PATH = "/area-overlay/dist/index.html?monitor=0";
const LABEL = "area-overlay-0";

let server;
let service;
let browser;
let token;
let cloudBundle;
const contexts = [];

before(async () => {
  [server, service] = await Promise.all([startAssetServer(), startStandIn()]);
  browser = await launchBrowser();
  token = await demoAccessToken(service);
  const result = await build({
    stdin: {
      contents: 'export * from "./area-overlay/src/cloud/index.ts";',
      resolveDir: ROOT,
      sourcefile: "cloud-entry.ts",
      loader: "ts",
    },
    bundle: true,
    format: "iife",
    globalName: "__cloud",
    write: false,
    define: { "import.meta.env": JSON.stringify({ DEV: false }) },
    logLevel: "silent",
  });
  cloudBundle = result.outputFiles[0].text + "\nwindow.__cloud = __cloud;";
});

after(async () => {
  for (const c of contexts) await c.close();
  await browser?.close();
  await Promise.all([server?.stop(), service?.stop()]);
});

// The overlay page with the cloud code and a host that writes down what the page would do.
// token: the access token the program injected ("" when signed out).
async function overlay({ accessToken = token } = {}) {
  const prog = await newProgramContext(browser, server.origin, { service: service.origin });
  contexts.push(prog.context);
  const opened = await openPage(prog, PATH, { label: LABEL });
  await opened.page.evaluate(cloudBundle);
  await opened.page.evaluate((accessToken) => {
    window.__ACCESS_TOKEN__ = accessToken;
    window.user_id = "user-42";
    const effects = [];
    window.__effects = effects;
    const picture = document.createElement("canvas");
    picture.width = 3;
    picture.height = 2;
    picture.getContext("2d").fillRect(0, 0, 3, 2);
    window.__actions = window.__cloud.createCloudActions({
      cloud: window.__cloud.CloudManager,
      hasSelection: () => true,
      getCompositedBlob: () => new Promise((done) => picture.toBlob(done, "image/png")),
      setButtonLoading: (id, on) => effects.push(`${on ? "loading" : "loaded"} ${id}`),
      recordCaptureAction: (action, source, outcome, _startedAt, error) =>
        effects.push(`record ${action} ${source} ${outcome}${error ? ` ${error.message ?? error}` : ""}`),
      markActionRecorded: () => effects.push("marked"),
      cancelSelection: () => effects.push("close"),
      closeOverlayAndExit: async () => void effects.push("exit"),
      notify: (title, body) => effects.push(`notify ${title} / ${body}`),
      log: (level, message) => effects.push(`log ${level} ${message}`),
      report: () => effects.push("report"),
      now: () => performance.now(),
    });
  }, accessToken);
  return opened;
}

// Chromium checks the policy as soon as it parses an event-handler attribute, even into a detached
// document that never runs it: those refusals are expected where the test feeds such markup.
const parsedHandlerRefusal = (p) => /^(CSP violation: script-src-attr blocked inline|console error: Executing inline event handler)/.test(p);

const effects = (page) => page.evaluate(() => window.__effects.slice());
const clipboardCalls = (page) =>
  page.evaluate(() => window.__FAKE_BRIDGE__.state.calls.filter((c) => c.cmd === "copy_text_to_clipboard").map((c) => c.args.text));

async function journal() {
  const { requests } = await service.control("/_test/journal");
  return requests
    .filter((r) => r.path.startsWith("/api/v1/upload") || r.path.startsWith("/api/v1/text"))
    .map((r) => {
      const auth = Object.entries(r.headers).find(([k]) => k.toLowerCase() === "authorization");
      return { method: r.method, path: r.path, authorization: auth ? auth[1] : null };
    });
}

async function freshService() {
  await service.control("/_test/journal", { method: "DELETE" });
  await service.control("/_test/faults", { method: "DELETE" });
  await service.control("/_test/storage", { method: "PUT", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ configured: true }) });
}

// The tests share the stand-in's journal, so they run one after another.
describe("overlay uploads against the stand-in", () => {
  test("Upload sends the token only with the upload, copies the share link and closes", async () => {
    await freshService();
    const { page, problems } = await overlay();
    await page.evaluate(() => window.__actions.handleCloudUpload(false, "upload-btn"));
    const seen = await journal();
    assert.deepEqual(seen.map((r) => [r.method, r.path, r.authorization]), [
      ["GET", "/api/v1/upload/health", null],
      ["POST", "/api/v1/upload/screenshot", `Bearer ${token}`],
    ]);
    const [link] = await clipboardCalls(page);
    assert.match(link, /\/s\/[0-9a-f]{24}$/);
    assert.deepEqual(await effects(page), [
      "loading upload-btn", "loaded upload-btn", "record upload button success", "close",
      "notify Success! / Link copied to clipboard", "loaded upload-btn",
    ]);
    assert.deepEqual(await problems(), []);
  });

  test("Excel copies the image formula of the stored image", async () => {
    await freshService();
    const { page, problems } = await overlay();
    await page.evaluate(() => window.__actions.handleCloudUpload(true, "excel-btn"));
    const [formula] = await clipboardCalls(page);
    const address = /^=IMAGE\("(.*)"\)$/.exec(formula)?.[1];
    assert.ok(address, formula);
    const image = await fetch(address);
    assert.equal(image.headers.get("content-type"), "image/png");
    assert.ok((await effects(page)).includes("notify Success! / Excel formula copied to clipboard"));
    // What the service stored, as the client named and typed it.
    const reply = await page.evaluate(async () => {
      const blob = await new Promise((done) => document.createElement("canvas").toBlob(done, "image/png"));
      return window.__cloud.CloudManager.uploadScreenshot(blob);
    });
    assert.match(reply.filename, /^screenshot_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.png$/);
    assert.equal(reply.content_type, "image/png");
    assert.deepEqual(await problems(), []);
  });

  const FAILURES = [
    {
      name: "signed out: no Authorization header, the service's refusal shown",
      accessToken: "",
      setup: async () => {},
      requests: [["GET", "/api/v1/upload/health", null], ["POST", "/api/v1/upload/screenshot", null]],
    },
    {
      name: "storage off: no image sent",
      setup: () => service.control("/_test/storage", { method: "PUT", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ configured: false }) }),
      requests: [["GET", "/api/v1/upload/health", null]],
      message: "Cloud storage (R2) is not configured on the server.",
    },
    {
      name: "health check failing",
      setup: () => service.control("/_test/faults", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ path: "/api/v1/upload/health", status: 503 }) }),
      requests: [["GET", "/api/v1/upload/health", null]],
      message: "Could not connect to server health check",
    },
  ];
  for (const f of FAILURES) {
    test(`Upload fails and stays open when ${f.name}`, async () => {
      await freshService();
      await f.setup();
      const { page, problems } = await overlay({ accessToken: f.accessToken ?? token });
      await page.evaluate(() => window.__actions.handleCloudUpload(false, "upload-btn"));
      assert.deepEqual((await journal()).map((r) => [r.method, r.path, r.authorization]), f.requests);
      const seen = await effects(page);
      const notice = seen.find((e) => e.startsWith("notify "));
      if (f.message) assert.equal(notice, `notify Upload Failed / ${f.message}`);
      else assert.match(notice, /^notify Upload Failed \/ .+/);
      assert.ok(!seen.includes("close"));
      assert.ok(seen.some((e) => e.startsWith("record upload button failure")));
      assert.deepEqual(await clipboardCalls(page), []);
      // The refusals the service answered are the page's expected failures, nothing else.
      assert.deepEqual((await problems()).filter((p) => !/^(HTTP (401|503)|console error: (Cloud upload failed|Failed to load resource))/.test(p)), []);
    });
  }
});

describe("text extraction against the stand-in", () => {
  test("the extracted Markdown shows rendered in the dialog, the token sent", async () => {
    await freshService();
    const { page, problems } = await overlay();
    await page.evaluate(() => window.__actions.extractText());
    const [request] = await journal();
    assert.equal(request.authorization, `Bearer ${token}`);
    assert.equal(await page.isVisible("#aiTextModal"), true);
    assert.equal(await page.isVisible("#aiProcessingOverlay"), false);
    assert.equal(await page.textContent("#aiFormattedPreview h2"), "Extracted text");
    assert.match(await page.inputValue("#aiFormattedText"), /^## Extracted text\n\nNo text was recognised in this image of 3 x 2 pixels/);
    assert.deepEqual((await effects(page)).slice(-3), [
      "notify Text Extracted / Text extracted successfully! Ready to copy.", "record extract_text button success", "loaded extract-text-btn",
    ]);
    assert.deepEqual(await problems(), []);
  });

  test("✕ on the processing cover while the service delays cancels, with nothing else shown", async () => {
    await freshService();
    await service.control("/_test/faults", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ path: "/api/v1/text/extract", delay_ms: 30000 }),
    });
    const { page, problems } = await overlay();
    await page.evaluate(() => void (window.__running = window.__actions.extractText()));
    await page.waitForSelector("#aiProcessingOverlay", { state: "visible" });
    // The cover takes the pointer: a click on it reaches nothing behind.
    await page.evaluate(() => document.addEventListener("click", () => window.__effects.push("click behind")));
    await page.mouse.click(5, 300);
    await page.click("#aiCancelBtn");
    await page.evaluate(() => window.__running);
    assert.deepEqual(await effects(page), [
      "loading extract-text-btn", "record extract_text button cancelled", "notify Cancelled / Text extraction cancelled.", "loaded extract-text-btn",
    ]);
    assert.equal(await page.isVisible("#aiProcessingOverlay"), false);
    assert.equal(await page.evaluate(() => document.getElementById("aiTextModal")), null);
    assert.deepEqual(await problems(), []);
  });

  test("a lost connection shows the network message", async () => {
    await freshService();
    await service.control("/_test/faults", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ path: "/api/v1/text/extract", drop: true }),
    });
    const { page } = await overlay();
    await page.evaluate(() => window.__actions.extractText());
    const seen = await effects(page);
    assert.ok(seen.includes("notify Extraction Failed / Network error. Please check your connection."), seen.join("\n"));
    assert.ok(seen.some((e) => e.startsWith("record extract_text button failure")));
  });
});

describe("the extracted-text dialog", { concurrency: 4 }, () => {
  const MARKDOWN = "# Title\n\nSome **bold** words\nand more.\n\n<script>window.__ran = 1</script>\n\n<img src=x onerror=\"window.__ran = 2\">\n\n[bad](javascript:window.__ran=3) [good](https://vexamora.com/x \"T\")";

  test("Markdown with a script, an event attribute and a javascript: link shows as text and runs nothing", async () => {
    const { page, problems } = await overlay();
    await page.evaluate((md) => window.__actions.showResultModal(md), MARKDOWN);
    const preview = await page.evaluate(() => document.getElementById("aiFormattedPreview").innerHTML);
    assert.doesNotMatch(preview, /<script|<img|onerror|javascript:/i);
    assert.match(preview, /<h1>Title<\/h1>/);
    assert.match(preview, /<p>Some <strong>bold<\/strong> words\nand more\.<\/p>/, "a single line break is no break");
    assert.match(preview, /<a>bad<\/a> <a href="https:\/\/vexamora.com\/x" title="T">good<\/a>/);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.deepEqual((await problems()).filter((p) => !parsedHandlerRefusal(p)), []);
  });

  test("a copy takes the word selected in the preview, else the whole Markdown", async () => {
    const { page } = await overlay();
    await page.evaluate((md) => window.__actions.showResultModal(md), MARKDOWN);
    const copied = () =>
      page.evaluate(() => {
        const event = new ClipboardEvent("copy", { clipboardData: new DataTransfer(), bubbles: true, cancelable: true });
        document.getElementById("aiFormattedPreview").dispatchEvent(event);
        return event.clipboardData.getData("text/plain");
      });
    assert.equal(await copied(), MARKDOWN);
    await page.evaluate(() => {
      const text = document.querySelector("#aiFormattedPreview strong").firstChild;
      const range = document.createRange();
      range.setStart(text, 0);
      range.setEnd(text, 4);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    });
    assert.equal(await copied(), "bold");
  });

  const CLOSES = [
    ["Close", (p) => p.click("#aiTextModal button:text-is('Close')")],
    ["the close icon", (p) => p.click("#aiTextModal button[title='Close']")],
    ["a click on the backdrop", (p) => p.mouse.click(3, 3)],
    ["Escape", (p) => p.keyboard.press("Escape")],
  ];
  test("every way of closing the dialog closes the overlay once", async () => {
    const { page, problems } = await overlay();
    for (const [name, close] of CLOSES) {
      await page.evaluate(() => {
        window.__effects.length = 0;
        window.__actions.showResultModal("text");
      });
      await close(page);
      await page.waitForFunction(() => window.__effects.length > 0);
      assert.deepEqual(await effects(page), ["exit"], name);
      assert.equal(await page.isVisible("#aiTextModal"), false, name);
    }
    assert.deepEqual(await problems(), []);
  });

  test("Copy Text puts the preview's HTML and the Markdown on the clipboard, then closes", async () => {
    const { page, problems } = await overlay();
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
    await page.evaluate((md) => window.__actions.showResultModal(md), "# Head\n\nbody *text*");
    await page.click("#aiTextModal button:has-text('Copy Text')");
    await page.waitForFunction(() => window.__effects.includes("notify Copied / Text copied to clipboard!"));
    const clip = await page.evaluate(async () => {
      const [item] = await navigator.clipboard.read();
      return { html: await (await item.getType("text/html")).text(), plain: await (await item.getType("text/plain")).text() };
    });
    assert.match(clip.html, /<h1>Head<\/h1>\s*<p>body <em>text<\/em><\/p>/);
    assert.equal(clip.plain, "# Head\n\nbody *text*");
    assert.deepEqual(await effects(page), ["exit", "notify Copied / Text copied to clipboard!"]);
    assert.deepEqual(await problems(), []);
  });

  test("the context menu copies the selection or the whole text through the program, and a right-click on the backdrop opens nothing", async () => {
    const { page, problems } = await overlay();
    await page.evaluate(() => window.__actions.showResultModal("alpha beta"));
    await page.mouse.click(3, 3, { button: "right" });
    assert.equal(await page.isVisible("#customContextMenu"), false);
    await page.click("#aiFormattedPreview", { button: "right" });
    assert.equal(await page.isVisible("#customContextMenu"), true);
    await page.click("#contextCopyText");
    await page.waitForFunction(() => window.__FAKE_BRIDGE__.state.calls.some((c) => c.cmd === "copy_text_to_clipboard"));
    assert.deepEqual(await clipboardCalls(page), ["alpha beta"]);
    assert.equal(await page.isVisible("#customContextMenu"), false);
    assert.equal(await page.isVisible("#aiTextModal"), true, "the dialog stays open");
    assert.deepEqual(await problems(), []);
  });
});

describe("the kit's sanitiser", () => {
  const CASES = [
    ["<p>Hi <script>window.__ran=1</script></p>", "<p>Hi window.__ran=1</p>"],
    ['<img src="x" onerror="window.__ran=2">after', "after"],
    ['<a href="javascript:window.__ran=3" title="t" onclick="x">go</a>', '<a title="t">go</a>'],
    ['<a href=" javascript:x">sp</a>', "<a>sp</a>"],
    ['<a href="HTTPS://ex.test/" class="c" target="_blank">x</a>', '<a href="HTTPS://ex.test/">x</a>'],
    ['<a href="mailto:a@b.test">m</a><a href="MailTo:c@d.test">n</a>', '<a href="mailto:a@b.test">m</a><a href="MailTo:c@d.test">n</a>'],
    ["<div><b>bold</b> and <i>it</i></div>", "bold and it"],
    ['<table><tr><td style="color:red" colspan="2">1</td></tr></table>', "<table><tbody><tr><td>1</td></tr></tbody></table>"],
    ['<h6 id="x">t</h6><hr class="y"><pre><code class="language-js">a &lt; b</code></pre>', "<h6>t</h6><hr><pre><code>a &lt; b</code></pre>"],
    ["<svg><style>x</style><text>svg text</text></svg>", "xsvg text"],
    ['<iframe src="https://ex.test"></iframe><form><input value="v"></form>', ""],
    ["<ul><li><s>old</s> <del>gone</del> <u>u</u></li></ul>", "<ul><li><s>old</s> <del>gone</del> <u>u</u></li></ul>"],
  ];

  test("keeps the allow-list, drops every other element to its text and every attribute but a safe link's", async () => {
    const prog = await newProgramContext(browser, server.origin);
    contexts.push(prog.context);
    const { page, problems } = await openPage(prog, PATH, { label: LABEL });
    await page.evaluate(await kitScript());
    const results = await page.evaluate((cases) => cases.map(([html]) => window.__kit.sanitizeHtml(html)), CASES);
    assert.deepEqual(results, CASES.map(([, clean]) => clean));
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.deepEqual((await problems()).filter((p) => !parsedHandlerRefusal(p)), []);
  });
});

describe("the overlay's own buttons", () => {
  // The page shown on a generated frame, a 100 × 80 selection made and settled.
  async function selected() {
    const prog = await newProgramContext(browser, server.origin, { service: service.origin, context: { viewport: { width: 1280, height: 720 } } });
    contexts.push(prog.context);
    const opened = await openPage(prog, PATH, { label: LABEL, replies: { get_overlay_raw_data: { frame: { width: 1280, height: 720, seed: 5 } } } });
    const { page } = opened;
    await page.evaluate((t) => {
      window.__ACCESS_TOKEN__ = t;
      return window.__showOverlay(0, 1280, 720, "user-7", false, false);
    }, token);
    await page.mouse.move(40, 30);
    await page.mouse.down();
    await page.mouse.move(90, 70, { steps: 3 });
    await page.mouse.move(140, 110, { steps: 3 });
    await page.mouse.up();
    await page.waitForFunction(() => {
      const t = document.getElementById("toolbar");
      return t.classList.contains("active") && !t.classList.contains("pending-interaction");
    });
    return opened;
  }
  const commandArgs = (page, cmd) =>
    page.evaluate((c) => window.__FAKE_BRIDGE__.state.calls.filter((x) => x.cmd === c).map((x) => x.args ?? null), cmd);
  const waitForCall = (page, cmd) => page.waitForFunction((c) => window.__FAKE_BRIDGE__.state.calls.some((x) => x.cmd === c), cmd);

  test("Upload stores the composed crop, copies its share link and closes every overlay", async () => {
    await freshService();
    const { page, problems } = await selected();
    await page.click("#upload-btn");
    await waitForCall(page, "exit_area_overlay");
    const [link] = (await commandArgs(page, "copy_text_to_clipboard")).map((a) => a.text);
    assert.match(link, /\/s\/[0-9a-f]{24}$/);
    assert.deepEqual(await commandArgs(page, "show_notification"), [{ title: "Success!", body: "Link copied to clipboard" }]);
    assert.deepEqual((await journal()).map((r) => [r.path, r.authorization]), [
      ["/api/v1/upload/health", null],
      ["/api/v1/upload/screenshot", `Bearer ${token}`],
    ]);
    assert.deepEqual(await problems(), []);
  });

  test("AI Text sends the 100 × 80 crop and closing its dialog closes the overlay", async () => {
    await freshService();
    const { page, problems } = await selected();
    await page.click("#extract-text-btn");
    await page.waitForSelector("#aiTextModal", { state: "visible" });
    assert.match(await page.textContent("#aiFormattedPreview"), /of 100 x 80 pixels/);
    assert.deepEqual(await commandArgs(page, "show_notification"), [{ title: "Text Extracted", body: "Text extracted successfully! Ready to copy." }]);
    await page.click("#aiTextModal button:text-is('Close')");
    await waitForCall(page, "exit_area_overlay");
    assert.equal(await page.isVisible("#aiTextModal"), false);
    assert.deepEqual(await problems(), []);
  });
});
