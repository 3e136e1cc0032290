import { inflateRawSync } from "node:zlib";
import { inflateSync as fflateInflate } from "fflate";
import { describe, expect, it } from "vitest";
import { canonicalCodes, codeLengths, deflateRuns } from "@vexamora/page-kit/deflate";

// An empty final stored block closes the blocks into a whole raw deflate stream.
const CLOSE = Uint8Array.of(0x01, 0x00, 0x00, 0xff, 0xff);
const closed = (...parts: Uint8Array[]) => Buffer.concat([...parts, CLOSE]);

function noise(length: number, seed: number, spread = 256): Uint8Array {
  let state = seed >>> 0 || 1;
  return Uint8Array.from({ length }, () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) % spread;
  });
}

// Runs of every length around the match limits (1, 2, 3, 258, 259, 516, 517), one byte value each.
function runs(): Uint8Array {
  const out: number[] = [];
  [1, 2, 3, 4, 257, 258, 259, 516, 517, 1000].forEach((length, i) => out.push(...Array(length).fill(i * 37)));
  return Uint8Array.from(out);
}

describe("quick deflate of filtered rows", () => {
  it.each([
    ["nothing", new Uint8Array(0)],
    ["one byte", Uint8Array.of(7)],
    ["one long run, past a block", new Uint8Array(300_000)],
    ["runs around the match limits", runs()],
    ["every byte value once", Uint8Array.from({ length: 256 }, (_, i) => i)],
    ["small differences, as busy rows give", noise(200_000, 3, 9)],
    ["incompressible bytes, past a block", noise(400_000, 5)],
    ["a run that starts a later block", Buffer.concat([noise((1 << 17) - 2, 9, 4), new Uint8Array(600)])],
  ])("%s: inflates to the input with zlib and with the page's inflater", (_name, input) => {
    const stream = closed(deflateRuns(input));
    expect(Buffer.from(inflateRawSync(stream)).equals(Buffer.from(input))).toBe(true);
    expect(Buffer.from(fflateInflate(stream, { out: new Uint8Array(input.length) })).equals(Buffer.from(input))).toBe(true);
  });

  it("pieces compressed apart join into one stream, none reaching into the piece before", () => {
    const first = Uint8Array.of(...Array(100).fill(4), 9, 9);
    // Starts with the byte the first piece ended on: a match there would refer to the other piece.
    const second = Uint8Array.of(9, 9, 9, 9, 1, 2, 3);
    const joined = inflateRawSync(closed(deflateRuns(first), deflateRuns(second)));
    expect([...joined]).toEqual([...first, ...second]);
    expect([...inflateRawSync(closed(deflateRuns(second)))]).toEqual([...second]);
  });

  it("flat rows shrink to a small fraction, busy rows no larger than zlib's quickest level", async () => {
    expect(deflateRuns(new Uint8Array(1 << 20)).length).toBeLessThan(10_000);
    const { deflateRawSync } = await import("node:zlib");
    const busy = noise(500_000, 11, 12);
    expect(deflateRuns(busy).length).toBeLessThanOrEqual(deflateRawSync(busy, { level: 1 }).length * 1.05);
  });

  it("codes stay within their bit limit and are complete, however skewed the counts", () => {
    // Fibonacci counts give the deepest plain Huffman tree.
    const fibonacci = [1, 1];
    while (fibonacci.length < 40) fibonacci.push(fibonacci.at(-1)! + fibonacci.at(-2)!);
    const cases: [number[], number][] = [
      [fibonacci, 15],
      [fibonacci.slice(0, 19), 7],
      [[0, 0, 5, 0], 15], // one used symbol still gets a partner
      [[0, 0, 0, 0], 7],
      [Array(286).fill(1), 15],
    ];
    for (const [counts, limit] of cases) {
      const lengths = codeLengths(counts, limit);
      expect(Math.max(...lengths)).toBeLessThanOrEqual(limit);
      counts.forEach((count, symbol) => count > 0 && expect(lengths[symbol]).toBeGreaterThan(0));
      const kraft = [...lengths].reduce((sum, length) => (length ? sum + 2 ** -length : sum), 0);
      expect(kraft).toBe(1);
      // Canonical codes are prefix-free: no code is the start of a longer one (compared bit-reversed).
      const codes = canonicalCodes(lengths);
      const used = [...lengths.keys()].filter((s) => lengths[s]);
      for (const a of used) {
        for (const b of used) {
          if (a === b || lengths[a] > lengths[b]) continue;
          expect((codes[b] & ((1 << lengths[a]) - 1)) === codes[a]).toBe(false);
        }
      }
    }
  });
});
