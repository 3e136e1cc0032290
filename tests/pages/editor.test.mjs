// The editor page in Chromium: the intake of its screenshot (the program's hand-over scripts, a
// global set before load, a global found by polling, a remote address fetched through the program,
// the give-up after 5 s, a page built ahead that says it listens and waits as long as it takes), the drawing and select tools driven by the mouse and keys, and the
// exports against the fake bridge and the service stand-in.
import assert from "node:assert/strict";
import { constants, crc32, deflateRawSync, deflateSync } from "node:zlib";
import { after, before, describe, test } from "node:test";
import { openPage, sharedBrowser } from "./harness.mjs";
import { startStandIn } from "./service-standin.mjs";

const PATH = "/screenshot-editor/dist/index.html";
const LABEL = "editor";

// One PNG chunk: length, type, data and the CRC of type and data.
function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// A tiny opaque RGB PNG of w × h, so the page's image has a size to check; grey unless told (a
// colour, or a function of the column).
function png(width, height, rgb = [0x80, 0x80, 0x80]) {
  const colour = typeof rgb === "function" ? rgb : () => rgb;
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) rows.set(colour(x), y * (width * 3 + 1) + 1 + x * 3);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]).toString("base64");
}

const dataUri = (w, h, rgb) => `data:image/png;base64,${png(w, h, rgb)}`;

// An opaque RGB PNG of noise the way the program writes its captures: bands of rows compressed
// apart and listed in a private chunk; `filters` gives each row's filter (a later band must not
// open on one that refers to the row above). Returns the data URL and the pixels as RGBA.
function bandedPng(width, height, bandRows, filters) {
  const stride = width * 3;
  const rgb = Buffer.from(Array.from({ length: stride * height }, (_, i) => (i * 2654435761) >>> 24));
  const rgba = [];
  for (let p = 0; p < width * height; p++) rgba.push(rgb[p * 3], rgb[p * 3 + 1], rgb[p * 3 + 2], 255);
  const filtered = (y) => {
    const row = Buffer.alloc(stride + 1);
    row[0] = filters(y);
    for (let x = 0; x < stride; x++) {
      const left = row[0] === 1 && x >= 3 ? rgb[y * stride + x - 3] : 0;
      const up = row[0] === 2 && y > 0 ? rgb[(y - 1) * stride + x] : 0;
      row[1 + x] = (rgb[y * stride + x] - left - up) & 0xff;
    }
    return row;
  };
  const bands = [];
  let [a, b] = [1, 0];
  for (let y = 0; y < height; y += bandRows) {
    const rows = Buffer.concat(Array.from({ length: Math.min(bandRows, height - y) }, (_, r) => filtered(y + r)));
    for (const v of rows) [a, b] = [(a + v) % 65521, (b + a + v) % 65521];
    bands.push({ rows: rows.length / (stride + 1), data: deflateRawSync(rows, { finishFlush: constants.Z_SYNC_FLUSH }) });
  }
  const adler = Buffer.alloc(4);
  adler.writeUInt32BE(((b << 16) | a) >>> 0);
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const list = Buffer.alloc(8 * bands.length);
  bands.forEach((band, i) => (list.writeUInt32BE(band.rows, 8 * i), list.writeUInt32BE(band.data.length, 8 * i + 4)));
  const file = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", Buffer.from([0x78, 0x01])),
    ...bands.map((band) => chunk("IDAT", band.data)),
    chunk("IDAT", Buffer.concat([Buffer.from([0x03, 0x00]), adler])), // an empty final block, the sum
    chunk("vxBD", list),
    chunk("IEND", Buffer.alloc(0)),
  ]);
  return { uri: `data:image/png;base64,${file.toString("base64")}`, rgba };
}

// The three scripts the program evaluates in the editor, written as it writes them.
function handOverScripts(uri, userId) {
  return [
    `window.__API_URL__ = ${JSON.stringify("https://service.test/api/v1")}`,
    `window.__ACCESS_TOKEN__ = ${JSON.stringify("tok-1")};`,
    [
      "setTimeout(function() {",
      `            window.__SCREENSHOT_DATA__ = ${JSON.stringify(uri)};`,
      `            window.user_id = ${JSON.stringify(userId)};`,
      "            console.log('Base64 image data set, length:', window.__SCREENSHOT_DATA__.length);",
      "            window.dispatchEvent(new CustomEvent('screenshot-data-ready', {",
      "                detail: { dataLength: window.__SCREENSHOT_DATA__.length }",
      "            }));",
      "            console.log('screenshot-data-ready event dispatched');",
      "        }, 500);",
    ].join("\n"),
  ];
}

// The hand-over to a page that said its intake listens: the same body, run at once.
function handOverAtOnce(uri, userId) {
  const [api, token, timed] = handOverScripts(uri, userId);
  return [api, token, timed.replace(/^setTimeout\(function\(\) \{/, "(function() {").replace(/\}, 500\);$/, "})();")];
}

const shared = sharedBrowser();

const program = () => shared.program();

// What the page shows: its state, its status text, the canvas size and whether undo is possible.
function shown(page) {
  return page.evaluate(() => {
    const status = document.querySelector(".editor-status");
    return {
      state: document.getElementById("root").getAttribute("data-state"),
      status: status && !status.hidden ? status.textContent : null,
      size: document.getElementById("canvasSize").textContent,
      canUndo: !document.getElementById("undoBtn").disabled,
    };
  });
}

const settled = (page) =>
  page.waitForFunction(() => document.getElementById("root").hasAttribute("data-state"), null, { timeout: 15000 });

describe("editor screenshot intake", { concurrency: 4 }, () => {
  test("a page built ahead says it listens, waits past the limit without giving up, and takes a hand-over at once", async () => {
    const prog = await program();
    await prog.context.clock.install();
    await prog.context.addInitScript(() => (window.__EDITOR_BUILT_AHEAD__ = true));
    const { page, problems } = await openPage(prog, PATH, { label: LABEL });
    await page.waitForFunction(() => window.__FAKE_BRIDGE__.state.emitted.some((e) => e.event === "editor-page-ready"));
    await page.clock.runFor(60_000);
    assert.equal(await page.evaluate(() => document.getElementById("root").hasAttribute("data-state")), false);
    for (const script of handOverAtOnce(dataUri(6, 4), "user-1")) await page.evaluate(script);
    await settled(page);
    assert.deepEqual(await shown(page), { state: "image", status: null, size: "6 × 4", canUndo: false });
    const ready = await page.evaluate(() => window.__FAKE_BRIDGE__.state.emitted.filter((e) => e.event === "editor-page-ready").length);
    assert.equal(ready, 1);
    assert.deepEqual(await problems(), []);
  });

  // Without the installed clock, which stubs the performance entries out.
  test("a page built ahead runs a screen-sized picture through its stage, leaving no step and no size behind", async () => {
    const prog = await program();
    await prog.context.addInitScript(() => (window.__EDITOR_BUILT_AHEAD__ = true));
    const { page, problems } = await openPage(prog, PATH, { label: LABEL });
    await page.waitForFunction(() => performance.getEntriesByName("editor-warmed").length === 1);
    assert.deepEqual(await shown(page), { state: null, status: null, size: "800 × 600", canUndo: false });
    for (const script of handOverAtOnce(dataUri(6, 4), "user-1")) await page.evaluate(script);
    await settled(page);
    assert.deepEqual(await shown(page), { state: "image", status: null, size: "6 × 4", canUndo: false });
    assert.deepEqual(await problems(), []);
  });

  test("the program's hand-over scripts put the image on the page, and a second hand-over replaces it as one step", async () => {
    const { page, problems } = await openPage(await program(), PATH, { label: LABEL });
    const events = await page.evaluateHandle(() => {
      const seen = [];
      window.addEventListener("screenshot-data-ready", (e) => seen.push(e.detail));
      return seen;
    });
    for (const script of handOverScripts(dataUri(7, 5), "o'brien\\\n")) await page.evaluate(script);
    await settled(page);
    assert.deepEqual(await shown(page), { state: "image", status: null, size: "7 × 5", canUndo: false });
    assert.equal(await page.evaluate(() => window.user_id), "o'brien\\\n");
    assert.equal(await page.evaluate(() => window.__ACCESS_TOKEN__), "tok-1");
    const first = await events.jsonValue();
    assert.deepEqual(first, [{ dataLength: dataUri(7, 5).length }]);

    for (const script of handOverScripts(dataUri(3, 9), "user-2")) await page.evaluate(script);
    await page.waitForFunction((seen) => seen.length === 2, events);
    await page.waitForFunction(() => document.getElementById("canvasSize").textContent === "3 × 9");
    assert.equal((await shown(page)).canUndo, true);
    // Each hand-over leaves one timing from its event to the frame with the picture (the benchmark's).
    await page.waitForFunction(() => performance.getEntriesByName("editor-image-shown").length === 2);
    await page.click("#undoBtn");
    assert.equal((await shown(page)).size, "7 × 5", "undo brings the first capture back");
    assert.deepEqual(await problems(), []);
  });

  test("a global already set when the page loads is taken at once", async () => {
    const prog = await program();
    await prog.context.addInitScript((uri) => (window.__SCREENSHOT_DATA__ = uri), dataUri(4, 4));
    const { page, problems } = await openPage(prog, PATH, { label: LABEL });
    await settled(page);
    assert.equal((await shown(page)).size, "4 × 4");
    assert.deepEqual(await problems(), []);
  });

  test("a global set without the event is found by the poll", async () => {
    const { page, problems } = await openPage(await program(), PATH, { label: LABEL });
    assert.equal(await page.evaluate(() => document.getElementById("root").hasAttribute("data-state")), false);
    await page.evaluate((uri) => (window.__SCREENSHOT_DATA__ = uri), dataUri(2, 6));
    await settled(page);
    assert.equal((await shown(page)).size, "2 × 6");
    assert.deepEqual(await problems(), []);
  });

  test("a remote address is fetched through the program as a data URI", async () => {
    const { page, problems } = await openPage(await program(), PATH, {
      label: LABEL,
      replies: { fetch_remote_image_data_uri: { json: dataUri(5, 3) } },
    });
    await page.evaluate(() => {
      window.__SCREENSHOT_DATA__ = "https://storage.example/shot.png";
      window.dispatchEvent(new CustomEvent("screenshot-data-ready", { detail: { dataLength: 32 } }));
    });
    await settled(page);
    assert.equal((await shown(page)).size, "5 × 3");
    const calls = await page.evaluate(() =>
      window.__FAKE_BRIDGE__.state.calls.filter((c) => c.cmd === "fetch_remote_image_data_uri"),
    );
    assert.deepEqual(calls, [{ cmd: "fetch_remote_image_data_uri", args: { url: "https://storage.example/shot.png" } }]);
    assert.deepEqual(await problems(), []);
  });

  test("with no data for 5 s the page gives up on its placeholder, and a late hand-over still replaces it", async () => {
    const prog = await program();
    await prog.context.clock.install();
    const { page, problems } = await openPage(prog, PATH, { label: LABEL });
    // The page's clock also runs on by itself; the exact limit is the unit tests'.
    assert.equal(await page.evaluate(() => document.getElementById("root").hasAttribute("data-state")), false);
    await page.clock.runFor(5100);
    await settled(page);
    assert.deepEqual(await shown(page), {
      state: "timeout",
      status: "Timeout waiting for screenshot data",
      size: "800 × 600",
      canUndo: false,
    });
    for (const script of handOverScripts(dataUri(7, 5), "user-1")) await page.evaluate(script);
    await page.clock.runFor(600);
    await page.waitForFunction(() => document.getElementById("root").getAttribute("data-state") === "image");
    assert.deepEqual(await shown(page), { state: "image", status: null, size: "7 × 5", canUndo: true });
    assert.deepEqual(await problems(), []);
  });
});

describe("editor decoding of the program's banded captures", { concurrency: 2 }, () => {
  for (const [name, filters, decoder] of [
    ["bands that stand alone decode in the workers onto a canvas", (y) => (y % 16 === 0 ? 0 : 2), "HTMLCanvasElement"],
    ["a band that opens on a row referring to the band above goes to the engine", (y) => (y === 0 ? 0 : 2), "HTMLImageElement"],
  ]) {
    test(`${name}, pixel for pixel`, async () => {
      const { uri, rgba } = bandedPng(61, 48, 16, filters);
      const { page, problems } = await openPage(await program(), PATH, { label: LABEL });
      for (const script of handOverAtOnce(uri, "user-1")) await page.evaluate(script);
      await settled(page);
      assert.equal((await shown(page)).size, "61 × 48");
      const seen = await page.evaluate(async () => {
        await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
        const picture = Konva.stages[0].getLayers()[0].getChildren()[0].image();
        const canvas = document.querySelector("#stageHost canvas");
        return { decoder: picture.constructor.name, rgba: Array.from(canvas.getContext("2d").getImageData(0, 0, 61, 48).data) };
      });
      assert.equal(seen.decoder, decoder);
      assert.equal(seen.rgba.findIndex((v, i) => v !== rgba[i]), -1, "every pixel as handed over");
      assert.deepEqual(await problems(), []);
    });
  }
});

// An editor wide enough for three columns, showing a grey 200 × 150 screenshot.
const WIDTH = 200;
const HEIGHT = 150;

async function editor({ replies = {}, clock = false, service = undefined, token = "tok-1", picture = dataUri(WIDTH, HEIGHT), native = undefined } = {}) {
  const prog = await shared.program({ context: { viewport: { width: 1600, height: 900 } }, service, native });
  if (clock) await prog.context.clock.install();
  await prog.context.addInitScript(
    ([uri, token]) => {
      window.__SCREENSHOT_DATA__ = uri;
      window.__ACCESS_TOKEN__ = token;
      window.user_id = "user-42";
    },
    [picture, token],
  );
  const opened = await openPage(prog, PATH, { label: LABEL, replies });
  await settled(opened.page);
  return { ...opened, prog };
}

// Pointer actions in stage pixels, wherever the page put the stage.
async function stageOrigin(page) {
  const box = await page.locator("#stageHost .konvajs-content").boundingBox();
  return { x: box.x, y: box.y };
}

async function drag(page, from, to, { steps = 6 } = {}) {
  const o = await stageOrigin(page);
  await page.mouse.move(o.x + from.x, o.y + from.y);
  await page.mouse.down();
  await page.mouse.move(o.x + to.x, o.y + to.y, { steps });
  await page.mouse.up();
}

async function click(page, at, options = {}) {
  const o = await stageOrigin(page);
  await page.mouse.click(o.x + at.x, o.y + at.y, options);
}

const choose = (page, tool) => page.click(`.tool-btn[data-tool="${tool}"]`);

// The RGBA of stage pixels on one layer: 0 background, 1 annotations, 2 selection frames; read
// after the next frame, when the layers have drawn what they were asked to.
function pixels(page, layer, points) {
  return page.evaluate(
    async ([layer, points]) => {
      await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
      const canvas = document.querySelectorAll("#stageHost canvas")[layer];
      const ctx = canvas.getContext("2d");
      return points.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data));
    },
    [layer, points],
  );
}

// How many pixels of a box on a layer are painted at all.
function paintedIn(page, layer, [x, y, w, h]) {
  return page.evaluate(
    async ([layer, x, y, w, h]) => {
      await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
      const data = document.querySelectorAll("#stageHost canvas")[layer].getContext("2d").getImageData(x, y, w, h).data;
      let n = 0;
      for (let i = 3; i < data.length; i += 4) if (data[i] > 0) n++;
      return n;
    },
    [layer, x, y, w, h],
  );
}

const isRed = ([r, g, b, a]) => a > 150 && r > 180 && g < 90 && b < 90;
const isClear = (p) => p[3] === 0;
const isFrame = ([r, g, b, a]) => a > 100 && b > 150 && r < 80;

async function assertPainted(page, painted, clear, what) {
  const seen = await pixels(page, 1, [...painted, ...clear]);
  painted.forEach((p, i) => assert.ok(isRed(seen[i]), `${what}: ${p} should be red, is ${seen[i]}`));
  clear.forEach((p, i) => assert.ok(isClear(seen[painted.length + i]), `${what}: ${p} should be clear, is ${seen[painted.length + i]}`));
}

const undoEnabled = (page) => page.evaluate(() => !document.getElementById("undoBtn").disabled);
const visible = (page, id) => page.evaluate((id) => !document.getElementById(id).hidden, id);

// What the page handed to a command of the fake bridge.
const callsOf = (page, cmd) =>
  page.evaluate((cmd) => window.__FAKE_BRIDGE__.state.calls.filter((c) => c.cmd === cmd).map((c) => c.args), cmd);
const exportsTracked = (page) =>
  page.evaluate(() =>
    window.__FAKE_BRIDGE__.state.emitted
      .filter((e) => e.event === "analytics" && e.payload.name === "desktop_editor_export")
      .map((e) => e.payload.props),
  );
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll(".toast")].map((t) => t.textContent));

// Decodes an exported picture in the page: its size and the RGBA at some points.
function decodePicture(page, base64, mime, points) {
  return page.evaluate(
    async ([base64, mime, points]) => {
      const image = new Image();
      image.src = `data:${mime};base64,${base64}`;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.width;
      canvas.height = image.height;
      const ctx = canvas.getContext("2d");
      ctx.drawImage(image, 0, 0);
      return { size: [image.width, image.height], at: points.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data)) };
    },
    [base64, mime, points],
  );
}

// Each tool drawn by mouse with the defaults (red, 5 px, outline only): where its element paints
// and where it leaves the picture alone.
const DRAWN = [
  { tool: "pen", from: { x: 20, y: 20 }, to: { x: 80, y: 60 }, painted: [[20, 20], [80, 60]], clear: [[20, 60], [80, 20]] },
  { tool: "rectangle", from: { x: 80, y: 60 }, to: { x: 20, y: 20 }, painted: [[20, 40], [50, 20], [80, 50]], clear: [[50, 40], [10, 40]] },
  { tool: "circle", from: { x: 100, y: 75 }, to: { x: 130, y: 75 }, painted: [[130, 75], [100, 45], [70, 75]], clear: [[100, 75], [140, 75]] },
  { tool: "arrow", from: { x: 20, y: 130 }, to: { x: 120, y: 130 }, painted: [[70, 130], [116, 130]], clear: [[70, 140], [130, 130]] },
  { tool: "line", from: { x: 20, y: 100 }, to: { x: 120, y: 100 }, painted: [[21, 100], [70, 100], [119, 100]], clear: [[70, 108]] },
  { tool: "triangle", from: { x: 100, y: 75 }, to: { x: 130, y: 75 }, painted: [[127, 75]], clear: [[100, 75], [100, 45]] },
  { tool: "star", from: { x: 100, y: 75 }, to: { x: 130, y: 75 }, painted: [[100, 47]], clear: [[100, 75], [100, 105]] },
];

describe("editor tools", { concurrency: 4 }, () => {
  test("each drawing tool leaves its element where the mouse drew it, and undo and redo take it off and back", async () => {
    const { page, problems } = await editor();
    for (const d of DRAWN) {
      await choose(page, d.tool);
      await drag(page, d.from, d.to);
      await assertPainted(page, d.painted, d.clear, d.tool);
      await page.click("#undoBtn");
      await assertPainted(page, [], d.painted, `${d.tool} undone`);
      await page.click("#redoBtn");
      await assertPainted(page, d.painted, [], `${d.tool} redone`);
      await page.click("#undoBtn");
    }
    assert.deepEqual(await problems(), []);
  });

  test("a click without a drag leaves no shape but records a step; the pen keeps its dot", async () => {
    const { page, problems } = await editor();
    for (const tool of ["rectangle", "circle", "arrow", "line", "triangle", "star", "pen"]) {
      assert.equal(await undoEnabled(page), false, tool);
      await choose(page, tool);
      await click(page, { x: 60, y: 60 });
      assert.equal(await undoEnabled(page), true, `${tool} recorded a step`);
      const [dot] = await pixels(page, 1, [[60, 60]]);
      assert.equal(isRed(dot), tool === "pen", `${tool}: ${dot}`);
      await page.click("#undoBtn");
    }
    assert.deepEqual(await problems(), []);
  });

  test("the panel follows the tool and the selection, and the size slider restyles the selected shape", async () => {
    const { page, problems } = await editor();
    const groups = () =>
      page.evaluate(() => ["colorGroup", "sizeGroup", "shapeProperties"].filter((id) => !document.getElementById(id).hidden));
    assert.deepEqual(await groups(), ["colorGroup", "sizeGroup"]);
    await choose(page, "rectangle");
    assert.deepEqual(await groups(), ["colorGroup", "sizeGroup", "shapeProperties"]);
    await drag(page, { x: 20, y: 20 }, { x: 80, y: 60 });
    await choose(page, "pen");
    assert.deepEqual(await groups(), ["colorGroup", "sizeGroup"]);
    await choose(page, "select");
    assert.deepEqual(await groups(), ["colorGroup"]);
    await click(page, { x: 20, y: 40 });
    assert.deepEqual(await groups(), ["colorGroup", "sizeGroup", "shapeProperties"]);
    // A thicker outline reaches further in: one committed change, one step.
    await page.locator("#brushSize").fill("20");
    assert.equal(await page.textContent("#sizeValue"), "20px");
    await assertPainted(page, [[28, 40]], [], "thick outline");
    await page.keyboard.press("Escape");
    await page.click("#undoBtn");
    await assertPainted(page, [[20, 40]], [[28, 40]], "thin again after undo");
    await page.click("#redoBtn");
    await assertPainted(page, [[28, 40]], [], "thick again after redo");
    assert.deepEqual(await problems(), []);
  });

  test("select: click, Ctrl-click, rubber band, three arrow keys as one step, delete", async () => {
    const { page, problems } = await editor({ clock: true });
    await choose(page, "rectangle");
    await drag(page, { x: 20, y: 20 }, { x: 60, y: 50 });
    await drag(page, { x: 120, y: 20 }, { x: 160, y: 50 });
    await choose(page, "select");
    // A dashed frame runs 5 px outside each rectangle's outline: some of its column is blue.
    const column = (x) => Array.from({ length: 30 }, (_, i) => [x, 20 + i]);
    const frames = async () => {
      const seen = await pixels(page, 2, [...column(12), ...column(112)]);
      return [seen.slice(0, 30).some(isFrame), seen.slice(30).some(isFrame)];
    };
    await click(page, { x: 20, y: 35 });
    assert.deepEqual(await frames(), [true, false]);
    await page.keyboard.down("Control");
    await click(page, { x: 120, y: 35 });
    await page.keyboard.up("Control");
    assert.deepEqual(await frames(), [true, true]);
    await click(page, { x: 100, y: 120 });
    assert.deepEqual(await frames(), [false, false]);
    // The band holds the first rectangle's centre (40, 35) but not the second's (140, 35).
    await drag(page, { x: 5, y: 5 }, { x: 130, y: 40 });
    assert.deepEqual(await frames(), [true, false]);

    for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Shift+ArrowDown");
    await page.clock.runFor(400);
    await assertPainted(page, [[24, 45]], [[18, 35]], "moved 3 right and 10 down");
    await page.click("#undoBtn");
    await assertPainted(page, [[20, 35]], [[24, 45]], "one undo takes back every nudge");
    await page.click("#redoBtn");

    await click(page, { x: 23, y: 45 });
    await page.keyboard.press("Delete");
    await assertPainted(page, [[120, 35]], [[23, 45]], "deleted");
    await page.click("#undoBtn");
    await assertPainted(page, [[23, 45]], [], "delete undone");
    assert.deepEqual(await problems(), []);
  });

  test("the rotate handle is a ringed disc with a circular arrow 40 px above the frame; dragging it turns the shape as one step", async () => {
    const { page, problems } = await editor();
    await choose(page, "rectangle");
    await drag(page, { x: 60, y: 70 }, { x: 140, y: 110 });
    await choose(page, "select");
    await click(page, { x: 60, y: 90 });
    // The frame's top runs at 62.5 (the 5-px outline and 5 px padding): the handle's centre is (100, 22.5).
    const at = { centre: [100, 22], inner: [100, 26], arcBelow: [100, 30], arcLeft: [92, 22], ring: [100, 34], ringTop: [100, 10], outside: [84, 22] };
    const seen = Object.fromEntries(
      (await pixels(page, 2, Object.values(at))).map((p, i) => [Object.keys(at)[i], p]),
    );
    const isWhite = ([r, g, b, a]) => a > 240 && r > 240 && g > 240 && b > 240;
    for (const name of ["centre", "inner"]) assert.ok(isWhite(seen[name]), `${name} should be white, is ${seen[name]}`);
    for (const name of ["arcBelow", "arcLeft", "ring", "ringTop"]) assert.ok(isFrame(seen[name]), `${name} should be blue, is ${seen[name]}`);
    assert.ok(isClear(seen.outside), `outside the disc should be clear, is ${seen.outside}`);

    // Pulled round to the right of the shape's centre (100, 90): a quarter turn about that centre.
    const o = await stageOrigin(page);
    await page.mouse.move(o.x + 100, o.y + 22);
    await page.mouse.down();
    await page.mouse.move(o.x + 190, o.y + 92, { steps: 8 });
    await page.mouse.up();
    await assertPainted(page, [[80, 90], [100, 50]], [[60, 90], [100, 70]], "turned a quarter");
    await page.click("#undoBtn");
    await assertPainted(page, [[60, 90], [100, 70]], [[80, 90]], "turn undone");
    assert.deepEqual(await problems(), []);
  });

  test("the context menu duplicates whole copies and deletes; a click picks the source again", async () => {
    const { page, problems } = await editor();
    // Dragged straight down: a triangle rotated to point down, its top edge at y 45.
    await choose(page, "triangle");
    await drag(page, { x: 60, y: 60 }, { x: 60, y: 90 });
    await choose(page, "select");
    await click(page, { x: 60, y: 85 });
    await click(page, { x: 60, y: 75 }, { button: "right" });
    assert.equal(await visible(page, "contextMenu"), true);
    await page.click("#duplicateSelected");
    assert.equal(await visible(page, "contextMenu"), false);
    // The copy keeps the rotation, 10 px down and right: its top edge runs at y 55.
    const source = [50, 45];
    const copy = [50, 55];
    await assertPainted(page, [source, copy], [], "source and copy");
    await page.click("#undoBtn");
    await assertPainted(page, [source], [copy], "duplicate undone");
    await page.click("#redoBtn");

    // Only the source's box holds (38, 50).
    await click(page, { x: 38, y: 50 });
    await click(page, { x: 38, y: 50 }, { button: "right" });
    await page.click("#deleteSelected");
    await assertPainted(page, [copy], [source], "source deleted, copy kept");
    assert.deepEqual(await problems(), []);
  });

  test("right-clicking near the window's corner opens the menu above and left of the pointer", async () => {
    const { page, problems } = await editor();
    await choose(page, "rectangle");
    await drag(page, { x: 20, y: 20 }, { x: 60, y: 50 });
    await choose(page, "select");
    await click(page, { x: 20, y: 35 });
    const menu = await page.evaluate(() => {
      const x = window.innerWidth - 2;
      const y = window.innerHeight - 2;
      const stage = document.querySelector("#stageHost .konvajs-content");
      stage.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: x, clientY: y }));
      const box = document.getElementById("contextMenu").getBoundingClientRect();
      return { shown: !document.getElementById("contextMenu").hidden, leftOf: box.right <= x, above: box.bottom <= y };
    });
    assert.deepEqual(menu, { shown: true, leftOf: true, above: true });
    assert.deepEqual(await problems(), []);
  });
});

describe("editor page", { concurrency: 4 }, () => {
  test("in the default 1200-px window the tool bar and panel are drawers, one open at a time", async () => {
    const prog = await shared.program({ context: { viewport: { width: 1200, height: 800 } } });
    await prog.context.addInitScript((uri) => (window.__SCREENSHOT_DATA__ = uri), dataUri(WIDTH, HEIGHT));
    const { page, problems } = await openPage(prog, PATH, { label: LABEL });
    await settled(page);
    const state = () =>
      page.evaluate(() => ({
        tools: document.querySelector(".toolbar").classList.contains("open"),
        panel: document.querySelector(".properties-panel").classList.contains("open"),
        overlay: document.getElementById("drawerOverlay").classList.contains("active"),
        // The icon each toggle shows, as drawn: bars, sliders, or the close sign of an open drawer.
        icons: ["leftMenuToggle", "rightMenuToggle"].map((id) => {
          const svg = document.querySelectorAll(`#${id} svg`);
          return svg.length === 1 ? svg[0].closest("[data-icon]").dataset.icon : `${svg.length} icons`;
        }),
      }));
    assert.deepEqual(await state(), { tools: false, panel: false, overlay: false, icons: ["bars", "sliders"] });
    await page.click("#leftMenuToggle");
    assert.deepEqual(await state(), { tools: true, panel: false, overlay: true, icons: ["times", "sliders"] });
    await page.click("#rightMenuToggle");
    assert.deepEqual(await state(), { tools: false, panel: true, overlay: true, icons: ["bars", "times"] });
    await page.keyboard.press("Escape");
    assert.deepEqual(await state(), { tools: false, panel: false, overlay: false, icons: ["bars", "sliders"] });
    await page.click("#leftMenuToggle");
    await page.mouse.click(1100, 400);
    assert.deepEqual(await state(), { tools: false, panel: false, overlay: false, icons: ["bars", "sliders"] });
    assert.deepEqual(await problems(), []);
  });

  test("every icon is drawn from the page's own bundle and leaves the buttons' names as they were", async () => {
    const { page, problems } = await editor();
    const icons = await page.evaluate(() =>
      [...document.querySelectorAll("[data-icon]")].map((host) => ({
        name: host.dataset.icon,
        drawn: host.querySelectorAll("svg > *").length > 0 && host.children.length === 1,
        size: Math.round(host.querySelector("svg")?.getBoundingClientRect().width ?? 0),
      })),
    );
    const undrawn = icons.filter((i) => !i.drawn).map((i) => i.name);
    assert.deepEqual(undrawn, [], "icons without a drawing");
    assert.ok(icons.length >= 30, `${icons.length} icons`);
    const tools = await page.evaluate(() =>
      [...document.querySelectorAll(".tool-btn")].map((b) => [b.dataset.tool, b.querySelector("[data-icon] svg") !== null, b.textContent.trim()]),
    );
    assert.deepEqual(tools.filter(([, icon]) => !icon), [], "tool buttons without an icon");
    assert.deepEqual(tools.map(([, , label]) => label), ["Select", "Pen", "Rectangle", "Circle", "Arrow", "Line", "Triangle", "Star", "Text", "Blur", "Emoji", "Counter", "Watermark", "Crop"]);
    assert.equal(await page.textContent("#copyToClipboardBtn"), "Copy to Clipboard");
    // The watermark's nine places show an arrow each (a dot for the centre) and are named by their titles.
    const places = await page.evaluate(() =>
      [...document.querySelectorAll(".position-btn")].map((b) => [b.dataset.position, b.querySelector("[data-icon] svg") ? b.querySelector("[data-icon]").dataset.icon : null, b.textContent.trim()]),
    );
    const ids = ["top-left", "top-center", "top-right", "middle-left", "center", "middle-right", "bottom-left", "bottom-center", "bottom-right"];
    assert.deepEqual(places, ids.map((id) => [id, id, ""]));
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".position-btn")].map((b) => b.title)),
      ["Top Left", "Top Center", "Top Right", "Middle Left", "Center", "Middle Right", "Bottom Left", "Bottom Center", "Bottom Right"]);
    assert.deepEqual(await problems(), []);
  });

  test("zoom scales the canvas host only; Ctrl+Z undoes on the canvas but not while typing in a field", async () => {
    const { page, problems } = await editor();
    for (const button of ["zoomOutBtn", "zoomInBtn"]) await page.click(`#${button}`);
    assert.equal(await page.textContent("#zoomLevel"), "99%");
    await page.click("#fitToScreenBtn");
    await page.click("#zoomInBtn");
    assert.equal(await page.textContent("#zoomLevel"), "110%");
    // Drawn at 110 %, the rectangle still lands in image pixels.
    await choose(page, "rectangle");
    await drag(page, { x: 22, y: 22 }, { x: 88, y: 66 });
    await assertPainted(page, [[20, 40], [80, 40]], [[50, 40]], "zoomed drawing");
    await choose(page, "text");
    await click(page, { x: 100, y: 100 });
    await page.waitForFunction(() => document.activeElement === document.getElementById("textContent"));
    await page.keyboard.type("abc");
    await page.keyboard.press("Control+z");
    assert.ok((await paintedIn(page, 1, [100, 100, 60, 30])) > 0, "the field's own undo leaves the new text on the canvas");
    // Leaving the field commits its change as a step: three undos reach back past the rectangle.
    await page.evaluate(() => document.activeElement.blur());
    for (let i = 0; i < 3; i++) await page.keyboard.press("Control+z");
    assert.equal(await paintedIn(page, 1, [0, 0, WIDTH, HEIGHT]), 0, "Ctrl+Z on the page undoes the canvas");
    await page.keyboard.press("Control+y");
    await assertPainted(page, [[20, 40]], [], "Ctrl+Y redoes");
    assert.deepEqual(await problems(), []);
  });
});

describe("editor text, counter and emoji", { concurrency: 4 }, () => {
  test("a text click makes one selected text ready to type over; emptied, it goes at the next click", async () => {
    const { page, problems } = await editor();
    await choose(page, "text");
    await click(page, { x: 20, y: 20 });
    await page.waitForFunction(() => document.activeElement === document.getElementById("textContent"));
    const editing = await page.evaluate(() => {
      const area = document.getElementById("textContent");
      return {
        focused: document.activeElement === area,
        value: area.value,
        selected: [area.selectionStart, area.selectionEnd],
        group: !document.getElementById("textProperties").hidden,
      };
    });
    assert.deepEqual(editing, { focused: true, value: "Text content", selected: [0, 12], group: true });
    assert.ok((await paintedIn(page, 1, [20, 20, 100, 30])) > 50, "the text is drawn");
    assert.ok((await paintedIn(page, 2, [0, 0, 200, 150])) > 0, "and framed as selected");

    await page.keyboard.type("Hi");
    const narrow = await paintedIn(page, 1, [60, 20, 100, 30]);
    assert.equal(narrow, 0, "typing replaced the wider text");
    await page.fill("#textContent", "");
    await click(page, { x: 20, y: 90 });
    assert.equal(await paintedIn(page, 1, [15, 15, 120, 40]), 0, "the emptied text is gone");
    assert.ok((await paintedIn(page, 1, [20, 90, 100, 30])) > 50, "a new text stands at the second click");
    assert.deepEqual(await problems(), []);
  });

  test("Bold restyles the selected text as one step; with nothing selected it does nothing", async () => {
    const { page, problems } = await editor();
    await choose(page, "text");
    await click(page, { x: 10, y: 20 });
    const plain = await paintedIn(page, 1, [0, 0, 200, 80]);
    await page.click("#boldBtn");
    assert.equal(await page.evaluate(() => document.getElementById("boldBtn").classList.contains("active")), true);
    const bold = await paintedIn(page, 1, [0, 0, 200, 80]);
    assert.ok(bold > plain, `bold ${bold} > plain ${plain}`);
    await page.click("#undoBtn");
    assert.equal(await paintedIn(page, 1, [0, 0, 200, 80]), plain);
    await choose(page, "select");
    await choose(page, "text");
    await page.click("#italicBtn");
    assert.equal(await page.evaluate(() => document.getElementById("italicBtn").classList.contains("active")), false);
    assert.deepEqual(await problems(), []);
  });

  test("counters count on after an undo, and the alphabetic type starts at A", async () => {
    const { page, problems } = await editor();
    const nextLabel = () =>
      page.evaluate(() => /%3E([0-9A-Z]+)%3C%2Ftext/.exec(document.getElementById("stageHost").style.cursor)?.[1] ?? null);
    await choose(page, "counter");
    for (const x of [30, 80, 130]) await click(page, { x, y: 40 });
    assert.equal(await nextLabel(), "4");
    for (const x of [30, 80, 130]) assert.ok((await paintedIn(page, 1, [x - 5, 35, 10, 10])) > 0, `badge at ${x}`);
    await page.click("#undoBtn");
    assert.equal(await paintedIn(page, 1, [125, 35, 10, 10]), 0, "the third badge is undone");
    await click(page, { x: 130, y: 100 });
    assert.equal(await nextLabel(), "4", "the badge placed after the undo was 3 again");
    await page.check('input[name="counterType"][value="alphabetic"]');
    assert.equal(await nextLabel(), "A");
    await click(page, { x: 30, y: 100 });
    assert.equal(await nextLabel(), "B");
    assert.deepEqual(await problems(), []);
  });

  test("the emoji tool shows its grid until an emoji is chosen, then stamps it where clicked", async () => {
    const { page, problems } = await editor();
    await choose(page, "emoji");
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#emojiGrid .emoji-item")].length), 30);
    await click(page, { x: 100, y: 100 });
    assert.equal(await paintedIn(page, 1, [0, 0, WIDTH, HEIGHT]), 0, "nothing placed before a choice");
    assert.equal(await undoEnabled(page), false);
    await page.click('.emoji-category[data-category="food"]');
    await page.click('#emojiGrid .emoji-item[title="Click to select 🍎"]');
    assert.equal(await page.evaluate(() => document.querySelector("#emojiGrid .selected")?.textContent), "🍎");
    await click(page, { x: 100, y: 100 });
    // Size 35 at (100, 100): the glyph's box starts at (88.5, 88.5).
    assert.ok((await paintedIn(page, 1, [88, 88, 40, 40])) > 100);
    assert.equal(await paintedIn(page, 1, [0, 0, 85, 85]), 0);
    await page.click("#undoBtn");
    assert.equal(await paintedIn(page, 1, [0, 0, WIDTH, HEIGHT]), 0);
    assert.deepEqual(await problems(), []);
  });
});

describe("editor blur", () => {
  // Black left of x 100, white from it on.
  const EDGE = dataUri(WIDTH, HEIGHT, (x) => (x < 100 ? [0, 0, 0] : [255, 255, 255]));
  const grey = ([r, g, b, a]) => (a === 255 && r === g && g === b ? r : -1);

  test("a dragged region is covered by blurred screenshot pixels, re-blurred where it is moved", async () => {
    const { page, problems } = await editor({ picture: EDGE });
    await choose(page, "blur");
    // Too small on one side: nothing, and no step.
    await drag(page, { x: 10, y: 10 }, { x: 20, y: 60 });
    assert.equal(await undoEnabled(page), false);
    await choose(page, "rectangle");
    await drag(page, { x: 95, y: 40 }, { x: 105, y: 50 });
    await choose(page, "blur");
    await drag(page, { x: 70, y: 30 }, { x: 130, y: 90 });
    await page.waitForFunction(() => document.getElementById("undoBtn").disabled === false);
    await page.waitForFunction(() => {
      const ctx = document.querySelectorAll("#stageHost canvas")[1].getContext("2d");
      return ctx.getImageData(72, 60, 1, 1).data[3] === 255;
    });
    const [left, middle, right, rectangle, outside] = (await pixels(page, 1, [[72, 60], [100, 60], [128, 60], [100, 45], [60, 60]]));
    assert.ok(grey(left) >= 0 && grey(left) < 60, `left ${left}`);
    assert.ok(grey(middle) > 100 && grey(middle) < 160, `middle ${middle}`);
    assert.ok(grey(right) > 195, `right ${right}`);
    assert.ok(grey(rectangle) >= 0, `the rectangle drawn before lies under the blur: ${rectangle}`);
    assert.equal(outside[3], 0);

    // Moved wholly onto the black half, it shows blurred black.
    await choose(page, "select");
    await drag(page, { x: 100, y: 60 }, { x: 40, y: 60 }, { steps: 4 });
    await page.waitForFunction(() => {
      const ctx = document.querySelectorAll("#stageHost canvas")[1].getContext("2d");
      return ctx.getImageData(66, 60, 1, 1).data[0] < 5;
    });
    await page.click("#undoBtn");
    assert.ok(grey((await pixels(page, 1, [[100, 60]]))[0]) > 100, "undo puts it back with its earlier pixels");
    assert.deepEqual(await problems(), []);
  });
});

describe("editor crop", { concurrency: 4 }, () => {
  const text = (page, id) => page.textContent(`#${id}`);
  const cropSize = async (page) => `${await text(page, "cropWidth")} × ${await text(page, "cropHeight")}`;
  const toolsUsable = (page) =>
    page.evaluate(() => [...document.querySelectorAll(".tool-btn")].filter((b) => !b.disabled).map((b) => b.dataset.tool));
  const allUsable = (page) => page.evaluate(() => [...document.querySelectorAll(".tool-btn")].every((b) => !b.disabled));

  test("16:9 then Apply cuts picture, stage and elements; undo brings them all back", async () => {
    const { page, problems } = await editor();
    await choose(page, "line");
    await drag(page, { x: 20, y: 5 }, { x: 120, y: 5 });
    await drag(page, { x: 20, y: 10 }, { x: 20, y: 60 });
    await choose(page, "crop");
    assert.equal(await visible(page, "cropControls"), true);
    assert.equal(await cropSize(page), "200 × 150");
    assert.deepEqual(await toolsUsable(page), ["crop"]);
    await page.click('.aspect-btn[data-ratio="16:9"]');
    assert.equal(await page.isChecked("#lockAspectRatio"), true);
    // 200 / 1.777 = 112.55, centred: the area starts at y 18.7.
    assert.equal(await cropSize(page), "200 × 113");
    await page.click("#applyCropBtn");
    assert.equal(await text(page, "canvasSize"), "200 × 113");
    assert.equal(await visible(page, "cropControls"), false);
    assert.equal(await allUsable(page), true);
    // The line above the area is gone; the one crossing its edge stays, shifted up.
    await assertPainted(page, [[20, 30]], [[70, 0]], "cropped");
    assert.deepEqual(await pixels(page, 0, [[199, 112]]), [[128, 128, 128, 255]]);

    await page.click("#undoBtn");
    assert.equal(await text(page, "canvasSize"), "200 × 150");
    await page.click("#undoBtn");
    await assertPainted(page, [[70, 5], [20, 48]], [], "both lines back");
    assert.deepEqual(await problems(), []);
  });

  test("Escape ends a crop unchanged; a handle stops at 50 px", async () => {
    const { page, problems } = await editor();
    await choose(page, "crop");
    const o = await stageOrigin(page);
    // The right edge's handle sits on the stage's right edge, halfway down.
    await page.mouse.move(o.x + WIDTH - 3, o.y + HEIGHT / 2);
    await page.mouse.down();
    await page.mouse.move(o.x + 30, o.y + HEIGHT / 2, { steps: 40 });
    await page.mouse.up();
    const width = Number(await text(page, "cropWidth"));
    assert.ok(width >= 50 && width < 56, `width ${width}`);
    await page.keyboard.press("Escape");
    assert.equal(await visible(page, "cropControls"), false);
    assert.equal(await text(page, "canvasSize"), "200 × 150");
    assert.equal(await allUsable(page), true);
    assert.equal(await undoEnabled(page), false);
    assert.deepEqual(await problems(), []);
  });

  test("an export while cropping shows the picture without the dimming", async () => {
    const { page, problems } = await editor();
    await choose(page, "crop");
    await page.click('.aspect-btn[data-ratio="1:1"]');
    await page.click("#copyToClipboardBtn");
    await page.waitForFunction(() => window.__FAKE_BRIDGE__.state.calls.some((c) => c.cmd === "copy_image_to_clipboard"));
    const [{ imageBase64 }] = await callsOf(page, "copy_image_to_clipboard");
    const picture = await decodePicture(page, imageBase64, "image/png", [[5, 5], [100, 75]]);
    assert.deepEqual(picture.at, [[128, 128, 128, 255], [128, 128, 128, 255]]);
    assert.equal(await visible(page, "cropControls"), true, "still cropping");
    assert.deepEqual(await problems(), []);
  });
});

describe("editor exports", { concurrency: 4 }, () => {
  const GREEN = dataUri(10, 10, [0, 200, 0]);

  test("Copy to Clipboard sends a PNG without selection frames, with the enabled local watermarks on top", async () => {
    const { page, problems } = await editor({
      replies: {
        get_all_watermarks_locally: {
          json: [
            { id: "w1", user_id: "u", name: "on", position: "bottom-right", size: 1, opacity: 1, enabled: true, image_url: "", image_data: GREEN },
            { id: "w2", user_id: "u", name: "off", position: "top-left", size: 1, opacity: 1, enabled: false, image_url: "", image_data: GREEN },
            { id: "w3", user_id: "u", name: "no data", position: "top-right", size: 1, opacity: 1, enabled: true, image_url: "https://x/y.png" },
          ],
        },
      },
    });
    await choose(page, "rectangle");
    await drag(page, { x: 150, y: 100 }, { x: 199, y: 149 });
    await choose(page, "select");
    await click(page, { x: 150, y: 120 });
    await page.click("#copyToClipboardBtn");
    await page.waitForFunction(() => window.__FAKE_BRIDGE__.state.calls.some((c) => c.cmd === "copy_image_to_clipboard"));
    const [{ imageBase64 }] = await callsOf(page, "copy_image_to_clipboard");
    assert.ok(!imageBase64.startsWith("data:"));
    // Base 30 px on a 150-px side: the logo covers (170..200, 120..150) above the rectangle.
    // Column 142 is where the selection frame ran; the corners are where the skipped records would go.
    const frameColumn = Array.from({ length: 40 }, (_, i) => [142, 100 + i]);
    const picture = await decodePicture(page, imageBase64, "image/png", [[185, 135], [150, 110], [5, 5], [195, 5], ...frameColumn]);
    assert.deepEqual(picture.size, [WIDTH, HEIGHT]);
    const [logo, edge, ...untouched] = picture.at;
    assert.deepEqual(logo, [0, 200, 0, 255]);
    assert.ok(isRed(edge), `rectangle ${edge}`);
    assert.deepEqual(untouched, untouched.map(() => [128, 128, 128, 255]));
    await page.waitForFunction(() => [...document.querySelectorAll(".toast")].some((t) => t.textContent === "✓ Copied to clipboard!"));
    assert.deepEqual(await exportsTracked(page), [{ target: "clipboard", outcome: "success" }]);
    assert.equal(await page.evaluate(() => window.__editorExported), true);
    // The temporary watermark is gone from the canvas again, and nothing is selected.
    assert.deepEqual(await pixels(page, 1, [[185, 135]]), [[0, 0, 0, 0]]);
    assert.equal(await visible(page, "shapeProperties"), false);
    assert.deepEqual(await problems(), []);
  });

  const SAVES = [
    { name: "a PNG save shows the saved path", jpg: false, reply: { json: "Screenshot saved to: /home/u/Pictures/shot.png" }, toast: "✓ Saved to /home/u/Pictures/shot.png", outcome: "success" },
    { name: "a JPG save at quality 50 sends JPEG bytes", jpg: true, reply: { json: "Screenshot saved to: /tmp/a.jpg" }, toast: "✓ Saved to /tmp/a.jpg", outcome: "success" },
    { name: "a cancelled dialog is quiet and counts as success", jpg: false, reply: { fail: "Save cancelled by user" }, toast: null, outcome: "success" },
    { name: "a failed save says so", jpg: false, reply: { fail: "disk full" }, toast: "Failed to save file", outcome: "failure" },
  ];
  for (const s of SAVES) {
    test(`Save to File: ${s.name}`, async () => {
      const { page, problems } = await editor({ replies: { save_screenshot_with_dialog: s.reply } });
      if (s.jpg) {
        await page.check('input[name="exportFormat"][value="jpg"]');
        assert.equal(await visible(page, "qualityGroup"), true);
        await page.locator("#jpgQuality").fill("50");
        assert.equal(await page.textContent("#qualityValue"), "50%");
        await page.evaluate(() => document.activeElement.blur());
      }
      // Ctrl+S saves like the button.
      await page.keyboard.press("Control+s");
      await page.waitForFunction(() => window.__FAKE_BRIDGE__.state.emitted.some((e) => e.payload?.name === "desktop_editor_export"));
      const [args] = await callsOf(page, "save_screenshot_with_dialog");
      assert.equal(args.format, s.jpg ? "jpg" : "png");
      assert.equal(args.base64Data.slice(0, 4), s.jpg ? "/9j/" : "iVBO");
      const [tracked] = await exportsTracked(page);
      assert.equal(tracked.outcome, s.outcome);
      assert.equal(tracked.target, "file");
      assert.deepEqual(await toasts(page), s.toast ? [s.toast] : []);
      assert.deepEqual((await problems()).filter((p) => !p.startsWith("console error: Save to file failed:")), []);
    });
  }

  test("a second export while one runs is ignored", async () => {
    const { page, problems } = await editor({ replies: { copy_image_to_clipboard: { hold: true } } });
    await page.click("#copyToClipboardBtn");
    await page.waitForFunction(() => window.__FAKE_BRIDGE__.heldCount("copy_image_to_clipboard") === 1);
    assert.equal(await page.evaluate(() => document.getElementById("copyToClipboardBtn").disabled), true);
    await page.evaluate(() => document.getElementById("saveToFileBtn").click());
    await page.evaluate(() => window.__FAKE_BRIDGE__.release("copy_image_to_clipboard", { json: null }));
    await page.waitForFunction(() => !document.getElementById("copyToClipboardBtn").disabled);
    assert.deepEqual(await callsOf(page, "save_screenshot_with_dialog"), []);
    assert.deepEqual(await problems(), []);
  });
});

describe("editor uploads and text extraction against the stand-in", () => {
  let service;
  let token;
  before(async () => {
    service = await startStandIn();
    const r = await fetch(`${service.origin}/api/v1/auth/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email: service.demo.email, password: service.demo.password, device_id: "test", device_name: "test" }),
    });
    token = (await r.json()).access_token;
  });
  after(() => service?.stop());

  const json = (body) => ({ method: "PUT", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  async function fresh() {
    await service.control("/_test/journal", { method: "DELETE" });
    await service.control("/_test/faults", { method: "DELETE" });
    await service.control("/_test/storage", json({ configured: true }));
  }
  const waitTracked = (page) =>
    page.waitForFunction(() => window.__FAKE_BRIDGE__.state.emitted.some((e) => e.payload?.name === "desktop_editor_export"));
  // Refusals the service answered on purpose, and the page's own failure log.
  const expected = (p) => /^(HTTP 401|console error: (Upload to cloud failed|Text extraction failed|Failed to load resource)|request failed: .*ERR_CONNECTION_REFUSED)/.test(p);

  test("Upload to Cloud copies the share link; Excel copies an image formula of the stored picture", async () => {
    await fresh();
    const { page, problems } = await editor({ service: service.origin, token });
    await page.click("#uploadToCloudBtn");
    await waitTracked(page);
    await page.click("#copyAsExcelBtn");
    await page.waitForFunction(() => window.__FAKE_BRIDGE__.state.calls.filter((c) => c.cmd === "copy_text_to_clipboard").length === 2);
    const [link, formula] = (await callsOf(page, "copy_text_to_clipboard")).map((a) => a.text);
    assert.match(link, /\/s\/[0-9a-f]{24}$/);
    const address = /^=IMAGE\("(.*)"\)$/.exec(formula)?.[1];
    assert.ok(address, formula);
    assert.equal((await fetch(address)).headers.get("content-type"), "image/png");
    await page.waitForFunction(() => window.__FAKE_BRIDGE__.state.emitted.filter((e) => e.payload?.name === "desktop_editor_export").length === 2);
    assert.deepEqual(await exportsTracked(page), [{ target: "cloud", outcome: "success" }, { target: "excel", outcome: "success" }]);
    const { requests } = await service.control("/_test/journal");
    const auth = requests.filter((r) => r.path.startsWith("/api/v1/upload")).map((r) => Object.entries(r.headers).find(([k]) => k.toLowerCase() === "authorization")?.[1]);
    assert.deepEqual(auth, Array(4).fill(`Bearer ${token}`));
    assert.deepEqual(await problems(), []);
  });

  test("an expired token is renewed once through the program and the upload repeated", async () => {
    await fresh();
    const { page, problems } = await editor({ service: service.origin, token: "expired", replies: { get_valid_access_token: { json: token } } });
    await page.click("#uploadToCloudBtn");
    await waitTracked(page);
    assert.deepEqual(await exportsTracked(page), [{ target: "cloud", outcome: "success" }]);
    assert.equal((await callsOf(page, "get_valid_access_token")).length, 1);
    assert.equal((await callsOf(page, "copy_text_to_clipboard")).length, 1);
    assert.deepEqual((await problems()).filter((p) => !expected(p)), []);
  });

  const FAILURES = [
    {
      name: "storage off",
      setup: () => service.control("/_test/storage", json({ configured: false })),
      toast: "Cloud upload not configured. Check server settings.",
      message: /^R2 \/ cloud storage is not configured/,
    },
    {
      name: "no server",
      origin: "http://127.0.0.1:9",
      toast: "Network error. Please check your connection.",
      message: /^Network error: Could not connect to upload server/,
    },
  ];
  for (const f of FAILURES) {
    test(`Upload to Cloud with ${f.name}`, async () => {
      await fresh();
      await f.setup?.();
      const { page, problems } = await editor({ service: f.origin ?? service.origin, token });
      await page.click("#uploadToCloudBtn");
      await waitTracked(page);
      const [tracked] = await exportsTracked(page);
      assert.equal(tracked.outcome, "failure");
      assert.match(tracked.error_message, f.message);
      assert.ok((await toasts(page)).includes(f.toast), String(await toasts(page)));
      assert.deepEqual(await callsOf(page, "copy_text_to_clipboard"), []);
      assert.deepEqual((await problems()).filter((p) => !expected(p) && !p.includes("127.0.0.1:9")), []);
    });
  }

  test("Excel with a reply holding only secure_url copies the formula of that address, quotes doubled", async () => {
    await fresh();
    const { page, prog, problems } = await editor({ service: service.origin, token });
    await prog.context.route(`${service.origin}/api/v1/upload/screenshot`, (route) =>
      route.fulfill({ json: { secure_url: 'https://cdn.example/a".png' }, headers: { "Access-Control-Allow-Origin": "*" } }),
    );
    await page.click("#copyAsExcelBtn");
    await waitTracked(page);
    assert.deepEqual((await callsOf(page, "copy_text_to_clipboard")).map((a) => a.text), ['=IMAGE("https://cdn.example/a"".png")']);
    assert.deepEqual(await problems(), []);
  });

  test("extracted Markdown is shown rendered, hostile markup only as text", async () => {
    await fresh();
    const { page, prog, problems } = await editor({ service: service.origin, token });
    const markdown = "# Title\n\nline one\nline two\n\n<script>window.__ran = 1</script>\n<img src=x onerror=\"window.__ran = 2\">\n\n[bad](javascript:alert(1)) [good](https://ok.example)";
    await prog.context.route(`${service.origin}/api/v1/text/extract`, (route) =>
      route.fulfill({ json: { formatted_text: markdown }, headers: { "Access-Control-Allow-Origin": "*" } }),
    );
    await page.click("#extractTextBtn");
    await waitTracked(page);
    const dialog = await page.evaluate(() => {
      const preview = document.getElementById("aiFormattedPreview");
      return {
        open: !document.getElementById("aiTextModal").hidden,
        overlay: !document.getElementById("aiProcessingOverlay").hidden,
        raw: document.getElementById("aiFormattedText").value,
        heading: preview.querySelector("h1")?.textContent,
        paragraph: preview.querySelector("p")?.innerHTML,
        hostile: preview.querySelectorAll("script, img, [onerror]").length,
        links: [...preview.querySelectorAll("a")].map((a) => a.getAttribute("href")),
        ran: window.__ran ?? null,
      };
    });
    assert.deepEqual(dialog, {
      open: true,
      overlay: false,
      raw: markdown,
      heading: "Title",
      paragraph: "line one\nline two",
      hostile: 0,
      links: [null, "https://ok.example"],
      ran: null,
    });
    await page.keyboard.press("Escape");
    assert.equal(await visible(page, "aiTextModal"), false);
    const parsedHandlerRefusal = (p) => /^(CSP violation: script-src-attr blocked inline|console error: Executing inline event handler)/.test(p);
    assert.deepEqual((await problems()).filter((p) => !parsedHandlerRefusal(p)), []);
  });
});

// The program's local watermark store as a test double: each write takes a moment, and a write that
// arrives while another runs fails, as two rewrites of the whole file would lose entries.
function localStore({ download = true } = {}) {
  const records = new Map();
  const log = [];
  let busy = false;
  const native = async (cmd, args) => {
    if (cmd === "get_all_watermarks_locally") return { json: [...records.values()] };
    if (!["save_watermark_locally", "cache_watermark_locally", "delete_watermark_locally"].includes(cmd)) return undefined;
    if (busy) {
      log.push(`overlapping ${cmd}`);
      return { fail: "the local store is being written" };
    }
    busy = true;
    await new Promise((r) => setTimeout(r, 30));
    busy = false;
    const id = args.watermarkId ?? args.watermarkData.id;
    log.push(`${cmd} ${id}`);
    if (cmd === "delete_watermark_locally") records.delete(id);
    else if (cmd === "save_watermark_locally") records.set(id, args.watermarkData);
    else if (!download) return { fail: "Could not download the watermark image" };
    else records.set(id, { ...args.watermarkData, image_data: dataUri(4, 4, [0, 0, 255]) });
    return { json: null };
  };
  return { native, records, log };
}

describe("editor watermarks against the stand-in", () => {
  let service;
  let token;
  before(async () => {
    service = await startStandIn();
    const r = await fetch(`${service.origin}/api/v1/auth/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email: service.demo.email, password: service.demo.password, device_id: "test", device_name: "test" }),
    });
    token = (await r.json()).access_token;
  });
  after(() => service?.stop());

  const auth = () => ({ Authorization: `Bearer ${token}` });
  async function clearSaved() {
    const { watermarks } = await (await fetch(`${service.origin}/api/v1/watermark/list`, { headers: auth() })).json();
    for (const w of watermarks) await fetch(`${service.origin}/api/v1/watermark/delete/${w.id}`, { method: "DELETE", headers: auth() });
  }
  async function addSaved(name, enabled) {
    const form = new FormData();
    form.append("name", name);
    form.append("enabled", String(enabled));
    form.append("position", "top-left");
    form.append("file", new Blob([Buffer.from(png(8, 8, [0, 255, 0]), "base64")], { type: "image/png" }), "logo.png");
    const reply = await (await fetch(`${service.origin}/api/v1/watermark/add`, { method: "POST", headers: auth(), body: form })).json();
    return reply.watermark.id;
  }
  const cards = (page) =>
    page.evaluate(() =>
      [...document.querySelectorAll("#watermarksList .watermark-card")].map((c) => `${c.querySelector(".card-name").textContent}: ${c.querySelector(".card-status").textContent}`),
    );
  const waitToast = (page, text) => page.waitForFunction((t) => [...document.querySelectorAll(".toast")].some((e) => e.textContent === t), text);

  test("an uploaded logo sits bottom-right; saved enabled, it goes to the local store with its image at once", async () => {
    await clearSaved();
    const store = localStore();
    const { page, problems } = await editor({ service: service.origin, token, native: store.native });
    await choose(page, "watermark");
    assert.equal(await visible(page, "watermarkProperties"), true);
    await page.setInputFiles("#watermarkFileInput", { name: "logo.png", mimeType: "image/png", buffer: Buffer.from(png(20, 20, [0, 0, 255]), "base64") });
    await waitToast(page, "✓ Watermark added!");
    assert.equal(await page.inputValue("#watermarkName"), "Watermark 1");
    // Base 30 px on a 150-px side: the square logo covers (170..200, 120..150).
    assert.deepEqual((await pixels(page, 1, [[185, 135]]))[0].slice(0, 3), [0, 0, 255]);
    assert.equal((await pixels(page, 1, [[160, 135]]))[0][3], 0);

    await page.check("#saveWatermarkToggle");
    await page.click("#saveWatermarkChangesBtn");
    await waitToast(page, '✓ Watermark "Watermark 1" saved successfully!');
    await page.click("#savedWatermarksHeader");
    await page.waitForFunction(() => document.querySelectorAll("#watermarksList .watermark-card").length === 1);
    assert.deepEqual(await cards(page), ["Watermark 1: Active for all screenshots"]);
    const [saved] = [...store.records.values()];
    assert.equal(saved.user_id, "user-42");
    assert.match(saved.image_data, /^data:image\/png;base64,/);
    assert.ok(store.log.every((l) => !l.startsWith("cache_") && !l.startsWith("overlapping")), store.log.join(", "));

    // Exported, the logo on the canvas is not added a second time from the local store.
    await page.click("#copyToClipboardBtn");
    await page.waitForFunction(() => window.__FAKE_BRIDGE__.state.calls.some((c) => c.cmd === "copy_image_to_clipboard"));
    const [{ imageBase64 }] = await callsOf(page, "copy_image_to_clipboard");
    // Blue at half opacity over grey once is (64, 64, 191); twice it would be (32, 32, 223).
    const [[r, g, b]] = (await decodePicture(page, imageBase64, "image/png", [[185, 135]])).at;
    assert.ok(Math.abs(r - 64) <= 2 && Math.abs(g - 64) <= 2 && Math.abs(b - 191) <= 2, `${[r, g, b]}`);

    // The arrow buttons are found by their names and move the logo: top left covers (0..30, 0..30).
    await page.getByRole("button", { name: "Top Left", exact: true }).click();
    await page.waitForFunction(() => {
      const data = document.querySelectorAll("#stageHost canvas")[1].getContext("2d").getImageData(15, 15, 1, 1).data;
      return data[2] > 200 && data[3] > 100;
    });
    assert.equal((await pixels(page, 1, [[185, 135]]))[0][3], 0);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".position-btn.active")].map((b) => b.dataset.position)), ["top-left"]);
    assert.deepEqual(await problems(), []);
  });

  test("a list load writes the enabled watermarks one at a time and removes the disabled one", async () => {
    await clearSaved();
    for (const name of ["one", "two", "three"]) await addSaved(name, true);
    const off = await addSaved("off", false);
    const store = localStore();
    store.records.set(off, { id: off, enabled: true, image_data: "data:image/png;base64,AA" });
    const { page, problems } = await editor({ service: service.origin, token, native: store.native });
    await choose(page, "watermark");
    await page.waitForFunction(() => document.getElementById("watermarkCount").textContent === "4 watermarks saved");
    while (store.log.length < 4) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(store.log.map((l) => l.split(" ")[0]), ["cache_watermark_locally", "cache_watermark_locally", "cache_watermark_locally", "delete_watermark_locally"]);
    assert.deepEqual([...store.records.values()].map((r) => r.name).sort(), ["one", "three", "two"]);
    await page.click("#savedWatermarksHeader");
    assert.deepEqual(await cards(page), ["one: Active for all screenshots", "two: Active for all screenshots", "three: Active for all screenshots", "off: Not active"]);
    assert.deepEqual(await problems(), []);
  });

  test("Enable with an image that cannot be downloaded shows the download error and keeps the card Not active", async () => {
    await clearSaved();
    await addSaved("logo", false);
    const store = localStore({ download: false });
    const { page, problems } = await editor({ service: service.origin, token, native: store.native });
    await choose(page, "watermark");
    await page.waitForFunction(() => document.getElementById("watermarkCount").textContent === "1 watermarks saved");
    await page.click("#savedWatermarksHeader");
    await page.click(".watermark-card .card-header");
    await page.click('.watermark-card [data-action="toggle"]');
    await waitToast(page, "Could not download the watermark image. Check your connection and try again.");
    assert.deepEqual(await cards(page), ["logo: Not active"]);
    assert.equal(store.records.size, 0);
    assert.deepEqual(await problems(), []);
  });

  test("Delete asks first, then removes the watermark from the service and the local store", async () => {
    await clearSaved();
    const id = await addSaved("doomed", true);
    const store = localStore();
    const { page, problems } = await editor({ service: service.origin, token, native: store.native });
    await choose(page, "watermark");
    await page.waitForFunction(() => document.getElementById("watermarkCount").textContent === "1 watermarks saved");
    await page.click("#savedWatermarksHeader");
    await page.click(".watermark-card .card-header");
    await page.click('.watermark-card [data-action="delete"]');
    assert.equal(await page.textContent(".confirm-dialog p"), 'Are you sure you want to delete "doomed"? This action cannot be undone.');
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".confirm-dialog").count(), 0);
    await page.click('.watermark-card [data-action="delete"]');
    await page.click('.confirm-dialog [data-answer="yes"]');
    await waitToast(page, "✓ Watermark deleted successfully");
    await page.waitForFunction(() => document.getElementById("watermarkCount").textContent === "0 watermarks saved");
    assert.ok(store.log.includes(`delete_watermark_locally ${id}`), store.log.join(", "));
    assert.equal(store.records.has(id), false);
    assert.equal(await page.textContent("#watermarksList .empty-list p"), "No saved watermarks yet");
    assert.deepEqual(await problems(), []);
  });
});
