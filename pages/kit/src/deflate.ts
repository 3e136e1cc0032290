// A quick deflate encoder for filtered picture rows: runs of one byte become matches at distance 1,
// everything else literals, each block under Huffman codes made for it (zlib's "RLE" strategy).
// Filtered rows are mostly runs (flat areas) and small differences (the rest): this compresses them
// about as well as zlib's quickest level, or better on busy pictures, at a fraction of the time.
// The blocks end on a byte boundary without closing the stream, as a sync flush does, so runs
// compressed apart join into one stream.

const MAX_BITS = 15;
const MAX_CODE_LENGTH_BITS = 7;
const MIN_MATCH = 3;
const MAX_MATCH = 258;
const END_OF_BLOCK = 256;
// Input bytes per block: large enough that the code tables cost little, small enough that the codes
// follow a picture's changes.
const BLOCK_BYTES = 1 << 17;
const STORED_MAX = 65535;
// The order in which the code lengths' own code lengths are written.
const CODE_LENGTH_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15];

// Length code (257..285) and extra bits for every match length 3..258.
const LENGTH_SYMBOL = new Uint16Array(MAX_MATCH + 1);
const LENGTH_EXTRA_BITS = new Uint8Array(MAX_MATCH + 1);
const LENGTH_EXTRA = new Uint8Array(MAX_MATCH + 1);
{
  const base = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258];
  const extra = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0];
  for (let code = 0; code < base.length; code++) {
    const last = code + 1 < base.length ? Math.min(base[code + 1] - 1, MAX_MATCH) : MAX_MATCH;
    for (let length = base[code]; length <= last; length++) {
      LENGTH_SYMBOL[length] = 257 + code;
      LENGTH_EXTRA_BITS[length] = extra[code];
      LENGTH_EXTRA[length] = length - base[code];
    }
  }
  // 258 has a code of its own, not 227 + 31.
  LENGTH_SYMBOL[MAX_MATCH] = 285;
  LENGTH_EXTRA_BITS[MAX_MATCH] = 0;
  LENGTH_EXTRA[MAX_MATCH] = 0;
}

// Code lengths (at most `limit` bits) for the given symbol frequencies; every symbol with a count
// gets a code, and at least two symbols do, so the code is complete. Where the plain Huffman code
// runs too deep, the counts are flattened and it is built again.
export function codeLengths(frequencies: ArrayLike<number>, limit: number): Uint8Array {
  const n = frequencies.length;
  const counts = Array.from(frequencies);
  const used: number[] = [];
  for (let i = 0; i < n; i++) if (counts[i] > 0) used.push(i);
  for (let i = 0; used.length < 2; i++) {
    if (counts[i] === 0) {
      counts[i] = 1;
      used.push(i);
    }
  }
  for (;;) {
    const lengths = huffmanLengths(counts, used, n);
    let deepest = 0;
    for (const symbol of used) deepest = Math.max(deepest, lengths[symbol]);
    if (deepest <= limit) return lengths;
    for (const symbol of used) counts[symbol] = (counts[symbol] >> 1) | 1;
  }
}

function huffmanLengths(counts: number[], used: number[], n: number): Uint8Array {
  // Leaves are 0..k-1 (the used symbols by count), inner nodes k.. ; two sorted queues make the tree.
  const leaves = [...used].sort((a, b) => counts[a] - counts[b] || a - b);
  const k = leaves.length;
  const weight = new Float64Array(2 * k);
  const parent = new Int32Array(2 * k);
  for (let i = 0; i < k; i++) weight[i] = counts[leaves[i]];
  let leaf = 0;
  let inner = k;
  let next = k;
  const take = () => (leaf < k && (inner >= next || weight[leaf] <= weight[inner]) ? leaf++ : inner++);
  for (; next < 2 * k - 1; next++) {
    const a = take();
    const b = take();
    weight[next] = weight[a] + weight[b];
    parent[a] = next;
    parent[b] = next;
  }
  const depth = new Uint8Array(2 * k);
  for (let node = 2 * k - 3; node >= 0; node--) depth[node] = depth[parent[node]] + 1;
  const lengths = new Uint8Array(n);
  for (let i = 0; i < k; i++) lengths[leaves[i]] = depth[i];
  return lengths;
}

// Canonical codes for the lengths, bit-reversed as deflate writes them (first bit lowest).
export function canonicalCodes(lengths: Uint8Array): Uint16Array {
  const perLength = new Uint16Array(MAX_BITS + 1);
  for (const length of lengths) if (length) perLength[length]++;
  const next = new Uint16Array(MAX_BITS + 2);
  for (let bits = 1, code = 0; bits <= MAX_BITS; bits++) {
    code = (code + perLength[bits - 1]) << 1;
    next[bits] = code;
  }
  const codes = new Uint16Array(lengths.length);
  for (let symbol = 0; symbol < lengths.length; symbol++) {
    const length = lengths[symbol];
    if (!length) continue;
    let code = next[length]++;
    let reversed = 0;
    for (let i = 0; i < length; i++, code >>= 1) reversed = (reversed << 1) | (code & 1);
    codes[symbol] = reversed;
  }
  return codes;
}

class BitWriter {
  bytes: Uint8Array;
  at = 0;
  private held = 0;
  private count = 0;

  constructor(capacity: number) {
    this.bytes = new Uint8Array(Math.max(capacity, 64));
  }

  reserve(extra: number): void {
    if (this.at + extra <= this.bytes.length) return;
    const grown = new Uint8Array(Math.max(this.bytes.length * 2, this.at + extra));
    grown.set(this.bytes.subarray(0, this.at));
    this.bytes = grown;
  }

  // At most 24 bits at a time.
  put(value: number, bits: number): void {
    this.held |= value << this.count;
    this.count += bits;
    while (this.count >= 8) {
      this.bytes[this.at++] = this.held & 0xff;
      this.held >>>= 8;
      this.count -= 8;
    }
  }

  alignToByte(): void {
    if (this.count > 0) this.put(0, 8 - this.count);
  }

  // The hot loop's state, handed out and back so that it stays in local variables.
  state(): [number, number] {
    return [this.held, this.count];
  }

  restore(at: number, held: number, count: number): void {
    this.at = at;
    this.held = held;
    this.count = count;
  }
}

// Code length symbols for a run of lengths: 0-15 as they are, 16 repeats the last 3-6 times, 17
// and 18 stand for 3-10 and 11-138 zeros. Pairs of (symbol, extra value).
function lengthSymbols(lengths: Uint8Array): number[] {
  const out: number[] = [];
  for (let i = 0; i < lengths.length; ) {
    const length = lengths[i];
    let run = 1;
    while (i + run < lengths.length && lengths[i + run] === length) run++;
    i += run;
    if (length === 0) {
      while (run >= 11) {
        const n = Math.min(run, 138);
        out.push(18, n - 11);
        run -= n;
      }
      if (run >= 3) {
        out.push(17, run - 3);
        run = 0;
      }
    } else {
      out.push(length, 0);
      run--;
      while (run >= 3) {
        const n = Math.min(run, 6);
        out.push(16, n - 3);
        run -= n;
      }
    }
    for (; run > 0; run--) out.push(length, 0);
  }
  return out;
}

const EXTRA_OF_LENGTH_SYMBOL: Record<number, number> = { 16: 2, 17: 3, 18: 7 };

// Symbols of one block: a literal byte, or 256 + a match length; counted per symbol and per length.
function tokenize(data: Uint8Array, start: number, end: number, tokens: Uint16Array, literalCounts: Uint32Array, matchCounts: Uint32Array): number {
  let n = 0;
  let i = start;
  while (i < end) {
    if (i > 0) {
      const previous = data[i - 1];
      if (data[i] === previous) {
        const limit = Math.min(end, i + MAX_MATCH);
        let j = i + 1;
        while (j < limit && data[j] === previous) j++;
        const length = j - i;
        if (length >= MIN_MATCH) {
          tokens[n++] = 256 + length;
          literalCounts[LENGTH_SYMBOL[length]]++;
          matchCounts[length]++;
          i = j;
          continue;
        }
      }
    }
    const byte = data[i++];
    tokens[n++] = byte;
    literalCounts[byte]++;
  }
  return n;
}

function writeStored(out: BitWriter, data: Uint8Array, start: number, end: number): void {
  for (let at = start; at < end; ) {
    const size = Math.min(STORED_MAX, end - at);
    out.reserve(size + 8);
    out.put(0, 3);
    out.alignToByte();
    out.put(size & 0xffff, 16);
    out.put(~size & 0xffff, 16);
    out.bytes.set(data.subarray(at, at + size), out.at);
    out.at += size;
    at += size;
  }
}

function writeBlock(out: BitWriter, data: Uint8Array, start: number, end: number, tokens: Uint16Array): void {
  const literalCounts = new Uint32Array(286);
  const matchCounts = new Uint32Array(MAX_MATCH + 1);
  const count = tokenize(data, start, end, tokens, literalCounts, matchCounts);
  literalCounts[END_OF_BLOCK] = 1;
  const literalLengths = codeLengths(literalCounts, MAX_BITS);
  // Only distance 1 is used; a second code keeps the distance code complete for every decoder.
  const distanceLengths = Uint8Array.of(1, 1);
  let hlit = 286;
  while (hlit > 257 && literalLengths[hlit - 1] === 0) hlit--;
  const header = new Uint8Array(hlit + distanceLengths.length);
  header.set(literalLengths.subarray(0, hlit));
  header.set(distanceLengths, hlit);
  const symbols = lengthSymbols(header);
  const lengthCounts = new Uint32Array(19);
  for (let i = 0; i < symbols.length; i += 2) lengthCounts[symbols[i]]++;
  const lengthLengths = codeLengths(lengthCounts, MAX_CODE_LENGTH_BITS);
  const lengthCodes = canonicalCodes(lengthLengths);
  let hclen = 19;
  while (hclen > 4 && lengthLengths[CODE_LENGTH_ORDER[hclen - 1]] === 0) hclen--;

  // Every token's whole code: a literal's, or a length's with its extra bits and distance 1 (code 0
  // of one bit). At most 21 bits.
  const literalCodes = canonicalCodes(literalLengths);
  const tokenCodes = new Uint32Array(256 + MAX_MATCH + 1);
  const tokenBits = new Uint8Array(256 + MAX_MATCH + 1);
  for (let byte = 0; byte < 256; byte++) {
    tokenCodes[byte] = literalCodes[byte];
    tokenBits[byte] = literalLengths[byte];
  }
  for (let length = MIN_MATCH; length <= MAX_MATCH; length++) {
    const symbol = LENGTH_SYMBOL[length];
    tokenCodes[256 + length] = literalCodes[symbol] | (LENGTH_EXTRA[length] << literalLengths[symbol]);
    tokenBits[256 + length] = literalLengths[symbol] + LENGTH_EXTRA_BITS[length] + 1;
  }

  let bits = 3 + 5 + 5 + 4 + 3 * hclen + literalLengths[END_OF_BLOCK];
  for (let i = 0; i < symbols.length; i += 2) bits += lengthLengths[symbols[i]] + (EXTRA_OF_LENGTH_SYMBOL[symbols[i]] ?? 0);
  for (let byte = 0; byte < 256; byte++) bits += literalCounts[byte] * tokenBits[byte];
  for (let length = MIN_MATCH; length <= MAX_MATCH; length++) bits += matchCounts[length] * tokenBits[256 + length];
  // Data that does not compress goes as it is.
  if (bits > (end - start + 5 * Math.ceil((end - start) / STORED_MAX)) * 8 + 10) {
    writeStored(out, data, start, end);
    return;
  }

  out.reserve((bits >> 3) + 16);
  out.put(2 << 1, 3); // not final, dynamic codes
  out.put(hlit - 257, 5);
  out.put(distanceLengths.length - 1, 5);
  out.put(hclen - 4, 4);
  for (let i = 0; i < hclen; i++) out.put(lengthLengths[CODE_LENGTH_ORDER[i]], 3);
  for (let i = 0; i < symbols.length; i += 2) {
    const symbol = symbols[i];
    out.put(lengthCodes[symbol], lengthLengths[symbol]);
    const extra = EXTRA_OF_LENGTH_SYMBOL[symbol];
    if (extra) out.put(symbols[i + 1], extra);
  }

  const bytes = out.bytes;
  let at = out.at;
  let [held, filled] = out.state();
  for (let t = 0; t < count; t++) {
    const token = tokens[t];
    held |= tokenCodes[token] << filled;
    filled += tokenBits[token];
    if (filled >= 16) {
      bytes[at++] = held & 0xff;
      bytes[at++] = (held >>> 8) & 0xff;
      held >>>= 16;
      filled -= 16;
    }
    if (filled >= 8) {
      bytes[at++] = held & 0xff;
      held >>>= 8;
      filled -= 8;
    }
  }
  out.restore(at, held, filled);
  out.put(literalCodes[END_OF_BLOCK], literalLengths[END_OF_BLOCK]);
}

// The raw deflate blocks for `data`, none final, closed by an empty stored block so the result ends
// on a byte boundary. Matches never reach before the start of `data`.
export function deflateRuns(data: Uint8Array): Uint8Array {
  const out = new BitWriter((data.length >> 1) + 1024);
  const tokens = new Uint16Array(Math.min(BLOCK_BYTES, data.length) || 1);
  for (let start = 0; start < data.length; start += BLOCK_BYTES) {
    writeBlock(out, data, start, Math.min(data.length, start + BLOCK_BYTES), tokens);
  }
  out.reserve(8);
  out.put(0, 3);
  out.alignToByte();
  out.put(0x0000, 16);
  out.put(0xffff, 16);
  return out.bytes.subarray(0, out.at);
}
