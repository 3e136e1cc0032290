// The area overlay's intake of its monitor's pixels in Chromium: the fake bridge answers
// get_overlay_raw_data with raw bytes and pools the buffers handed back, like the shell.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { openPage, sharedBrowser } from "./harness.mjs";

const PATH = "/area-overlay/dist/index.html?monitor=1";
const LABEL = "area-overlay-1";

// 4 × 3 pixels, every byte distinct within its channel; alpha is opaque as in every capture, so the
// canvas gives the bytes back unchanged.
const WIDTH = 4;
const HEIGHT = 3;
const fixture = (seed) =>
  Array.from({ length: WIDTH * HEIGHT }, (_, i) => [(seed + i * 7) % 256, (seed + 100 + i * 11) % 256, (seed + 200 + i * 13) % 256, 255]).flat();
const FIRST = fixture(1);
const SECOND = fixture(50);

const shared = sharedBrowser();

async function overlay(replies = {}) {
  return openPage(await shared.program(), PATH, { label: LABEL, replies });
}

// The canvas's pixel size and bytes, and where it sits in the window.
function canvas(page) {
  return page.evaluate(() => {
    const c = document.getElementById("screenshot-canvas");
    const box = c.getBoundingClientRect();
    return {
      width: c.width,
      height: c.height,
      bytes: Array.from(c.getContext("2d").getImageData(0, 0, c.width, c.height).data),
      box: [box.left, box.top, box.width, box.height],
      window: [0, 0, window.innerWidth, window.innerHeight],
    };
  });
}

const blank = (bytes) => bytes.every((b) => b === 0);

// What the page told the others: its usage events (native listeners hear them too).
function told(page) {
  return page.evaluate(() => ({
    usage: window.__FAKE_BRIDGE__.state.emitted.filter((e) => e.event === "analytics").map((e) => e.payload),
  }));
}

// How many buffers went back, and which raw replies they were.
function recycled(page) {
  return page.evaluate(() => {
    const { recycled, rawReplies } = window.__FAKE_BRIDGE__.state;
    return recycled.map((b) => ({ length: b.byteLength, reply: rawReplies.indexOf(b) }));
  });
}

// Starts a show without waiting for it; settle() waits for it to finish.
async function startShow(page, ...args) {
  await page.evaluate((a) => {
    window.__pendingShows = window.__pendingShows ?? [];
    window.__pendingShows.push(window.__showOverlay(...a));
  }, args);
}
const settle = (page) => page.evaluate(() => Promise.all(window.__pendingShows));

describe("area overlay pixel intake", { concurrency: 4 }, () => {
  test("a raw reply lands exactly on the window-filling canvas, goes back to the bridge, and the page says it is shown", async () => {
    const { page, problems } = await overlay({ get_overlay_raw_data: { raw: FIRST } });
    await page.evaluate(([w, h]) => window.__showOverlay(1, w, h, "user-7", false, true), [WIDTH, HEIGHT]);
    const shown = await canvas(page);
    assert.equal(shown.width, WIDTH);
    assert.equal(shown.height, HEIGHT);
    // The bridge scribbles over a buffer once it is handed back: these bytes prove it went back
    // only after they were painted.
    assert.deepEqual(shown.bytes, FIRST);
    assert.deepEqual(shown.box, shown.window, "the canvas fills the window");
    const calls = await page.evaluate(() => window.__FAKE_BRIDGE__.state.calls.filter((c) => c.cmd === "get_overlay_raw_data"));
    assert.deepEqual(calls, [{ cmd: "get_overlay_raw_data", args: { index: 1 } }]);
    assert.deepEqual(await recycled(page), [{ length: FIRST.length, reply: 0 }]);
    const { usage } = await told(page);
    assert.equal(usage.length, 1);
    assert.equal(usage[0].name, "desktop_capture_overlay_shown");
    assert.equal(typeof usage[0].props.prepare_ms, "number");
    assert.deepEqual(
      { ...usage[0].props, prepare_ms: 0 },
      { surface: "area", annotation_count: 0, prepare_ms: 0, monitor_index: 1, is_compare_pending: true },
    );
    assert.equal(await page.evaluate(() => document.body.style.cursor), "crosshair");

    await page.evaluate(() => window.__resetOverlay());
    assert.ok(blank((await canvas(page)).bytes), "a reset clears the canvas");
    assert.deepEqual(await problems(), []);
  });

  const WRONG = [
    { name: "one byte short", reply: { raw: FIRST.slice(1) }, error: /47 bytes, 48 expected for 4x3/, buffers: 1 },
    { name: "two frames long", reply: { raw: [...FIRST, ...SECOND] }, error: /96 bytes, 48 expected/, buffers: 1 },
    { name: "JSON instead of raw bytes", reply: { json: FIRST }, error: /not raw bytes/, buffers: 0 },
    { name: "the command's failure", reply: { fail: "No cached screenshot for monitor 1" }, error: /^No cached screenshot for monitor 1$/, buffers: 0 },
  ];
  for (const wrong of WRONG) {
    test(`a pixel reply that is ${wrong.name} paints nothing and fails the show`, async () => {
      const { page, problems } = await overlay({ get_overlay_raw_data: { raw: SECOND } });
      // An earlier showing's pixels must not survive under the failed one.
      await page.evaluate(([w, h]) => window.__showOverlay(1, w, h, "unknown", false, false), [WIDTH, HEIGHT]);
      await page.evaluate(() => window.__resetOverlay());
      await page.evaluate((r) => window.__FAKE_BRIDGE__.setReply("get_overlay_raw_data", r), wrong.reply);
      await page.evaluate(([w, h]) => window.__showOverlay(1, w, h, "unknown", false, false), [WIDTH, HEIGHT]);

      assert.ok(blank((await canvas(page)).bytes), "nothing painted");
      const { usage } = await told(page);
      assert.deepEqual(usage.map((u) => u.name), ["desktop_capture_overlay_shown", "desktop_capture_overlay_failed"]);
      const failed = usage[1].props;
      assert.equal(failed.monitor_index, 1);
      assert.match(failed.error_message, wrong.error);
      assert.equal((await recycled(page)).length, 1 + wrong.buffers, "every buffer received goes back");
      const logged = await page.evaluate(() =>
        window.__FAKE_BRIDGE__.state.calls.filter((c) => c.cmd === "log_to_terminal" && c.args.level === "error").map((c) => c.args.message),
      );
      assert.equal(logged.length, 1);
      assert.match(logged[0], /^__showOverlay failed: /);
      assert.deepEqual(await problems(), [`console error: ${logged[0]}`]);
    });
  }

  test("pixels arriving after a reset paint nothing and still go back", async () => {
    const { page, problems } = await overlay({ get_overlay_raw_data: { hold: true } });
    await startShow(page, 1, WIDTH, HEIGHT, "unknown", false, false);
    await page.waitForFunction(() => window.__FAKE_BRIDGE__.heldCount("get_overlay_raw_data") === 1);
    await page.evaluate(() => window.__resetOverlay());
    await page.evaluate((raw) => window.__FAKE_BRIDGE__.release("get_overlay_raw_data", { raw }), FIRST);
    await settle(page);

    assert.ok(blank((await canvas(page)).bytes), "nothing painted");
    assert.deepEqual(await told(page), { usage: [] });
    assert.deepEqual(await recycled(page), [{ length: FIRST.length, reply: 0 }]);
    assert.deepEqual(await problems(), []);
  });

  test("a newer show while pixels are arriving drops the older pixels and paints its own", async () => {
    const { page, problems } = await overlay({ get_overlay_raw_data: { hold: true } });
    await startShow(page, 1, WIDTH, HEIGHT, "unknown", false, false);
    await startShow(page, 1, WIDTH, HEIGHT, "unknown", false, false);
    await page.waitForFunction(() => window.__FAKE_BRIDGE__.heldCount("get_overlay_raw_data") === 2);
    await page.evaluate((raw) => window.__FAKE_BRIDGE__.release("get_overlay_raw_data", { raw }), FIRST);
    await page.evaluate(() => window.__pendingShows[0]);
    assert.ok(blank((await canvas(page)).bytes), "the older showing painted nothing");

    await page.evaluate((raw) => window.__FAKE_BRIDGE__.release("get_overlay_raw_data", { raw }), SECOND);
    await settle(page);
    assert.deepEqual((await canvas(page)).bytes, SECOND);
    const { usage } = await told(page);
    assert.deepEqual(usage.map((u) => u.name), ["desktop_capture_overlay_shown"]);
    assert.equal(usage[0].props.monitor_index, 1);
    // The first buffer went back before the second reply was made, so the second landed in it.
    assert.deepEqual(await recycled(page), [
      { length: FIRST.length, reply: 0 },
      { length: FIRST.length, reply: 0 },
    ]);
    assert.deepEqual(await problems(), []);
  });

  test("warming leaves nothing visible and the first reply lands in the warmed buffer", async () => {
    const { page, problems } = await overlay({ get_overlay_raw_data: { raw: FIRST } });
    await page.evaluate(([w, h]) => window.__warmOverlay(w, h), [WIDTH, HEIGHT]);
    const warmed = await canvas(page);
    assert.deepEqual([warmed.width, warmed.height], [WIDTH, HEIGHT]);
    assert.ok(blank(warmed.bytes), "nothing visible");
    assert.deepEqual(await recycled(page), [{ length: FIRST.length, reply: -1 }]);
    assert.deepEqual(await page.evaluate(() => window.__FAKE_BRIDGE__.state.calls), [], "warming asks the program nothing");

    await page.evaluate(([w, h]) => window.__showOverlay(1, w, h, "unknown", false, false), [WIDTH, HEIGHT]);
    assert.deepEqual((await canvas(page)).bytes, FIRST);
    const same = await page.evaluate(() => window.__FAKE_BRIDGE__.state.rawReplies[0] === window.__FAKE_BRIDGE__.state.recycled[0]);
    assert.equal(same, true, "the reply was copied into the warmed buffer");
    assert.deepEqual(await problems(), []);
  });
  test("Escape and a right-click reset the overlay, then ask the program to hide every overlay", async () => {
    const { page, problems } = await overlay({ get_overlay_raw_data: { raw: FIRST } });
    await startShow(page, 1, WIDTH, HEIGHT, "unknown", false, false);
    await settle(page);
    const exits = () =>
      page.evaluate(() => window.__FAKE_BRIDGE__.state.calls.filter((c) => c.cmd === "exit_area_overlay").length);

    await page.keyboard.press("Escape");
    await page.waitForFunction(() => window.__FAKE_BRIDGE__.state.calls.some((c) => c.cmd === "exit_area_overlay"));
    assert.ok(blank((await canvas(page)).bytes), "reset before the exit");

    // Development mode keeps the right-click for the inspector; otherwise it cancels too.
    await page.evaluate(() => (window.__DEV_MODE__ = true));
    await page.click("#screenshot-canvas", { button: "right" });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await exits(), 1);
    await page.evaluate(() => (window.__DEV_MODE__ = false));
    await page.click("#screenshot-canvas", { button: "right" });
    await page.waitForFunction(() => window.__FAKE_BRIDGE__.state.calls.filter((c) => c.cmd === "exit_area_overlay").length === 2);
    assert.deepEqual(await problems(), []);
  });
});
