// The blur's kernel and passes on small pixel fixtures.
import { describe, expect, it } from "vitest";
import { blurPixels, gaussianKernel } from "../../../screenshot-editor/src/tools/blur/blur";

// An RGBA region from a function of the column and row.
function region(width: number, height: number, at: (x: number, y: number) => [number, number, number, number]) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) data.set(at(x, y), (y * width + x) * 4);
  return data;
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
});
