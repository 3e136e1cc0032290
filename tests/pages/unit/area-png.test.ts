import { deflateRawSync, inflateRawSync, inflateSync } from "node:zlib";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  adler32,
  adler32Combine,
  bandStarts,
  base64Bytes,
  bytesToBase64,
  captureBand,
  crc32,
  decodePngBand,
  encodePng,
  encodePngBand,
  encodePngBanded,
  pngHead,
  pngTail,
  readBandedPng,
  readBandedPngBase64,
} from "@vexamora/page-kit/png";

interface Chunk {
  type: string;
  data: Buffer;
  crcOk: boolean;
}

// Reads a PNG as a decoder must: signature, chunks with their CRCs, one zlib stream, and every
// filter type undone (a reader that only knew Sub would hide a wrong filter byte).
function readPng(bytes: Uint8Array): { width: number; height: number; colorType: number; rgba: Uint8Array; chunks: Chunk[] } {
  const buf = Buffer.from(bytes);
  expect([...buf.subarray(0, 8)]).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const chunks: Chunk[] = [];
  for (let at = 8; at < buf.length; ) {
    const length = buf.readUInt32BE(at);
    const type = buf.toString("latin1", at + 4, at + 8);
    const data = buf.subarray(at + 8, at + 8 + length);
    const crcOk = buf.readUInt32BE(at + 8 + length) === crc32(bytes, at + 4, at + 8 + length);
    chunks.push({ type, data, crcOk });
    at += 12 + length;
  }
  const ihdr = chunks[0].data;
  const width = ihdr.readUInt32BE(0);
  const height = ihdr.readUInt32BE(4);
  const colorType = ihdr[9];
  expect(ihdr[8]).toBe(8);
  const channels = colorType === 6 ? 4 : 3;
  const raw = inflateSync(Buffer.concat(chunks.filter((c) => c.type === "IDAT").map((c) => c.data)));
  const stride = width * channels;
  expect(raw.length).toBe((stride + 1) * height);
  const rows = new Uint8Array(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const left = x >= channels ? rows[y * stride + x - channels] : 0;
      const up = y > 0 ? rows[(y - 1) * stride + x] : 0;
      const upLeft = y > 0 && x >= channels ? rows[(y - 1) * stride + x - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = left;
      else if (filter === 2) predicted = up;
      else if (filter === 3) predicted = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const [pa, pb, pc] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - upLeft)];
        predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      } else expect(filter).toBe(0);
      rows[y * stride + x] = (v + predicted) & 0xff;
    }
  }
  const rgba = new Uint8Array(width * height * 4);
  for (let p = 0; p < width * height; p++) {
    for (let c = 0; c < 4; c++) rgba[p * 4 + c] = c < channels ? rows[p * channels + c] : 255;
  }
  return { width, height, colorType, rgba, chunks };
}

function picture(width: number, height: number, alpha: (x: number, y: number) => number, seed = 7): Uint8Array {
  const rgba = new Uint8Array(width * height * 4);
  let n = seed;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      n = (n * 1103515245 + 12345) >>> 0;
      const p = (y * width + x) * 4;
      // Flat bands with noise in some of them, so both long matches and literals occur.
      rgba[p] = x < width / 2 ? 40 : n >>> 24;
      rgba[p + 1] = (y * 13) & 0xff;
      rgba[p + 2] = (x * 7 + (n >>> 16)) & 0xff;
      rgba[p + 3] = alpha(x, y);
    }
  }
  return rgba;
}

describe("page PNG encoder", () => {
  it.each([
    ["opaque capture", 37, 23, () => 255, 2],
    ["translucent drawing layer", 29, 17, (x: number, y: number) => (x + y) % 3 === 0 ? 0 : 128 + x, 6],
    ["one opaque pixel", 1, 1, () => 255, 2],
    ["one transparent column", 1, 9, () => 0, 6],
    ["a single translucent pixel among opaque ones", 16, 16, (x: number, y: number) => (x === 15 && y === 15 ? 254 : 255), 6],
  ])("%s: decodes to the same pixels, RGB only when every pixel is opaque", (_name, width, height, alpha, colorType) => {
    const rgba = picture(width, height, alpha);
    const png = readPng(encodePng(rgba, width, height));
    expect([png.width, png.height, png.colorType]).toEqual([width, height, colorType]);
    expect(png.chunks.map((c) => c.type)).toEqual(["IHDR", "IDAT", "IEND"]);
    expect(png.chunks.every((c) => c.crcOk)).toBe(true);
    expect(Buffer.from(png.rgba).equals(Buffer.from(rgba))).toBe(true);
  });

  it("compresses a flat screen to a small fraction of its pixels", () => {
    const rgba = new Uint8Array(1920 * 200 * 4).fill(0xee);
    expect(encodePng(rgba, 1920, 200).length).toBeLessThan(rgba.length / 100);
  });

  it("refuses a pixel count that does not match the size", () => {
    expect(() => encodePng(new Uint8Array(4 * 6), 2, 2)).toThrow("24 bytes for a 2x2 image");
    expect(() => encodePng(new Uint8Array(0), 0, 0)).toThrow("invalid image size 0x0");
  });

  it("CRC-32 check value", () => {
    expect(crc32(new TextEncoder().encode("123456789"))).toBe(0xcbf43926);
    expect(crc32(new Uint8Array(0))).toBe(0);
  });

  it("base64 equals the standard encoding with its padding at every length", () => {
    const bytes = Uint8Array.from({ length: 300 }, (_, i) => (i * 151 + 7) & 0xff);
    for (let n = 0; n <= 7; n++) expect(bytesToBase64(bytes.subarray(0, n))).toBe(Buffer.from(bytes.subarray(0, n)).toString("base64"));
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
    expect(bytesToBase64(Uint8Array.of(0xfb, 0xff, 0xfe))).toBe("+//+");
  });
});

describe("banded PNG encoding", () => {
  // Band counts from one to more bands than rows; widths that leave every bit position at a band's
  // end, so each way of closing a band's last byte occurs.
  it.each([
    ["opaque, two bands", 37, 23, () => 255, 2, 2],
    ["opaque, a band per row", 13, 9, () => 255, 9, 2],
    ["more bands than rows", 5, 3, () => 255, 8, 2],
    ["translucent, seven bands", 29, 40, (x: number, y: number) => ((x + y) % 3 === 0 ? 0 : 128 + x), 7, 6],
    ["wide flat rows", 1920, 12, () => 255, 4, 2],
  ])("%s: one valid stream, every piece a multiple of three bytes", (_name, width, height, alpha, count, colorType) => {
    const rgba = picture(width, height, alpha);
    const bytes = encodePngBanded(rgba, width, height, count);
    const png = readPng(bytes);
    expect([png.width, png.height, png.colorType]).toEqual([width, height, colorType]);
    expect(png.chunks.every((c) => c.crcOk)).toBe(true);
    expect(Buffer.from(png.rgba).equals(Buffer.from(rgba))).toBe(true);
    const bands = Math.min(count, height);
    expect(png.chunks.map((c) => c.type)).toEqual(["IHDR", ...Array(bands + 1).fill("IDAT"), "vxBD", "IEND"]);
    // Pieces converted to base64 one by one join to the whole file's base64.
    const starts = bandStarts(height, count);
    const channels = colorType === 2 ? 3 : 4;
    const pieces = starts.slice(1).map((end, i) =>
      encodePngBand(rgba.subarray(starts[i] * width * 4, end * width * 4), width, end - starts[i], channels, i === 0),
    );
    for (const piece of pieces) expect(piece.chunk.length % 3).toBe(0);
    expect(pngHead(width, height, channels).length % 3).toBe(0);
    const joined = bytesToBase64(pngHead(width, height, channels)) + pieces.map((p) => bytesToBase64(p.chunk)).join("") + bytesToBase64(pngTail(pieces));
    expect(joined).toBe(Buffer.from(bytes).toString("base64"));
  });

  it("every bit position a band can end on closes into a valid stream", () => {
    // Many band sizes of noisy rows: the held bits at each band's end take every count from 0 to 7.
    for (let rows = 1; rows <= 24; rows++) {
      const rgba = picture(17, rows * 3, () => 255, rows);
      expect(Buffer.from(readPng(encodePngBanded(rgba, 17, rows * 3, 3)).rgba).equals(Buffer.from(rgba))).toBe(true);
    }
  });

  it("Adler-32 of joined runs from the runs' sums, past the modulus", () => {
    expect(adler32(new TextEncoder().encode("Wikipedia"))).toBe(0x11e60398);
    const bytes = Uint8Array.from({ length: 200_000 }, (_, i) => (i * 7919 + (i >> 5)) & 0xff);
    for (const cut of [0, 1, 65_521, 131_042, 150_000, 200_000]) {
      const [a, b] = [bytes.subarray(0, cut), bytes.subarray(cut)];
      expect(adler32Combine(adler32(a), adler32(b), b.length)).toBe(adler32(bytes));
    }
  });

  it("bands cover every row once, near-equal", () => {
    expect(bandStarts(10, 4)).toEqual([0, 3, 5, 8, 10]);
    expect(bandStarts(3, 8)).toEqual([0, 1, 2, 3]);
    expect(bandStarts(1080, 8)).toEqual([0, 135, 270, 405, 540, 675, 810, 945, 1080]);
  });
});

// The worker pool on stand-in workers that run the real worker module in this thread, one message
// at a time and later, as a worker would; the canvas hands out copies of its rows.
// Each band decoded on its own, as the workers do, joined again.
function decodeBands(bytes: Uint8Array): Uint8Array | null {
  const layout = readBandedPng(bytes);
  if (!layout) return null;
  const out = new Uint8Array(layout.width * layout.height * 4);
  layout.bands.forEach((band, i) => {
    out.set(decodePngBand(bytes.subarray(band.at, band.at + band.size), layout.width, band.rows, layout.channels, i === 0), band.y * layout.width * 4);
  });
  return out;
}

// A PNG with the given filtered rows (filter byte first) split into bands that list themselves.
function bandedFile(width: number, channels: 3 | 4, bands: Uint8Array[][]): Uint8Array {
  const rows = bands.reduce((n, b) => n + b.length, 0);
  const head = pngHead(width, rows, channels);
  const datas = bands.map((band) => deflateRawSync(Buffer.concat(band), { finishFlush: 2 /* Z_SYNC_FLUSH */ }));
  const chunk = (type: string, data: Uint8Array) => {
    const out = new Uint8Array(12 + data.length);
    new DataView(out.buffer).setUint32(0, data.length);
    out.set(new TextEncoder().encode(type), 4);
    out.set(data, 8);
    new DataView(out.buffer).setUint32(8 + data.length, crc32(out, 4, 8 + data.length));
    return out;
  };
  const list = new Uint8Array(8 * bands.length);
  bands.forEach((band, i) => {
    new DataView(list.buffer).setUint32(8 * i, band.length);
    new DataView(list.buffer).setUint32(8 * i + 4, datas[i].length);
  });
  return Buffer.concat([head, chunk("IDAT", Uint8Array.of(0x78, 0x01)), ...datas.map((d) => chunk("IDAT", d)), chunk("vxBD", list), chunk("IEND", new Uint8Array(0))]);
}

describe("banded PNG decoding", () => {
  it.each([
    ["opaque, two bands", 37, 23, () => 255, 2],
    ["a band per row", 13, 9, () => 255, 9],
    ["translucent, seven bands", 29, 40, (x: number, y: number) => ((x + y) % 3 === 0 ? 0 : 128 + x), 7],
    ["wide rows", 1920, 12, () => 255, 4],
  ])("%s: the bands decode alone to every pixel", (_name, width, height, alpha, count) => {
    const rgba = picture(width, height, alpha);
    const file = encodePngBanded(rgba, width, height, count);
    const layout = readBandedPng(file)!;
    expect(layout.bands.map((b) => b.y)).toEqual(bandStarts(height, count).slice(0, -1));
    expect(readBandedPngBase64(bytesToBase64(file))).toEqual(layout);
    expect(Buffer.from(decodeBands(encodePngBanded(rgba, width, height, count))!).equals(Buffer.from(rgba))).toBe(true);
  });

  it("a band in the program's form (rows filtered against the row above, dynamic codes) decodes to its pixels", () => {
    const [width, rows] = [50, 7];
    const rgba = picture(width, rows, () => 255);
    const band = captureBand(rgba, width, rows);
    const deflated = band.subarray(2, band.length - 4);
    expect((deflated[0] >> 1) & 3).toBe(2);
    const raw = inflateRawSync(deflated);
    expect(Array.from({ length: rows }, (_, r) => raw[r * (width * 3 + 1)])).toEqual([0, 2, 2, 2, 2, 2, 2]);
    expect(Buffer.from(decodePngBand(deflated, width, rows, 3, true)).equals(Buffer.from(rgba))).toBe(true);
  });

  it("reads any bytes of a file from its base64 text, at every offset and length", () => {
    const file = Uint8Array.from({ length: 20 }, (_, i) => (i * 97 + 13) & 0xff);
    for (const cut of [20, 19, 18]) {
      const text = bytesToBase64(file.subarray(0, cut));
      for (let at = 0; at < cut; at++) {
        for (let length = 0; at + length <= cut; length++) expect([...base64Bytes(text, at, length)]).toEqual([...file.subarray(at, at + length)]);
      }
    }
  });

  it("undoes every filter type, with zeros above the first row", () => {
    // Rows filtered by a reference filter, each type in turn, in one band and over two bands.
    const width = 9;
    const channels = 3;
    const stride = width * channels;
    const pixels = Array.from({ length: 6 }, (_, y) => Uint8Array.from({ length: stride }, (_, x) => (x * 37 + y * 91 + ((x * y) % 7) * 29) & 0xff));
    const filtered = pixels.map((row, y) => {
      const kind = y % 5;
      const out = new Uint8Array(stride + 1);
      out[0] = kind;
      for (let x = 0; x < stride; x++) {
        const a = x >= channels ? row[x - channels] : 0;
        const b = y > 0 ? pixels[y - 1][x] : 0;
        const c = y > 0 && x >= channels ? pixels[y - 1][x - channels] : 0;
        const p = a + b - c;
        const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
        out[1 + x] = row[x] - [0, a, b, (a + b) >> 1, paeth][kind];
      }
      return out;
    });
    const expected = new Uint8Array(width * pixels.length * 4);
    pixels.forEach((row, y) => row.forEach((v, x) => (expected[y * width * 4 + Math.floor(x / 3) * 4 + (x % 3)] = v)));
    for (let i = 3; i < expected.length; i += 4) expected[i] = 255;
    expect(Buffer.from(decodeBands(bandedFile(width, channels, [filtered]))!).equals(Buffer.from(expected))).toBe(true);
    // A later band may start on a None or Sub row (rows 0 and 1), never on one that looks above it.
    const split = bandedFile(width, channels, [filtered.slice(0, 1), filtered.slice(1, 5), filtered.slice(5)]);
    expect(Buffer.from(decodeBands(split)!).equals(Buffer.from(expected))).toBe(true);
    expect(() => decodeBands(bandedFile(width, channels, [filtered.slice(0, 2), filtered.slice(2)]))).toThrow("a band starts on a row that refers to the band above");
  });

  it("leaves every other PNG to the engine, and refuses a band that does not hold its rows", () => {
    const rgba = picture(16, 8, () => 255);
    const good = encodePngBanded(rgba, 16, 8, 2);
    const edited = (at: (bytes: Uint8Array, list: number) => void) => {
      const bytes = good.slice();
      at(bytes, Buffer.from(bytes).indexOf("vxBD") + 4);
      return bytes;
    };
    expect(readBandedPng(encodePng(rgba, 16, 8))).toBeNull(); // no list of bands
    expect(readBandedPng(good.subarray(0, 40))).toBeNull(); // cut short
    expect(readBandedPng(edited((b, list) => (b[list + 3] = 5)))).toBeNull(); // rows that do not add up
    expect(readBandedPng(edited((b, list) => (b[list + 4] = 0x7f)))).toBeNull(); // a band past the data
    expect(readBandedPng(edited((b) => (b[8 + 8 + 12] = 1)))).toBeNull(); // interlaced
    expect(readBandedPng(edited((b) => (b[8 + 8 + 8] = 16)))).toBeNull(); // 16 bits a sample
    const shorter = (entry: number) => edited((b, list) => new DataView(b.buffer).setUint32(list + entry, new DataView(b.buffer).getUint32(list + entry) - 9));
    expect(readBandedPng(shorter(4))).toBeNull(); // the next band would cross into another chunk
    // The last band listed shorter than it is cannot make its rows.
    expect(() => decodeBands(shorter(12))).toThrow();
  });
});

describe("PNG encoding in workers", () => {
  type Message = { data: unknown };
  let handler: ((event: Message) => void) | null = null;
  let replyTo: FakeWorker | null = null;
  const made: FakeWorker[] = [];
  const replies: Array<{ error?: string; pixels?: ArrayBuffer; base64?: string }> = [];
  let failing = false;

  class FakeWorker {
    onmessage: ((event: Message) => void) | null = null;
    onerror: ((event: { message: string; preventDefault(): void }) => void) | null = null;
    bands = 0;
    constructor() {
      made.push(this);
    }
    postMessage(message: { pixels: ArrayBuffer }, transfer: Transferable[]) {
      const data = structuredClone(message, { transfer });
      setTimeout(() => {
        if (failing) {
          this.onerror?.({ message: "script refused", preventDefault() {} });
          return;
        }
        this.bands++;
        replyTo = this;
        handler!({ data });
      }, 0);
    }
    terminate() {}
  }

  async function loadPool(withWorkers: boolean) {
    vi.resetModules();
    made.length = 0;
    replies.length = 0;
    failing = false;
    const scope = {
      onmessage: null as ((event: Message) => void) | null,
      postMessage(reply: unknown, transfer: Transferable[]) {
        const target = replyTo!;
        const data = structuredClone(reply, { transfer });
        replies.push(data as (typeof replies)[number]);
        setTimeout(() => target.onmessage?.({ data }), 0);
      },
    };
    vi.stubGlobal("self", scope);
    vi.stubGlobal("navigator", { hardwareConcurrency: 8 });
    if (withWorkers) vi.stubGlobal("Worker", FakeWorker);
    else vi.stubGlobal("Worker", undefined);
    await import("../../../pages/kit/src/png-worker");
    handler = scope.onmessage;
    return import("@vexamora/page-kit/png-pool");
  }

  function fakeCanvas(rgba: Uint8Array, width: number, height: number) {
    const reads: number[][] = [];
    const context = {
      getImageData(x: number, y: number, w: number, h: number) {
        reads.push([x, y, w, h]);
        return { data: new Uint8ClampedArray(rgba.slice(y * width * 4, (y + h) * width * 4)) };
      },
    };
    return { canvas: { width, height, getContext: () => context } as unknown as HTMLCanvasElement, reads };
  }

  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it.each([
    ["opaque capture", () => 255, 2],
    ["translucent in the last rows only (a second pass for the opaque bands)", (_x: number, y: number) => (y >= 57 ? 200 : 255), 6],
    ["translucent in the first rows only", (_x: number, y: number) => (y < 2 ? 0 : 255), 6],
  ])("%s: the joined base64 decodes to the picture", async (_name, alpha, colorType) => {
    const { encodeCanvasPngBase64 } = await loadPool(true);
    const [width, height] = [31, 60];
    const rgba = picture(width, height, alpha);
    const { canvas, reads } = fakeCanvas(rgba, width, height);
    const png = readPng(Buffer.from(await encodeCanvasPngBase64(canvas), "base64"));
    expect(png.colorType).toBe(colorType);
    expect(png.chunks.every((c) => c.crcOk)).toBe(true);
    expect(Buffer.from(png.rgba).equals(Buffer.from(rgba))).toBe(true);
    // Four workers, two bands each, every row read once.
    expect(made.length).toBe(4);
    expect(made.every((w) => w.bands >= 2)).toBe(true);
    expect(reads.reduce((n, r) => n + r[3], 0)).toBe(height);
  });

  it("warming runs every worker's encoding (opaque and translucent) and decoding, of a band in the program's form, before the first picture", async () => {
    const { warmPngWorkers } = await loadPool(true);
    warmPngWorkers();
    await vi.waitFor(() => expect(replies.length).toBe(20));
    expect(made.length).toBe(4);
    expect(made.every((w) => w.bands === 5)).toBe(true);
    expect(replies.filter((r) => r.error)).toEqual([]);
    // Each decode gives the band's pixels back.
    expect(replies.filter((r) => r.base64 === undefined).map((r) => r.pixels!.byteLength)).toEqual(Array(4).fill(1920 * 135 * 4));
  });

  it("a banded PNG decodes in the workers onto a canvas of its size, band by band; any other is left to the engine", async () => {
    const puts: Array<{ y: number; width: number; height: number; data: Uint8ClampedArray }> = [];
    const canvas = { width: 0, height: 0, getContext: () => ({ putImageData: (image: { data: Uint8ClampedArray; width: number; height: number }, _x: number, y: number) => puts.push({ y, ...image }) }) };
    const { decodeBandedPngToCanvas } = await loadPool(true);
    vi.stubGlobal("document", { createElement: () => canvas });
    vi.stubGlobal("ImageData", class { constructor(public data: Uint8ClampedArray, public width: number, public height: number) {} });
    const rgba = picture(23, 31, () => 255);
    expect(decodeBandedPngToCanvas(bytesToBase64(encodePng(rgba, 23, 31)))).toBeNull();
    expect(decodeBandedPngToCanvas("not base64!")).toBeNull();
    expect(await decodeBandedPngToCanvas(bytesToBase64(encodePngBanded(rgba, 23, 31, 5)))).toBe(canvas);
    expect([canvas.width, canvas.height, made.filter((w) => w.bands > 0).length]).toEqual([23, 31, 4]);
    const shown = new Uint8Array(rgba.length);
    for (const put of puts) shown.set(put.data, put.y * 23 * 4);
    expect(puts.map((p) => p.height).reduce((a, b) => a + b)).toBe(31);
    expect(Buffer.from(shown).equals(Buffer.from(rgba))).toBe(true);
  });

  // The region's pixels as their own picture, row by row.
  function regionOf(rgba: Uint8Array, width: number, [x, y, w, h]: number[]): Uint8Array {
    const out = new Uint8Array(w * h * 4);
    for (let row = 0; row < h; row++) out.set(rgba.subarray(((y + row) * width + x) * 4, ((y + row) * width + x + w) * 4), row * w * 4);
    return out;
  }

  // A 40 × 30 capture whose last column holds one translucent pixel, at (39, 29).
  const CAPTURE = { width: 40, height: 30, alpha: (x: number, y: number) => (x === 39 && y === 29 ? 128 : 255) };
  it.each([
    ["the whole picture but its last row, in workers", true, [0, 0, 40, 29]],
    ["an inner region, in workers", true, [7, 5, 19, 13]],
    ["a region of fewer rows than bands, in workers", true, [3, 28, 30, 2]],
    ["an inner region, in the page", false, [7, 5, 19, 13]],
  ])("%s: a region of a capture's bytes encodes to exactly its pixels, and the bytes may change at once", async (_name, withWorkers, region) => {
    const { encodeOpaqueRegionPngBase64 } = await loadPool(withWorkers);
    const rgba = picture(CAPTURE.width, CAPTURE.height, CAPTURE.alpha);
    const expected = regionOf(rgba, CAPTURE.width, region);
    const [x, y, width, height] = region;
    const encoding = encodeOpaqueRegionPngBase64(rgba, CAPTURE.width, { x, y, width, height });
    // The buffer goes back to the bridge as soon as the call returns, which refills it.
    rgba.fill(0);
    const png = readPng(Buffer.from((await encoding)!, "base64"));
    expect([png.width, png.height, png.colorType]).toEqual([width, height, 2]);
    expect(png.chunks.every((c) => c.crcOk)).toBe(true);
    expect(Buffer.from(png.rgba).equals(Buffer.from(expected))).toBe(true);
  });

  it("the workers' buffers serve the next regions' bands, larger ones too, and each encodes only its own rows", async () => {
    const { encodeOpaqueRegionPngBase64 } = await loadPool(true);
    const rgba = picture(CAPTURE.width, CAPTURE.height, CAPTURE.alpha);
    const encode = ([x, y, width, height]: number[]) => encodeOpaqueRegionPngBase64(rgba, CAPTURE.width, { x, y, width, height });
    // The whole capture, with its translucent pixel, is left to the canvas; its buffers stay, that
    // pixel in the last one.
    expect(await encode([0, 0, 40, 30])).toBeNull();
    const smallestFirst = Math.min(...replies.map((r) => r.pixels!.byteLength));
    for (const region of [[7, 5, 19, 13], [3, 28, 30, 2], [0, 0, 40, 29]]) {
      const before = replies.length;
      const png = readPng(Buffer.from((await encode(region))!, "base64"));
      expect(Buffer.from(png.rgba).equals(Buffer.from(regionOf(rgba, CAPTURE.width, region)))).toBe(true);
      expect(Math.min(...replies.slice(before).map((r) => r.pixels!.byteLength))).toBeGreaterThanOrEqual(smallestFirst);
    }
  });

  it.each([
    ["a translucent pixel in it, in workers", true, [30, 20, 10, 10]],
    ["a translucent pixel in it, in the page", false, [39, 29, 1, 1]],
    ["past the right edge", true, [35, 0, 6, 4]],
    ["past the bottom", true, [0, 28, 4, 3]],
    ["a fractional origin", true, [0.5, 0, 4, 4]],
    ["no pixels", true, [0, 0, 0, 4]],
  ])("a region with %s is left to the canvas", async (_name, withWorkers, [x, y, width, height]) => {
    const { encodeOpaqueRegionPngBase64 } = await loadPool(withWorkers);
    const rgba = picture(CAPTURE.width, CAPTURE.height, CAPTURE.alpha);
    expect(await encodeOpaqueRegionPngBase64(rgba, CAPTURE.width, { x, y, width, height })).toBeNull();
  });

  it("a region whose workers cannot run is left to the canvas", async () => {
    const { encodeOpaqueRegionPngBase64 } = await loadPool(true);
    failing = true;
    const rgba = picture(CAPTURE.width, CAPTURE.height, () => 255);
    expect(await encodeOpaqueRegionPngBase64(rgba, CAPTURE.width, { x: 0, y: 0, width: 8, height: 8 })).toBeNull();
  });

  it.each([
    ["no workers in this engine", false],
    ["a worker whose script cannot run", true],
  ])("%s: encodes in the page instead", async (_name, withWorkers) => {
    const { encodeCanvasPngBase64 } = await loadPool(withWorkers);
    failing = withWorkers;
    const rgba = picture(9, 7, () => 255);
    const { canvas } = fakeCanvas(rgba, 9, 7);
    const png = readPng(Buffer.from(await encodeCanvasPngBase64(canvas), "base64"));
    expect(Buffer.from(png.rgba).equals(Buffer.from(rgba))).toBe(true);
  });
});
