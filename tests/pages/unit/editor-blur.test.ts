// The blur's kernel and passes on small pixel fixtures.
import { describe, expect, it } from "vitest";
import { blurPixels, blurRows, gaussianKernel } from "../../../screenshot-editor/src/tools/blur/blur";
import { bandPixels, blurInPieces, type Band, type RegionIO } from "../../../screenshot-editor/src/tools/blur/blur-pieces";

// An RGBA region from a function of the column and row.
function region(width: number, height: number, at: (x: number, y: number) => [number, number, number, number]) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) data.set(at(x, y), (y * width + x) * 4);
  return data;
}

// The blur as written plainly: every tap clamps its index, channels summed together in kernel order.
function plainBlur(src: Uint8ClampedArray, width: number, height: number, radius: number): Uint8ClampedArray {
  const kernel = gaussianKernel(radius);
  const pass = (from: Uint8ClampedArray, horizontal: boolean) => {
    const out = new Uint8ClampedArray(from.length);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const sums = [0, 0, 0, 0];
        for (let k = -radius; k <= radius; k++) {
          const sx = horizontal ? Math.min(Math.max(x + k, 0), width - 1) : x;
          const sy = horizontal ? y : Math.min(Math.max(y + k, 0), height - 1);
          for (let c = 0; c < 4; c++) sums[c] += from[(sy * width + sx) * 4 + c] * kernel[k + radius];
        }
        for (let c = 0; c < 4; c++) out[(y * width + x) * 4 + c] = sums[c];
      }
    }
    return out;
  };
  return pass(pass(src, true), false);
}

// Pseudo-random pixels with a fixed seed, so the ties that 8-bit rounding meets come up.
function noise(width: number, height: number, seed: number): Uint8ClampedArray {
  let n = seed;
  return region(width, height, () => {
    n = (n * 1103515245 + 12345) >>> 0;
    return [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, (n >>> 4) & 255];
  });
}

const channel = (data: Uint8ClampedArray, width: number, x: number, y: number, c = 0) => data[(y * width + x) * 4 + c];

describe("blur", () => {
  it.each([1, 3, 30])("a kernel of radius %i has 2r + 1 symmetric weights that add up to 1, peaking in the middle", (r) => {
    const k = gaussianKernel(r);
    expect(k).toHaveLength(2 * r + 1);
    expect(k.reduce((a, b) => a + b, 0)).toBeCloseTo(1, 12);
    for (let i = 0; i < r; i++) {
      expect(k[i]).toBeCloseTo(k[2 * r - i], 15);
      expect(k[i]).toBeLessThan(k[i + 1]);
    }
  });

  it.each([
    ["uniform grey", () => [100, 150, 200, 255] as const, [100, 150, 200, 255]],
    ["uniform with alpha", () => [7, 8, 9, 10] as const, [7, 8, 9, 10]],
  ])("a %s region stays exactly as it was: the edges repeat the region's own pixels", (_name, colour, expected) => {
    const out = blurPixels(region(40, 30, () => [...colour()] as [number, number, number, number]), 40, 30);
    for (const [x, y] of [[0, 0], [39, 29], [20, 15], [0, 29]]) {
      expect(Array.from(out.slice((y * 40 + x) * 4, (y * 40 + x) * 4 + 4))).toEqual(expected);
    }
  });

  it("blurs a vertical edge across the middle, symmetric and the same on every row", () => {
    const width = 80;
    const out = blurPixels(region(width, 6, (x) => (x < 40 ? [0, 0, 0, 255] : [255, 255, 255, 255])), width, 6);
    const row = Array.from({ length: width }, (_, x) => channel(out, width, x, 3));
    expect(row[0]).toBeLessThan(10);
    expect(row[79]).toBeGreaterThan(245);
    expect(Math.abs(row[39] + row[40] - 255)).toBeLessThanOrEqual(1);
    for (let x = 1; x < width; x++) expect(row[x]).toBeGreaterThanOrEqual(row[x - 1]);
    for (let y = 0; y < 6; y++) expect(channel(out, width, 39, y)).toBe(row[39]);
  });

  it.each([
    { width: 37, height: 23, radius: 3, bands: [[0, 23]] },
    { width: 37, height: 23, radius: 3, bands: [[0, 5], [5, 6], [6, 23]] },
    { width: 1, height: 9, radius: 4, bands: [[0, 4], [4, 9]] },
    { width: 12, height: 2, radius: 30, bands: [[0, 1], [1, 2]] },
    { width: 70, height: 64, radius: 30, bands: [[0, 16], [16, 32], [32, 48], [48, 64]] },
  ])("$width x $height, radius $radius, in bands $bands: the same bytes as the plain blur", ({ width, height, radius, bands }) => {
    const src = noise(width, height, width * 31 + height);
    const expected = plainBlur(src, width, height, radius);
    const line = width * 4;
    const joined = new Uint8ClampedArray(src.length);
    for (const [from, to] of bands) {
      // Each band is handed only the rows it reads, as a worker is.
      const first = Math.max(0, from - radius);
      const held = src.slice(first * line, Math.min(height, to + radius) * line);
      joined.set(blurRows(held, width, height, first, from, to, radius), from * line);
    }
    expect(Array.from(joined)).toEqual(Array.from(expected));
    if (bands.length === 1) expect(Array.from(blurPixels(src, width, height, radius))).toEqual(Array.from(expected));
  });
});

describe("blur in pieces", () => {
  // A region held in an array, read and written as a canvas would be, counting what is read.
  function regionIO(src: Uint8ClampedArray, width: number, height: number) {
    const line = width * 4;
    const out = new Uint8ClampedArray(src.length);
    const writes = new Array<number>(height).fill(0);
    const reads: number[] = [];
    const io: RegionIO = {
      width,
      height,
      read(top, rows) {
        expect(top >= 0 && rows > 0 && top + rows <= height).toBe(true);
        reads.push(rows);
        return src.slice(top * line, (top + rows) * line);
      },
      write(band, top, from, rows) {
        out.set(band.subarray((from - top) * line, (from - top + rows) * line), from * line);
        for (let y = from; y < from + rows; y++) writes[y]++;
      },
    };
    return { io, out, writes, reads };
  }
  // A worker's round trip, answering in the order given by `delays`.
  const runner = (delay: number) => (band: Band) =>
    new Promise<Uint8ClampedArray>((done) =>
      setTimeout(() => done(blurRows(bandPixels(band), band.width, band.height, band.first, band.from, band.to)), delay),
    );

  it.each([
    { width: 31, height: 200, delays: [0, 0], pieceRows: 7 },
    { width: 31, height: 200, delays: [5, 0], pieceRows: 500 },
    { width: 9, height: 130, delays: [0, 3, 1], pieceRows: 1 },
    { width: 40, height: 30, delays: [0, 0], pieceRows: 4 },
    { width: 5, height: 47, delays: [0], pieceRows: 10 },
  ])("$width x $height on $delays.length runners, $pieceRows rows a piece: the same bytes as one blur, each row written once",
    async ({ width, height, delays, pieceRows }) => {
      const src = noise(width, height, width + height * 7);
      const { io, out, writes, reads } = regionIO(src, width, height);
      await blurInPieces(io, delays.map(runner), pieceRows);
      expect(Array.from(out)).toEqual(Array.from(blurPixels(src, width, height)));
      expect(writes.every((n) => n === 1)).toBe(true);
      expect(Math.max(...reads)).toBeLessThanOrEqual(pieceRows);
    });
});
