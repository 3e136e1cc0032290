// The editor page's intake of its screenshot in Chromium: the program's hand-over scripts as the
// native side sends them, a global set before load, a global found by polling, a remote address
// fetched through the program, and the give-up after 5 s.
import assert from "node:assert/strict";
import { deflateSync, crc32 } from "node:zlib";
import { describe, test } from "node:test";
import { openPage, sharedBrowser } from "./harness.mjs";

const PATH = "/screenshot-editor/dist/index.html";
const LABEL = "editor";

// A tiny opaque RGB PNG of w × h, so the page's image has a size to check.
function png(width, height) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.alloc((width * 3 + 1) * height, 0x80);
  for (let y = 0; y < height; y++) rows[y * (width * 3 + 1)] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]).toString("base64");
}

const dataUri = (w, h) => `data:image/png;base64,${png(w, h)}`;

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

const shared = sharedBrowser();

const program = () => shared.program();

// What the page shows: its state, its status text, the image's natural size, a placeholder.
function shown(page) {
  return page.evaluate(() => {
    const image = document.getElementById("editor-image");
    return {
      state: document.getElementById("root").getAttribute("data-state"),
      status: document.querySelector(".editor-status")?.textContent ?? null,
      image: image ? [image.naturalWidth, image.naturalHeight, image.src.slice(0, 22)] : null,
      placeholder: document.getElementById("editor-placeholder") !== null,
    };
  });
}

const settled = (page) =>
  page.waitForFunction(() => document.getElementById("root").hasAttribute("data-state"), null, { timeout: 15000 });

describe("editor screenshot intake", { concurrency: 4 }, () => {
  test("the program's hand-over scripts put the image on the page, and a second hand-over changes nothing", async () => {
    const { page, problems } = await openPage(await program(), PATH, { label: LABEL });
    const events = await page.evaluateHandle(() => {
      const seen = [];
      window.addEventListener("screenshot-data-ready", (e) => seen.push(e.detail));
      return seen;
    });
    for (const script of handOverScripts(dataUri(7, 5), "o'brien\\\n")) await page.evaluate(script);
    await settled(page);
    assert.deepEqual(await shown(page), {
      state: "image",
      status: null,
      image: [7, 5, "data:image/png;base64,"],
      placeholder: false,
    });
    assert.equal(await page.evaluate(() => window.user_id), "o'brien\\\n");
    assert.equal(await page.evaluate(() => window.__ACCESS_TOKEN__), "tok-1");
    const first = await events.jsonValue();
    assert.deepEqual(first, [{ dataLength: dataUri(7, 5).length }]);

    for (const script of handOverScripts(dataUri(3, 9), "user-2")) await page.evaluate(script);
    await page.waitForFunction((seen) => seen.length === 2, events);
    assert.deepEqual((await shown(page)).image, [7, 5, "data:image/png;base64,"], "the page keeps its first image");
    assert.deepEqual(await problems(), []);
  });

  test("a global already set when the page loads is taken at once", async () => {
    const prog = await program();
    await prog.context.addInitScript((uri) => (window.__SCREENSHOT_DATA__ = uri), dataUri(4, 4));
    const { page, problems } = await openPage(prog, PATH, { label: LABEL });
    await settled(page);
    assert.deepEqual((await shown(page)).image, [4, 4, "data:image/png;base64,"]);
    assert.deepEqual(await problems(), []);
  });

  test("a global set without the event is found by the poll", async () => {
    const { page, problems } = await openPage(await program(), PATH, { label: LABEL });
    assert.equal(await page.evaluate(() => document.getElementById("root").hasAttribute("data-state")), false);
    await page.evaluate((uri) => (window.__SCREENSHOT_DATA__ = uri), dataUri(2, 6));
    await settled(page);
    assert.deepEqual((await shown(page)).image, [2, 6, "data:image/png;base64,"]);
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
    assert.deepEqual((await shown(page)).image, [5, 3, "data:image/png;base64,"]);
    const calls = await page.evaluate(() =>
      window.__FAKE_BRIDGE__.state.calls.filter((c) => c.cmd === "fetch_remote_image_data_uri"),
    );
    assert.deepEqual(calls, [{ cmd: "fetch_remote_image_data_uri", args: { url: "https://storage.example/shot.png" } }]);
    assert.deepEqual(await problems(), []);
  });

  test("with no data for 5 s the page gives up, shows its placeholder and ignores a late hand-over", async () => {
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
      image: null,
      placeholder: true,
    });
    for (const script of handOverScripts(dataUri(7, 5), "user-1")) await page.evaluate(script);
    await page.clock.runFor(600);
    assert.equal(await page.evaluate(() => window.__SCREENSHOT_DATA__?.length), dataUri(7, 5).length);
    assert.equal((await shown(page)).state, "timeout");
    assert.equal((await shown(page)).image, null);
    assert.deepEqual(await problems(), []);
  });
});
