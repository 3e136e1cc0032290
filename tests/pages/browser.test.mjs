// The built pages in Chromium, served with the program's own table and policy, with the fake
// bridge standing in for the shell.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { kitScript, launchBrowser, newProgramContext, openPage, startAssetServer } from "./harness.mjs";
import { startStandIn } from "./service-standin.mjs";

const PAGES = [
  { path: "/", label: "main", font: true },
  { path: "/area-overlay/dist/index.html?monitor=0", label: "area-overlay-0", font: true, functions: ["__showOverlay", "__resetOverlay"] },
  { path: "/full-overlay/dist/index.html", label: "overlay-0", font: true, functions: ["__initFullOverlay", "__resetFullOverlay"] },
  { path: "/screenshot-editor/dist/index.html", label: "editor", font: true },
  { path: "/compare-widget/index.html", label: "compare-widget-0" },
  { path: "/text-assistant/icon.html", label: "text-assistant-icon" },
  { path: "/text-assistant/menu.html", label: "text-assistant-menu", functions: ["__initTextAssistant"] },
];

let server;
let service;
let browser;
const programs = [];

before(async () => {
  // The main page warms up against the service at start.
  [server, service] = await Promise.all([startAssetServer(), startStandIn()]);
  browser = await launchBrowser();
});

after(async () => {
  for (const program of programs) await program.context.close();
  await browser?.close();
  await Promise.all([server?.stop(), service?.stop()]);
});

async function program() {
  const made = await newProgramContext(browser, server.origin, { service: service.origin });
  programs.push(made);
  return made;
}

// Every test opens its own browser context, so they can run side by side.
describe("pages in Chromium", { concurrency: 4 }, () => {
  for (const entry of PAGES) {
    test(`${entry.path} loads under the policy with no violation, error or outside request`, async () => {
      const { page, response, problems } = await openPage(await program(), entry.path, { label: entry.label });
      const csp = response.headers()["content-security-policy"] ?? "";
      assert.match(csp, /script-src 'self'/);
      assert.doesNotMatch(await response.text(), /__VEXAMORA_(SCRIPT|STYLE)_NONCE__/);
      for (const name of entry.functions ?? []) {
        assert.equal(await page.evaluate((n) => typeof window[n], name), "function", `${name} is defined at load`);
      }
      if (entry.font) {
        const faces = await page.evaluate(async () => (await document.fonts.load('16px "Lexend Deca"')).length);
        assert.ok(faces > 0, "Lexend Deca loads");
      }
      assert.deepEqual(await problems(), []);
    });
  }

  // Signed out, the page starts a fresh anonymous identity once it knows there is no session; the
  // program learns the id the page last held at the next load.
  test("the main page records its analytics id with the program", async () => {
    const prog = await program();
    const first = await openPage(prog, "/", { label: "main", replies: { "plugin:app|version": { json: "9.8.7" } } });
    await first.page.getByText("Welcome back").waitFor();
    const idCall = async (page) =>
      (await page.evaluate(() => window.__FAKE_BRIDGE__.state.calls)).find((c) => c.cmd === "set_analytics_id");
    const sent = await idCall(first.page);
    assert.match(sent.args.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await first.page.waitForFunction(() => window.__FAKE_BRIDGE__.state.calls.some((c) => c.cmd === "logout"));
    const held = await first.page.evaluate(() => localStorage.getItem("vexamora_analytics_distinct_id"));
    await first.page.reload({ waitUntil: "load" });
    assert.equal((await idCall(first.page)).args.id, held, "the id survives a reload");
    assert.deepEqual(await first.problems(), []);
  });

  test("the kit's invoke round-trips JSON, raw bytes and a plain-string failure in a served page", async () => {
    const replies = {
      get_monitor_info: { json: { index: 1, name: "DP-1", scale: 1.5, primary: false, tags: ["a", null] } },
      get_overlay_raw_data: { raw: [0, 1, 127, 128, 254, 255] },
      capture_full_screen: { fail: "Monitor 9 not found" },
    };
    const { page, problems } = await openPage(await program(), "/area-overlay/dist/index.html?monitor=1", {
      label: "area-overlay-1",
      replies,
    });
    await page.evaluate(await kitScript());
    const result = await page.evaluate(async () => {
      const kit = window.__kit;
      const json = await kit.invoke("get_monitor_info", { monitorIndex: 1 });
      const raw = await kit.invoke("get_overlay_raw_data", { index: 1 });
      const failure = await kit.invoke("capture_full_screen", { monitorIndex: 9 }).then(
        () => "resolved",
        (reason) => reason,
      );
      return {
        json,
        rawIsArrayBuffer: raw instanceof ArrayBuffer,
        rawBytes: Array.from(new Uint8Array(raw)),
        failure,
        failureType: typeof failure,
        label: kit.windowLabel(),
        calls: window.__FAKE_BRIDGE__.state.calls,
      };
    });
    assert.deepEqual(result.json, replies.get_monitor_info.json);
    assert.equal(result.rawIsArrayBuffer, true);
    assert.deepEqual(result.rawBytes, replies.get_overlay_raw_data.raw);
    assert.equal(result.failure, "Monitor 9 not found");
    assert.equal(result.failureType, "string");
    assert.equal(result.label, "area-overlay-1");
    assert.deepEqual(result.calls, [
      { cmd: "get_monitor_info", args: { monitorIndex: 1 } },
      { cmd: "get_overlay_raw_data", args: { index: 1 } },
      { cmd: "capture_full_screen", args: { monitorIndex: 9 } },
    ]);
    assert.deepEqual(await problems(), []);
  });

  const SENDERS = [
    { page: "/area-overlay/dist/index.html?monitor=0", label: "area-overlay-0", send: "track" },
    { page: "/full-overlay/dist/index.html", label: "overlay-0", send: "trackThroughEmitCommand" },
  ];

  for (const sender of SENDERS) {
    test(`an analytics event sent with ${sender.send} from ${sender.label} reaches the main page's listener`, async () => {
      const prog = await program();
      const main = await openPage(prog, "/", { label: "main" });
      await main.page.waitForFunction(() => window.__FAKE_BRIDGE__.listenerCount("analytics") > 0);
      const from = await openPage(prog, sender.page, { label: sender.label });
      await from.page.evaluate(await kitScript());
      await from.page.evaluate((fn) => window.__kit[fn]("desktop_area_copied", { monitor_count: 2 }), sender.send);
      const heard = await main.page.waitForFunction(() =>
        window.__FAKE_BRIDGE__.state.delivered.find((d) => d.event === "analytics"),
      );
      assert.deepEqual((await heard.jsonValue()).payload, { name: "desktop_area_copied", props: { monitor_count: 2 } });
      assert.deepEqual(await main.problems(), []);
      assert.deepEqual(await from.problems(), []);
    });
  }

  const HAND_WRITTEN = [
    {
      path: "/compare-widget/index.html",
      label: "compare-widget-0",
      use: async (p) => {
        await p.click("#captureBtn");
        await p.click("#cancelBtn");
      },
      cmd: null,
    },
    { path: "/text-assistant/icon.html", label: "text-assistant-icon", use: (p) => p.click("#icon"), cmd: "expand_to_menu" },
    {
      path: "/text-assistant/menu.html",
      label: "text-assistant-menu",
      use: async (p) => {
        await p.evaluate(() => window.__initTextAssistant?.());
        await p.dispatchEvent("#header", "mousedown", { button: 0 });
      },
      cmd: "drag_text_assistant_menu",
    },
  ];

  for (const entry of HAND_WRITTEN) {
    test(`${entry.path} without any bridge loads, does nothing when used, and shows no error`, async () => {
      const { page, requests, problems } = await openPage(await program(), entry.path, { label: entry.label, bridge: false });
      await entry.use?.(page);
      assert.equal(await page.evaluate(() => typeof window.__VEXAMORA_INTERNALS__), "undefined");
      assert.deepEqual(requests, [server.origin + entry.path]);
      assert.deepEqual(await problems(), []);
    });

    if (entry.cmd) {
      test(`${entry.path} calls ${entry.cmd} when used and drops its failure`, async () => {
        const { page, problems } = await openPage(await program(), entry.path, {
          label: entry.label,
          replies: { [entry.cmd]: { fail: "nothing selected" } },
        });
        await entry.use(page);
        await page.waitForFunction((cmd) => window.__FAKE_BRIDGE__.state.calls.some((c) => c.cmd === cmd), entry.cmd);
        assert.deepEqual(await page.evaluate(() => window.__FAKE_BRIDGE__.state.calls), [{ cmd: entry.cmd }]);
        assert.deepEqual(await problems(), []);
      });
    }
  }
});
