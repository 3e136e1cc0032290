import { inflateSync } from "node:zlib";
import { describe, expect, it } from "vitest";
import { bytesToBase64, crc32, encodePng } from "@vexamora/page-kit/png";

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
