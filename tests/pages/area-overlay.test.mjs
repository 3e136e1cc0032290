// The area overlay in Chromium: the intake of its monitor's pixels (the fake bridge answers
// get_overlay_raw_data with raw bytes and pools the buffers handed back, like the shell), then
// selecting, drawing, the actions, the comparison and the upload buttons on generated frames.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { framePixel } from "./fake-bridge.js";
import { openPage, sharedBrowser } from "./harness.mjs";
import { startStandIn } from "./service-standin.mjs";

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
  test("a raw reply lands exactly on the window-filling canvas, goes back to the bridge at the reset, and the page says it is shown", async () => {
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
    assert.deepEqual(await recycled(page), [], "kept while the overlay shows it");
    const { usage } = await told(page);
    assert.equal(usage.length, 1);
    assert.equal(usage[0].name, "desktop_capture_overlay_shown");
    assert.equal(typeof usage[0].props.prepare_ms, "number");
    assert.deepEqual(
      { ...usage[0].props, prepare_ms: 0 },
      { surface: "area", annotation_count: 0, prepare_ms: 0, monitor_index: 1, is_compare_pending: true },
    );
    assert.equal(await page.evaluate(() => document.body.style.cursor), "crosshair");

    const sizes = () =>
      page.evaluate(() => ["screenshot-canvas", "selection-canvas"].map((id) => [document.getElementById(id).width, document.getElementById(id).height]));
    assert.deepEqual(await sizes(), [[WIDTH, HEIGHT], [WIDTH, HEIGHT]]);
    await page.evaluate(() => window.__resetOverlay());
    assert.ok(blank((await canvas(page)).bytes), "a reset clears the canvas");
    // A show that follows at once keeps the canvases; without one they go back to the default size
    // soon after, and hold no capture-sized backing store.
    assert.deepEqual(await sizes(), [[WIDTH, HEIGHT], [WIDTH, HEIGHT]]);
    await page.waitForFunction(() =>
      ["screenshot-canvas", "selection-canvas"].every((id) => document.getElementById(id).width === 300 && document.getElementById(id).height === 150),
    );
    assert.deepEqual(await recycled(page), [{ length: FIRST.length, reply: 0 }]);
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
    // The first buffer went back before the second reply was made, so the second landed in it;
    // that one stays until the reset.
    assert.deepEqual(await recycled(page), [{ length: FIRST.length, reply: 0 }]);
    await page.evaluate(() => window.__resetOverlay());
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

// ---------------------------------------------------------------------------------------------
// Selecting, drawing and acting, on frames whose every pixel tells where it is (framePixel).

// A fresh program whose window covers a monitor of width × height pixels at the given scale.
async function shownOverlay({ width = 1280, height = 720, seed = 3, scale = 1, replies = {}, native, service, label = LABEL, program } = {}) {
  const prog =
    program ??
    (await shared.program({ context: { viewport: { width: width / scale, height: height / scale }, deviceScaleFactor: scale }, native, service }));
  const index = Number(label.slice(label.lastIndexOf("-") + 1));
  const opened = await openPage(prog, `/area-overlay/dist/index.html?monitor=${index}`, {
    label,
    replies: { get_overlay_raw_data: { frame: { width, height, seed } }, ...replies },
  });
  await opened.page.evaluate(([i, w, h]) => window.__showOverlay(i, w, h, "user-7", false, false), [index, width, height]);
  return { ...opened, program: prog, seed, scale };
}

async function drag(page, from, to) {
  await page.mouse.move(from[0], from[1]);
  await page.mouse.down();
  await page.mouse.move((from[0] + to[0]) / 2, (from[1] + to[1]) / 2, { steps: 3 });
  await page.mouse.move(to[0], to[1], { steps: 3 });
  await page.mouse.up();
}

// The toolbar is shown and takes the pointer again: the selection has settled for 150 ms.
const settled = (page) =>
  page.waitForFunction(() => {
    const t = document.getElementById("toolbar");
    return t.classList.contains("active") && !t.classList.contains("pending-interaction");
  });

const calls = (page, cmd) =>
  page.evaluate((c) => window.__FAKE_BRIDGE__.state.calls.filter((x) => x.cmd === c).map((x) => x.args ?? null), cmd);
const waitForCall = (page, cmd, count = 1) =>
  page.waitForFunction(([c, n]) => window.__FAKE_BRIDGE__.state.calls.filter((x) => x.cmd === c).length >= n, [cmd, count]);
const usage = async (page) => (await told(page)).usage;

// A PNG as its size and RGBA bytes, decoded in the page.
function decodePng(page, base64) {
  return page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    const c = new OffscreenCanvas(bitmap.width, bitmap.height);
    const ctx = c.getContext("2d");
    ctx.drawImage(bitmap, 0, 0);
    return { width: bitmap.width, height: bitmap.height, data: Array.from(ctx.getImageData(0, 0, bitmap.width, bitmap.height).data) };
  }, base64);
}

const pixelAt = (image, x, y) => image.data.slice((y * image.width + x) * 4, (y * image.width + x) * 4 + 4);

// Pixels of `image` (from `from` on, `width` × `height` of it) that differ from the frame's pixels
// at `origin`; `skip(x, y)` leaves some out.
function frameMismatches(image, origin, seed, { from = [0, 0], width = image.width, height = image.height, skip = () => false } = {}) {
  let count = 0;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (skip(x, y)) continue;
      const got = pixelAt(image, from[0] + x, from[1] + y);
      const want = framePixel(origin[0] + x, origin[1] + y, seed);
      if (got.some((v, i) => v !== want[i])) count++;
    }
  }
  return count;
}

// The crop of a selection dragged between two window points at a display scale.
function cropOf(from, to, scale) {
  const x = Math.min(from[0], to[0]) * scale;
  const y = Math.min(from[1], to[1]) * scale;
  const x2 = Math.max(from[0], to[0]) * scale;
  const y2 = Math.max(from[1], to[1]) * scale;
  return { x: Math.floor(x), y: Math.floor(y), width: Math.ceil(x2) - Math.floor(x), height: Math.ceil(y2) - Math.floor(y) };
}

const rectOf = (page, id) =>
  page.evaluate((i) => {
    const r = document.getElementById(i).getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  }, id);

async function lastCopied(page) {
  const copies = await calls(page, "copy_image_to_clipboard");
  return decodePng(page, copies.at(-1).imageBase64);
}

describe("area overlay selection and copy", { concurrency: 4 }, () => {
  const CASES = [
    { name: "at scale 1", scale: 1, width: 1280, height: 720, from: [40, 30], to: [140, 110], label: "100 × 80" },
    // 150 %: window points land on half pixels, so the crop widens to whole pixels.
    { name: "at scale 1.5 on half pixels", scale: 1.5, width: 1920, height: 1080, from: [141, 111], to: [41, 31], label: "100 × 80" },
  ];
  for (const c of CASES) {
    test(`a selection ${c.name} copies exactly the crop left undimmed`, async () => {
      const { page, problems, seed } = await shownOverlay(c);
      await drag(page, c.from, c.to);
      await settled(page);
      const crop = cropOf(c.from, c.to, c.scale);
      const frame = await rectOf(page, "selection-border");
      for (const [got, want] of [
        [frame.left, crop.x / c.scale],
        [frame.top, crop.y / c.scale],
        [frame.width, crop.width / c.scale],
        [frame.height, crop.height / c.scale],
      ]) {
        assert.ok(Math.abs(got - want) < 0.02, `frame ${JSON.stringify(frame)} against crop ${JSON.stringify(crop)}`);
      }
      assert.equal(await page.textContent("#selection-size"), c.label);

      await page.keyboard.press("Enter");
      await waitForCall(page, "exit_area_overlay");
      const image = await lastCopied(page);
      assert.deepEqual([image.width, image.height], [crop.width, crop.height]);
      assert.equal(frameMismatches(image, [crop.x, crop.y], seed), 0);
      const events = await usage(page);
      assert.deepEqual(
        events.map((e) => e.name),
        ["desktop_capture_overlay_shown", "desktop_capture_selection_made", "desktop_capture_action"],
      );
      assert.deepEqual([events[1].props.width, events[1].props.height, events[1].props.was_prefilled], [crop.width, crop.height, false]);
      assert.deepEqual(
        { ...events[2].props, duration_ms: 0 },
        { surface: "area", annotation_count: 0, action: "copy", source: "keyboard", outcome: "success", duration_ms: 0 },
      );
      assert.deepEqual(await calls(page, "hide_other_area_overlays"), [], "Copy closes every overlay itself");
      assert.deepEqual(await problems(), []);
    });
  }

  test("moving stops at the edge, a handle past the opposite edge leaves 20 pixels, and a new drag released over the toolbar clicks nothing", async () => {
    const { page, problems } = await shownOverlay({ replies: { copy_image_to_clipboard: { fail: "unused" } } });
    await drag(page, [40, 30], [140, 110]);
    await settled(page);
    await drag(page, [90, 70], [1275, 75]);
    assert.deepEqual(await rectOf(page, "selection-border"), { left: 1180, top: 35, width: 100, height: 80 });

    const handle = await rectOf(page, "handle-l");
    await drag(page, [handle.left + handle.width / 2, handle.top + handle.height / 2], [1279, 75]);
    assert.deepEqual(await rectOf(page, "selection-border"), { left: 1260, top: 35, width: 20, height: 80 });
    await settled(page);

    const copy = await rectOf(page, "copy-btn");
    await drag(page, [10, 10], [copy.left + copy.width / 2, copy.top + copy.height / 2]);
    await settled(page);
    assert.deepEqual(await calls(page, "copy_image_to_clipboard"), []);
    const frame = await rectOf(page, "selection-border");
    assert.deepEqual([frame.left, frame.top], [10, 10], "the new drag made the selection");
    assert.deepEqual(await problems(), []);
  });

  test("Enter within 150 ms of settling does nothing, and a held Enter copies once", async () => {
    const { page, problems } = await shownOverlay({ replies: { copy_image_to_clipboard: { fail: "clipboard busy" } } });
    await page.clock.install();
    await page.clock.pauseAt(new Date(Date.now() + 60_000));
    await drag(page, [40, 30], [140, 110]);
    await page.clock.runFor(100);
    await page.keyboard.press("Enter");
    await page.clock.runFor(60);
    assert.deepEqual(await calls(page, "copy_image_to_clipboard"), []);

    await page.keyboard.down("Enter");
    await page.keyboard.down("Enter");
    await page.keyboard.down("Enter");
    await waitForCall(page, "show_notification");
    await page.keyboard.up("Enter");
    assert.equal((await calls(page, "copy_image_to_clipboard")).length, 1);
    assert.deepEqual(await calls(page, "show_notification"), [{ title: "Copy Failed", body: "Failed to copy screenshot to clipboard" }]);
    assert.deepEqual(await calls(page, "exit_area_overlay"), [], "a failed copy leaves the overlay open");
    const action = (await usage(page)).find((e) => e.name === "desktop_capture_action");
    assert.deepEqual([action.props.outcome, action.props.error_message], ["failure", "clipboard busy"]);
    assert.deepEqual(await problems(), ["console error: Copy failed: clipboard busy"]);
  });

  const CLOSINGS = [
    { name: "Escape without a selection", act: (p) => p.keyboard.press("Escape"), select: false, event: { name: "desktop_capture_abandoned", reason: "escape", had_selection: false } },
    { name: "Cancel with a selection", act: (p) => p.click("#cancel-btn"), select: true, event: { name: "desktop_capture_abandoned", reason: "cancel_button", had_selection: true } },
    { name: "Escape on a second capture", act: (p) => p.keyboard.press("Escape"), select: false, compare: true, event: { name: "desktop_compare_cancelled", stage: "second_capture", mode: "copy" } },
  ];
  for (const c of CLOSINGS) {
    test(`closing by ${c.name} reports it once and hides every overlay`, async () => {
      const { page, problems } = await shownOverlay({ replies: { get_compare_state: { json: { pending: false } } } });
      if (c.compare) {
        await page.evaluate(() => {
          window.__resetOverlay();
          return window.__showOverlay(1, 1280, 720, "user-7", false, true);
        });
      }
      if (c.select) {
        await drag(page, [40, 30], [140, 110]);
        await settled(page);
      }
      await c.act(page);
      await waitForCall(page, "exit_area_overlay");
      const closing = (await usage(page)).filter((e) => !/shown|selection_made/.test(e.name));
      assert.equal(closing.length, 1);
      const { name, ...props } = c.event;
      assert.equal(closing[0].name, name);
      for (const [k, v] of Object.entries(props)) assert.equal(closing[0].props[k], v, k);
      assert.deepEqual(await problems(), []);
    });
  }
});

// Draws with a tool inside the selection (40, 30)–(240, 180) of the frame, in window points.
async function withTool(page, tool) {
  await drag(page, [40, 30], [240, 180]);
  await settled(page);
  await page.click(`#tool-${tool}`);
}

const undoEnabled = (page) => page.evaluate(() => !document.getElementById("undo-btn").disabled);

describe("area overlay drawing", { concurrency: 4 }, () => {
  test("a rectangle is drawn over the crop, turns the handles off and reports the tool", async () => {
    const { page, problems, seed } = await shownOverlay();
    await withTool(page, "rectangle");
    assert.equal(await page.isVisible("#handle-br"), false, "no handles while a tool is active");
    assert.deepEqual(await calls(page, "hide_other_area_overlays"), [{ keepLabel: LABEL }]);
    // Stage (20, 20)–(120, 80) = window (60, 50)–(160, 110).
    await drag(page, [60, 50], [160, 110]);
    await page.waitForFunction(() => !document.getElementById("undo-btn").disabled);
    await settled(page);
    await page.keyboard.press("Enter");
    await waitForCall(page, "copy_image_to_clipboard");
    const image = await lastCopied(page);
    assert.deepEqual([image.width, image.height], [200, 150]);
    assert.deepEqual(pixelAt(image, 20, 50), [255, 0, 0, 255], "on the left side of the rectangle");
    const nearStroke = (x, y) => x >= 15 && x <= 125 && y >= 15 && y <= 85 && !(x > 25 && x < 115 && y > 25 && y < 75);
    assert.equal(frameMismatches(image, [40, 30], seed, { skip: nearStroke }), 0, "nothing else changed");
    const annotation = (await usage(page)).find((e) => e.name === "desktop_capture_annotation_used");
    assert.deepEqual(annotation.props, { surface: "area", annotation_count: 1, tool: "rectangle" });
    assert.deepEqual(await problems(), []);
  });

  test("a shape released outside the selection ends there and no longer follows the pointer", async () => {
    const { page, problems } = await shownOverlay({ replies: { copy_image_to_clipboard: { fail: "keep open" } } });
    await withTool(page, "line");
    await drag(page, [60, 50], [350, 250]);
    await page.mouse.move(100, 170, { steps: 3 });
    await page.waitForFunction(() => !document.getElementById("undo-btn").disabled);
    await settled(page);
    await page.keyboard.press("Enter");
    await waitForCall(page, "copy_image_to_clipboard");
    const first = await calls(page, "copy_image_to_clipboard");
    await page.mouse.move(70, 60, { steps: 3 });
    await page.mouse.down();
    await page.mouse.up();
    await settled(page);
    await page.keyboard.press("Enter");
    await waitForCall(page, "copy_image_to_clipboard", 2);
    const second = await calls(page, "copy_image_to_clipboard");
    assert.equal(second[1].imageBase64, first[0].imageBase64, "the line stayed where it was released");
    const image = await decodePng(page, first[0].imageBase64);
    // Stage (20, 20) towards the release at stage (310, 220): it passes (150, 110), and had it
    // followed the pointer back to (60, 140) it would not.
    assert.deepEqual(pixelAt(image, 150, 110).slice(0, 3), [255, 0, 0]);
    assert.equal((await problems()).filter((p) => !p.includes("Copy failed")).length, 0);
  });

  test("an undo puts the earlier drawing back where it was drawn", async () => {
    const { page, problems } = await shownOverlay({ replies: { copy_image_to_clipboard: { fail: "keep open" } } });
    await withTool(page, "rectangle");
    // Stage (20, 20)–(120, 80), then (60, 90)–(160, 140).
    await drag(page, [60, 50], [160, 110]);
    await page.waitForFunction(() => !document.getElementById("undo-btn").disabled);
    await settled(page);
    await page.keyboard.press("Enter");
    await waitForCall(page, "copy_image_to_clipboard");
    const drawn = await lastCopied(page);
    await drag(page, [100, 120], [200, 170]);
    await settled(page);
    await page.keyboard.press("Control+z");
    // The restored picture has landed on the stage: something is drawn, and not the second side.
    await page.waitForFunction(() => {
      const stage = document.querySelector("#drawing-container canvas").getContext("2d");
      const alpha = stage.getImageData(0, 0, 200, 150).data.filter((_, i) => i % 4 === 3);
      return alpha.some((a) => a === 255) && stage.getImageData(60, 115, 1, 1).data[3] === 0;
    });
    await page.keyboard.press("Enter");
    await waitForCall(page, "copy_image_to_clipboard", 2);
    const restored = await lastCopied(page);
    let moved = 0;
    for (let i = 0; i < drawn.data.length; i++) if (Math.abs(restored.data[i] - drawn.data[i]) > 1) moved++;
    assert.equal(moved, 0, "the restored picture matches the drawing to the pixel");
    assert.equal((await problems()).filter((p) => !p.includes("Copy failed")).length, 0);
  });

  test("a blur patch changes only its rectangle; two quick undos leave the clean crop, and resizing drops the drawings", async () => {
    const { page, problems, seed } = await shownOverlay({ replies: { copy_image_to_clipboard: { fail: "keep open" } } });
    await withTool(page, "blur");
    assert.equal(await page.isVisible("#blurToolPopover"), true);
    await drag(page, [60, 50], [160, 110]);
    await page.waitForFunction(() => !document.getElementById("undo-btn").disabled);
    await page.click("#tool-blur");
    await page.click("#tool-rectangle");
    await drag(page, [100, 120], [200, 170]);
    await page.waitForFunction(() => window.__FAKE_BRIDGE__ && document.getElementById("redo-btn").disabled);
    await settled(page);
    await page.keyboard.press("Enter");
    await waitForCall(page, "copy_image_to_clipboard");
    const drawn = await lastCopied(page);
    const inBlur = (x, y) => x >= 20 && x < 120 && y >= 20 && y < 80;
    assert.ok(frameMismatches(drawn, [40, 30], seed, { skip: (x, y) => !inBlur(x, y) }) > 5000, "the patch is blurred");

    // Both before either snapshot has loaded.
    await page.evaluate(() => {
      document.getElementById("undo-btn").click();
      document.getElementById("undo-btn").click();
    });
    await page.waitForFunction(() => document.getElementById("undo-btn").disabled);
    // Time for a stale restore to land, were it allowed to (it only makes a fault visible).
    await page.waitForTimeout(100);
    await page.keyboard.press("Control+z");
    await page.keyboard.press("Enter");
    await waitForCall(page, "copy_image_to_clipboard", 2);
    assert.equal(frameMismatches(await lastCopied(page), [40, 30], seed), 0, "both shapes undone");

    await page.keyboard.press("Control+y");
    await page.waitForFunction(() => !document.getElementById("undo-btn").disabled);
    await page.click("#tool-rectangle");
    const handle = await rectOf(page, "handle-br");
    await drag(page, [handle.left + 4, handle.top + 4], [300, 250]);
    await settled(page);
    assert.equal(await undoEnabled(page), false, "a new crop size empties the history");
    await page.keyboard.press("Enter");
    await waitForCall(page, "copy_image_to_clipboard", 3);
    const resized = await lastCopied(page);
    assert.deepEqual([resized.width, resized.height], [260, 220]);
    assert.equal(frameMismatches(resized, [40, 30], seed), 0);
    assert.equal((await problems()).filter((p) => !p.includes("Copy failed")).length, 0);
  });
});

describe("area overlay save, editor and watermarks", { concurrency: 4 }, () => {
  const LATE = [
    { name: "a cancelled dialog shows nothing", failure: "Save cancelled by user", notes: [] },
    { name: "a failed write shows Save Failed with its text", failure: "Failed to write file: disk full", notes: [{ title: "Save Failed", body: "Failed to write file: disk full" }] },
  ];
  for (const c of LATE) {
    test(`the overlay closes before the save ends; ${c.name}`, async () => {
      const { page, problems } = await shownOverlay({ replies: { save_screenshot_with_dialog: { hold: true } } });
      await drag(page, [40, 30], [140, 110]);
      await settled(page);
      await page.click("#save-btn");
      await waitForCall(page, "exit_area_overlay");
      const [save] = await calls(page, "save_screenshot_with_dialog");
      assert.deepEqual(Object.keys(save), ["base64Data"]);
      const action = (await usage(page)).find((e) => e.name === "desktop_capture_action");
      assert.deepEqual([action.props.action, action.props.source, action.props.outcome], ["save", "button", "success"]);
      await page.evaluate((f) => window.__FAKE_BRIDGE__.release("save_screenshot_with_dialog", { fail: f }), c.failure);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
      assert.deepEqual(await calls(page, "show_notification"), c.notes);
      const expected = c.notes.length ? [`console error: Save failed: ${c.failure}`] : [];
      assert.deepEqual(await problems(), expected);
    });
  }

  test("Copy carries the enabled watermark while the editor gets the plain crop", async () => {
    const { page, problems, seed } = await shownOverlay({ replies: { open_editor_window_with_base64: { hold: true } } });
    const mark = await page.evaluate(() => {
      const c = document.createElement("canvas");
      c.width = c.height = 10;
      const ctx = c.getContext("2d");
      ctx.fillStyle = "#0000ff";
      ctx.fillRect(0, 0, 10, 10);
      return c.toDataURL("image/png");
    });
    await page.evaluate(
      (m) => window.__FAKE_BRIDGE__.setReply("get_all_watermarks_locally", { json: [{ id: "w", name: "blue", image_data: m, position: "top-left", size: 1, opacity: 1, enabled: true }] }),
      mark,
    );
    await drag(page, [40, 30], [140, 110]);
    await settled(page);
    await page.click("#edit-btn");
    await waitForCall(page, "open_editor_window_with_base64");
    assert.equal(await page.evaluate(() => document.getElementById("copy-btn").style.pointerEvents), "none", "actions locked while the editor opens");
    const [edit] = await calls(page, "open_editor_window_with_base64");
    assert.equal(frameMismatches(await decodePng(page, edit.base64Data), [40, 30], seed), 0);
    await page.evaluate(() => window.__FAKE_BRIDGE__.release("open_editor_window_with_base64", { json: null }));
    await waitForCall(page, "exit_area_overlay");

    await page.evaluate(() => window.__showOverlay(1, 1280, 720, "user-7", false, false));
    await drag(page, [40, 30], [140, 110]);
    await settled(page);
    await page.click("#copy-btn");
    await waitForCall(page, "copy_image_to_clipboard");
    const copied = await lastCopied(page);
    // 100 × 80 crop: base 80 × 0.2 = 16, at the top-left corner.
    assert.deepEqual(pixelAt(copied, 2, 2), [0, 0, 255, 255]);
    assert.deepEqual(pixelAt(copied, 14, 14), [0, 0, 255, 255]);
    assert.equal(frameMismatches(copied, [40, 30], seed, { skip: (x, y) => x < 17 && y < 17 }), 0);
    assert.deepEqual(await problems(), []);
  });
});

describe("area overlay comparison", { concurrency: 2 }, () => {
  test("a first capture on one monitor and the second on another give one stitched picture", async () => {
    let pending = null;
    const cleared = [];
    const native = (cmd, args) => {
      if (cmd === "store_compare_first_screenshot") {
        pending = args;
        return { json: null };
      }
      if (cmd === "get_compare_state") {
        return {
          json: pending
            ? { pending: true, first_blob_base64: pending.base64Data, first_label: pending.label, first_width: pending.width, first_height: pending.height, mode: pending.mode }
            : { pending: false, first_blob_base64: null, first_label: null, first_width: null, first_height: null, mode: null },
        };
      }
      if (cmd === "clear_compare_state") {
        cleared.push(cmd);
        pending = null;
        return { json: null };
      }
      return undefined;
    };
    const first = await shownOverlay({ native, label: "area-overlay-0", seed: 10 });
    const second = await shownOverlay({ program: first.program, label: "area-overlay-1", seed: 90 });

    await drag(first.page, [40, 30], [140, 110]);
    await settled(first.page);
    await first.page.click("#compare-btn");
    assert.deepEqual(await calls(first.page, "hide_other_area_overlays"), [{ keepLabel: "area-overlay-0" }]);
    assert.equal(await first.page.inputValue("#compareBeforeLabel"), "Before");
    await first.page.keyboard.type("Old");
    await first.page.keyboard.press("Enter");
    await waitForCall(first.page, "show_notification");
    assert.deepEqual(
      { ...pending, base64Data: typeof pending.base64Data },
      { base64Data: "string", label: "Old", width: 100, height: 80, mode: "copy" },
    );
    assert.deepEqual(await calls(first.page, "show_notification"), [
      { title: "First Screenshot Captured", body: "Take a screenshot of the area you want to compare with." },
    ]);
    assert.equal((await calls(first.page, "exit_area_overlay")).length, 1);

    const { page } = second;
    await page.evaluate(() => {
      window.__resetOverlay();
      return window.__showOverlay(1, 1280, 720, "user-7", false, true);
    });
    await settled(page);
    assert.equal(await page.textContent("#compare-banner-text"), "🔀 Same size as your first capture — move, resize, or drag a new area");
    assert.deepEqual(await rectOf(page, "selection-border"), { left: 590, top: 320, width: 100, height: 80 });
    assert.deepEqual([await page.isVisible("#copy-btn"), await page.isVisible("#complete-compare-btn")], [false, true]);
    await page.click("#complete-compare-btn");
    assert.equal(await page.inputValue("#compareAfterLabel"), "After");
    await page.fill("#compareAfterLabel", "New");
    await page.fill("#compareDescription", "Changed");
    assert.equal(await page.textContent("#confirmCompareBtn"), "Copy to Clipboard");
    await page.click("#confirmCompareBtn");
    await waitForCall(page, "exit_area_overlay");
    await page.waitForFunction(() => window.__FAKE_BRIDGE__.state.calls.some((c) => c.cmd === "clear_compare_state"));

    const picture = await lastCopied(page);
    // One description line: header 26 + 48; then 56 for the badges, 80 of images, 72 below.
    assert.deepEqual([picture.width, picture.height], [100 + 100 + 3 * 36, 74 + 56 + 80 + 72]);
    const inner = { width: 100 - 16, height: 80 - 16 };
    assert.equal(frameMismatches(picture, [40 + 8, 30 + 8], 10, { from: [36 + 8, 74 + 56 + 8], ...inner }), 0, "first capture on the left");
    assert.equal(frameMismatches(picture, [590 + 8, 320 + 8], 90, { from: [172 + 8, 74 + 56 + 8], ...inner }), 0, "second on the right");
    assert.deepEqual(await calls(page, "show_notification"), [{ title: "Comparison Copied", body: "Stitched comparison image copied to clipboard!" }]);
    const names = [...(await usage(first.page)), ...(await usage(page))].map((e) => e.name).filter((n) => n.includes("compare"));
    assert.deepEqual(names, ["desktop_compare_started", "desktop_compare_first_captured", "desktop_compare_second_captured", "desktop_compare_completed"]);
    const secondCaptured = (await usage(page)).find((e) => e.name === "desktop_compare_second_captured");
    assert.deepEqual([secondCaptured.props.used_prefilled_size, secondCaptured.props.was_resized], [true, false]);
    assert.equal(await page.evaluate(() => localStorage.getItem("vexamora_compare_after_label")), "New");
    assert.deepEqual(await first.problems(), []);
    assert.deepEqual(await second.problems(), []);
  });
});

describe("area overlay upload buttons", () => {
  let service;
  before(async () => {
    service = await startStandIn();
  });
  after(() => service?.stop());

  test("Upload copies the share link and Excel a formula of the image address, each closing the overlay", async () => {
    const login = await fetch(`${service.origin}/api/v1/auth/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email: service.demo.email, password: service.demo.password, device_id: "area", device_name: "area" }),
    });
    const token = (await login.json()).access_token;
    const { page, problems } = await shownOverlay({ service: service.origin });
    await page.evaluate((t) => (window.__ACCESS_TOKEN__ = t), token);

    await drag(page, [40, 30], [140, 110]);
    await settled(page);
    await page.click("#upload-btn");
    await waitForCall(page, "exit_area_overlay");
    const [link] = await calls(page, "copy_text_to_clipboard");
    assert.match(link.text, /\/s\/[^/]+$/);
    assert.deepEqual(await calls(page, "show_notification"), [{ title: "Success!", body: "Link copied to clipboard" }]);
    assert.deepEqual(await calls(page, "hide_other_area_overlays"), [{ keepLabel: LABEL }]);

    await page.evaluate(() => window.__showOverlay(1, 1280, 720, "user-7", false, false));
    await drag(page, [40, 30], [140, 110]);
    await settled(page);
    await page.click("#excel-btn");
    await waitForCall(page, "exit_area_overlay", 2);
    const formula = (await calls(page, "copy_text_to_clipboard"))[1].text;
    assert.match(formula, /^=IMAGE\("https?:\/\/[^"]+"\)$/);
    assert.deepEqual((await calls(page, "show_notification"))[1], { title: "Success!", body: "Excel formula copied to clipboard" });
    const actions = (await usage(page)).filter((e) => e.name === "desktop_capture_action").map((e) => [e.props.action, e.props.outcome]);
    assert.deepEqual(actions, [
      ["upload", "success"],
      ["excel", "success"],
    ]);
    assert.deepEqual(await problems(), []);
  });
});
