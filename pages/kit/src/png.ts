// A PNG encoder for pictures that the program decodes again at once (the clipboard copy re-encodes
// what it receives, from the overlay and the editor alike): Sub-filtered rows under a quick deflate
// (runs and literals; zlib's quickest level where one thread does it all), and no alpha channel when
// every pixel is opaque, as captures are. The engine's own encoder tries every filter on every row at
// a higher level and takes seconds for a full-screen picture; this takes a fraction of that.
import { inflateSync, zlibSync } from "fflate";
import { deflateRuns } from "./deflate";

const SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const FILTER_SUB = 1;
const COLOR_RGB = 2;
const COLOR_RGBA = 6;

let table: Int32Array | null = null;

function crcTable(): Int32Array {
  if (table) return table;
  table = new Int32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c;
  }
  return table;
}

// CRC-32 as PNG chunks and zip use it.
export function crc32(bytes: Uint8Array, start = 0, end = bytes.length): number {
  const t = crcTable();
  let c = -1;
  for (let i = start; i < end; i++) c = t[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

export function isOpaque(rgba: ArrayLike<number>): boolean {
  for (let i = 3; i < rgba.length; i += 4) {
    if (rgba[i] !== 255) return false;
  }
  return true;
}

// The scanlines as PNG stores them: a filter byte, then each byte minus the one a pixel to its left.
export function subFilteredRows(rgba: ArrayLike<number>, width: number, height: number, channels: 3 | 4): Uint8Array {
  const stride = 1 + width * channels;
  const out = new Uint8Array(stride * height);
  for (let y = 0; y < height; y++) {
    let o = y * stride;
    let i = y * width * 4;
    out[o++] = FILTER_SUB;
    let r = 0;
    let g = 0;
    let b = 0;
    let a = 0;
    for (let x = 0; x < width; x++, i += 4) {
      const nr = rgba[i];
      const ng = rgba[i + 1];
      const nb = rgba[i + 2];
      out[o++] = nr - r;
      out[o++] = ng - g;
      out[o++] = nb - b;
      r = nr;
      g = ng;
      b = nb;
      if (channels === 4) {
        const na = rgba[i + 3];
        out[o++] = na - a;
        a = na;
      }
    }
  }
  return out;
}

function putUint32(out: Uint8Array, at: number, value: number): void {
  out[at] = value >>> 24;
  out[at + 1] = (value >>> 16) & 0xff;
  out[at + 2] = (value >>> 8) & 0xff;
  out[at + 3] = value & 0xff;
}

// Writes one chunk at `at` (length, type, data, CRC over type and data); returns the end.
function putChunk(out: Uint8Array, at: number, type: string, data: Uint8Array): number {
  putUint32(out, at, data.length);
  for (let i = 0; i < 4; i++) out[at + 4 + i] = type.charCodeAt(i);
  out.set(data, at + 8);
  putUint32(out, at + 8 + data.length, crc32(out, at + 4, at + 8 + data.length));
  return at + 12 + data.length;
}

// Straight (not premultiplied) RGBA, as getImageData gives it, to a PNG file's bytes.
export function encodePng(rgba: ArrayLike<number>, width: number, height: number): Uint8Array {
  if (!Number.isSafeInteger(width) || !Number.isSafeInteger(height) || width <= 0 || height <= 0) {
    throw new Error(`invalid image size ${width}x${height}`);
  }
  if (rgba.length !== width * height * 4) {
    throw new Error(`${rgba.length} bytes for a ${width}x${height} image`);
  }
  const channels = isOpaque(rgba) ? 3 : 4;
  const header = new Uint8Array(13);
  putUint32(header, 0, width);
  putUint32(header, 4, height);
  header[8] = 8;
  header[9] = channels === 3 ? COLOR_RGB : COLOR_RGBA;
  const data = zlibSync(subFilteredRows(rgba, width, height, channels), { level: 1 });
  const out = new Uint8Array(SIGNATURE.length + 3 * 12 + header.length + data.length);
  out.set(SIGNATURE, 0);
  let at = putChunk(out, SIGNATURE.length, "IHDR", header);
  at = putChunk(out, at, "IDAT", data);
  putChunk(out, at, "IEND", new Uint8Array(0));
  return out;
}

// ---- banded encoding ----
// A picture split into bands of rows, each compressed on its own (in parallel workers), still makes
// one zlib stream: every band's deflate blocks end non-final on a byte boundary, the stream closes
// with an empty final block, and the bands' Adler-32 sums combine into the whole one. Each band is
// its own IDAT chunk padded with empty stored blocks to a multiple of three bytes, so every piece
// of the file converts to base64 on its own and the pieces join as one text.

const ADLER_BASE = 65521;
// zlib header: deflate, 32 KiB window, fastest level.
const ZLIB_HEADER = [0x78, 0x01];
const EMPTY_STORED = [0x00, 0x00, 0x00, 0xff, 0xff];
const EMPTY_FINAL_STORED = [0x01, 0x00, 0x00, 0xff, 0xff];

export function adler32(bytes: Uint8Array): number {
  let a = 1;
  let b = 0;
  for (let i = 0; i < bytes.length; ) {
    // Reduced often enough for the sums to stay small integers, which the engines keep fast.
    const end = Math.min(i + 3800, bytes.length);
    for (; i < end; i++) {
      a += bytes[i];
      b += a;
    }
    a %= ADLER_BASE;
    b %= ADLER_BASE;
  }
  return ((b << 16) | a) >>> 0;
}

// The Adler-32 of two byte runs joined, from each run's sum and the second run's length.
export function adler32Combine(first: number, second: number, secondLength: number): number {
  const rem = secondLength % ADLER_BASE;
  let sum1 = first & 0xffff;
  let sum2 = (rem * sum1) % ADLER_BASE;
  sum1 += (second & 0xffff) + ADLER_BASE - 1;
  sum2 += (first >>> 16) + (second >>> 16) + ADLER_BASE - rem;
  sum1 %= ADLER_BASE;
  sum2 %= ADLER_BASE;
  return ((sum2 << 16) | sum1) >>> 0;
}

export interface PngBand {
  chunk: Uint8Array; // a whole IDAT chunk, its length a multiple of three
  adler: number; // Adler-32 of the band's filtered rows
  length: number; // their byte count
  rows: number;
  deflated: number; // the band's deflate bytes in the chunk (without the zlib header)
}

// One band of rows (straight RGBA, `rows` rows of `width`) as an IDAT chunk; the first band carries
// the zlib header.
export function encodePngBand(rgba: ArrayLike<number>, width: number, rows: number, channels: 3 | 4, first: boolean): PngBand {
  const filtered = subFilteredRows(rgba, width, rows, channels);
  const deflated = deflateRuns(filtered);
  const size = deflated.length;
  const head = first ? ZLIB_HEADER.length : 0;
  // Empty stored blocks are five bytes: k of them, k = length mod 3, round the chunk up to a multiple of three.
  const padding = (12 + head + size) % 3;
  const dataLength = head + size + padding * EMPTY_STORED.length;
  const chunk = new Uint8Array(12 + dataLength);
  putUint32(chunk, 0, dataLength);
  chunk.set([0x49, 0x44, 0x41, 0x54], 4); // "IDAT"
  let at = 8;
  if (first) {
    chunk.set(ZLIB_HEADER, at);
    at += head;
  }
  chunk.set(deflated, at);
  at += size;
  for (let i = 0; i < padding; i++, at += EMPTY_STORED.length) chunk.set(EMPTY_STORED, at);
  putUint32(chunk, at, crc32(chunk, 4, at));
  return { chunk, adler: adler32(filtered), length: filtered.length, rows, deflated: dataLength - head };
}

// Signature and header: 33 bytes, a multiple of three.
export function pngHead(width: number, height: number, channels: 3 | 4): Uint8Array {
  if (!Number.isSafeInteger(width) || !Number.isSafeInteger(height) || width <= 0 || height <= 0) {
    throw new Error(`invalid image size ${width}x${height}`);
  }
  const header = new Uint8Array(13);
  putUint32(header, 0, width);
  putUint32(header, 4, height);
  header[8] = 8;
  header[9] = channels === 3 ? COLOR_RGB : COLOR_RGBA;
  const out = new Uint8Array(SIGNATURE.length + 12 + header.length);
  out.set(SIGNATURE, 0);
  putChunk(out, SIGNATURE.length, "IHDR", header);
  return out;
}

// The stream's end after the bands, in order: the final empty block and the whole Adler-32, the
// list of bands, then IEND.
export function pngTail(bands: ReadonlyArray<Pick<PngBand, "adler" | "length" | "rows" | "deflated">>): Uint8Array {
  let adler = 1;
  for (const band of bands) adler = adler32Combine(adler, band.adler, band.length);
  const data = new Uint8Array(EMPTY_FINAL_STORED.length + 4);
  data.set(EMPTY_FINAL_STORED, 0);
  putUint32(data, EMPTY_FINAL_STORED.length, adler);
  const list = new Uint8Array(8 * bands.length);
  bands.forEach((band, i) => {
    putUint32(list, 8 * i, band.rows);
    putUint32(list, 8 * i + 4, band.deflated);
  });
  const out = new Uint8Array(12 + data.length + 12 + list.length + 12);
  let at = putChunk(out, 0, "IDAT", data);
  at = putChunk(out, at, BANDS_CHUNK, list);
  putChunk(out, at, "IEND", new Uint8Array(0));
  return out;
}

// Where each band of a picture `height` rows tall starts, for `count` bands of near-equal size.
export function bandStarts(height: number, count: number): number[] {
  const n = Math.max(1, Math.min(count, height));
  return Array.from({ length: n + 1 }, (_, i) => Math.round((i * height) / n));
}

// The banded encoding in this thread, for where no worker can run.
export function encodePngBanded(rgba: Uint8Array, width: number, height: number, count: number): Uint8Array {
  if (rgba.length !== width * height * 4) throw new Error(`${rgba.length} bytes for a ${width}x${height} image`);
  const channels = isOpaque(rgba) ? 3 : 4;
  const starts = bandStarts(height, count);
  const head = pngHead(width, height, channels);
  const bands = starts.slice(1).map((end, i) =>
    encodePngBand(rgba.subarray(starts[i] * width * 4, end * width * 4), width, end - starts[i], channels, i === 0),
  );
  const tail = pngTail(bands);
  const out = new Uint8Array(head.length + bands.reduce((n, b) => n + b.chunk.length, 0) + tail.length);
  let at = 0;
  for (const part of [head, ...bands.map((b) => b.chunk), tail]) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

// ---- banded decoding ----
// This encoder and the program's own compress each band of rows on its own and list the bands in a
// private chunk: per band its row count and its deflate bytes, which follow one another in the zlib
// stream after its two header bytes. No band but the first starts on a row filtered against the
// row above, so each band inflates and unfilters on its own, and the bands of a full-screen picture
// decode in parallel where the engine's decoder takes them one after another.
const BANDS_CHUNK = "vxBD"; // ancillary, private, not to be copied into an edited file
// Past this a band is not one of ours.
const MAX_BAND_BYTES = 1 << 30;

export interface BandedPng {
  width: number;
  height: number;
  channels: 3 | 4;
  bands: Array<{ y: number; rows: number; at: number; size: number }>; // each band's deflate bytes in the file
}

// The bands of a PNG that lists them (each within one IDAT chunk, as ours are), or null for any
// other PNG.
export function readBandedPng(file: Uint8Array): BandedPng | null {
  return bandedLayout((at, length) => file.subarray(at, at + length), file.length);
}

// The same from the file's base64 text, decoding only the few bytes that say where things are.
export function readBandedPngBase64(text: string): BandedPng | null {
  const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  if (text.length % 4 !== 0) return null;
  try {
    return bandedLayout((at, length) => base64Bytes(text, at, length), (text.length / 4) * 3 - padding);
  } catch {
    return null; // not base64
  }
}

// The least of a file's base64 text that holds bytes `at` to `at + length`, and where they start
// in what it decodes to.
export function base64Piece(text: string, at: number, length: number): { piece: string; skip: number } {
  const from = Math.floor(at / 3) * 4;
  return { piece: text.slice(from, Math.min(text.length, Math.ceil((at + length) / 3) * 4)), skip: at % 3 };
}

// Bytes `at` to `at + length` of the file whose base64 text this is.
export function base64Bytes(text: string, at: number, length: number): Uint8Array {
  const { piece, skip } = base64Piece(text, at, length);
  return base64ToBytes(piece).subarray(skip, skip + length);
}

export type Base64Decoder = (text: string) => Uint8Array<ArrayBuffer>;

// The engine's own base64 decoder, where it has one.
export function engineBase64(): Base64Decoder | null {
  const decode = (Uint8Array as unknown as { fromBase64?: Base64Decoder }).fromBase64;
  return typeof decode === "function" ? (text) => decode.call(Uint8Array, text) : null;
}

function base64ToBytes(text: string): Uint8Array {
  const engine = engineBase64();
  if (engine) return engine(text);
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

function bandedLayout(read: (at: number, length: number) => Uint8Array, size: number): BandedPng | null {
  if (size < 8) return null;
  const signature = read(0, 8);
  if (!SIGNATURE.every((b, i) => signature[i] === b)) return null;
  let header: Uint8Array | null = null;
  let list: Uint8Array | null = null;
  const image: Array<{ at: number; length: number }> = []; // IDAT data in the file
  for (let at = 8; at + 12 <= size; ) {
    const head = read(at, 8);
    const length = new DataView(head.buffer, head.byteOffset, 8).getUint32(0);
    if (at + 12 + length > size) return null;
    const type = String.fromCharCode(...head.subarray(4, 8));
    if (type === "IHDR") header = read(at + 8, length);
    else if (type === "IDAT") image.push({ at: at + 8, length });
    else if (type === BANDS_CHUNK) list = read(at + 8, length);
    else if (type === "IEND") break;
    at += 12 + length;
  }
  if (!header || header.length !== 13 || !list || list.length === 0 || list.length % 8 !== 0) return null;
  const fields = new DataView(header.buffer, header.byteOffset, header.length);
  const [width, height] = [fields.getUint32(0), fields.getUint32(4)];
  const [depth, color, compression, filter, interlace] = header.subarray(8);
  if (width === 0 || height === 0 || depth !== 8 || (color !== COLOR_RGB && color !== COLOR_RGBA)) return null;
  if (compression !== 0 || filter !== 0 || interlace !== 0) return null;
  const channels = color === COLOR_RGB ? 3 : 4;
  if (image.length === 0 || image[0].length < 2) return null;
  const [cmf, flags] = read(image[0].at, 2);
  if ((cmf & 0x0f) !== 8 || flags & 0x20 || ((cmf << 8) | flags) % 31 !== 0) return null;
  const sizes = new DataView(list.buffer, list.byteOffset, list.length);
  const bands: BandedPng["bands"] = [];
  let y = 0;
  // Where each IDAT chunk's data starts in the zlib stream.
  let chunk = 0;
  let chunkStart = 0;
  for (let i = 0, offset = 2; i < list.length; i += 8) {
    const [rows, bytes] = [sizes.getUint32(i), sizes.getUint32(i + 4)];
    if (rows === 0 || rows * (1 + width * channels) > MAX_BAND_BYTES) return null;
    while (chunk < image.length && offset >= chunkStart + image[chunk].length) chunkStart += image[chunk++].length;
    if (chunk === image.length || offset + bytes > chunkStart + image[chunk].length) return null;
    bands.push({ y, rows, at: image[chunk].at + offset - chunkStart, size: bytes });
    y += rows;
    offset += bytes;
  }
  return y === height ? { width, height, channels, bands } : null;
}

// Opaque RGBA as the program writes a capture's band, as a zlib stream: RGB rows, the first
// unfiltered and the rest filtered against the row above, under dynamic codes. The decoder takes
// other paths through such bands than through this encoder's.
export function captureBand(rgba: Uint8Array, width: number, rows: number): Uint8Array {
  const stride = width * 3;
  const filtered = new Uint8Array((stride + 1) * rows);
  for (let r = 0; r < rows; r++) {
    const o = r * (stride + 1);
    filtered[o] = r === 0 ? 0 : 2;
    for (let x = 0; x < width; x++) {
      for (let c = 0; c < 3; c++) {
        const i = (r * width + x) * 4 + c;
        filtered[o + 1 + x * 3 + c] = rgba[i] - (r === 0 ? 0 : rgba[i - width * 4]);
      }
    }
  }
  return zlibSync(filtered, { level: 1 });
}

// One band's rows as straight RGBA. `first`: the picture's first band, whose first row has no row
// above; any other band must not start on a row that refers to one.
export function decodePngBand(data: Uint8Array, width: number, rows: number, channels: 3 | 4, first: boolean): Uint8ClampedArray {
  const stride = width * channels;
  const size = (stride + 1) * rows;
  // A band but the last ends on a byte boundary without a final block, which the inflater asks for:
  // an empty one closes it (after the last band's own it is never read).
  const closed = new Uint8Array(data.length + EMPTY_FINAL_STORED.length);
  closed.set(data);
  closed.set(EMPTY_FINAL_STORED, data.length);
  const raw = inflateSync(closed, { out: new Uint8Array(size) });
  if (raw.length !== size) throw new Error("a band's data ends before its rows");
  for (let r = 0; r < rows; r++) {
    const at = r * (stride + 1) + 1;
    const kind = raw[at - 1];
    const above = r > 0 ? at - stride - 1 : -1;
    if (above < 0 && !first && kind >= 2) throw new Error("a band starts on a row that refers to the band above");
    unfilterRow(raw, at, above, stride, channels, kind);
  }
  const out = new Uint8ClampedArray(width * rows * 4);
  if (channels === 4) {
    for (let r = 0; r < rows; r++) out.set(raw.subarray(r * (stride + 1) + 1, (r + 1) * (stride + 1)), r * stride);
  } else {
    for (let r = 0, o = 0; r < rows; r++) {
      for (let i = r * (stride + 1) + 1, end = i + stride; i < end; i += 3, o += 4) {
        out[o] = raw[i];
        out[o + 1] = raw[i + 1];
        out[o + 2] = raw[i + 2];
        out[o + 3] = 255;
      }
    }
  }
  return out;
}

// Undoes a row's filter in place; `above` is where the row above starts, or -1 (a row of zeros).
function unfilterRow(raw: Uint8Array, at: number, above: number, stride: number, bpp: number, kind: number): void {
  const up = (i: number) => (above < 0 ? 0 : raw[above + i]);
  switch (kind) {
    case 0:
      return;
    case 1:
      for (let i = bpp; i < stride; i++) raw[at + i] += raw[at + i - bpp];
      return;
    case 2:
      if (above >= 0) for (let i = 0; i < stride; i++) raw[at + i] += raw[above + i];
      return;
    case 3:
      for (let i = 0; i < stride; i++) raw[at + i] += ((i >= bpp ? raw[at + i - bpp] : 0) + up(i)) >> 1;
      return;
    case 4:
      for (let i = 0; i < stride; i++) {
        const a = i >= bpp ? raw[at + i - bpp] : 0;
        const b = up(i);
        const c = i >= bpp ? up(i - bpp) : 0;
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        raw[at + i] += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      return;
    default:
      throw new Error(`unknown row filter ${kind}`);
  }
}

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const CODES = Uint8Array.from(ALPHABET, (c) => c.charCodeAt(0));
const PAD = "=".charCodeAt(0);

// Standard base64 with padding, without building a byte-per-character string first.
export function bytesToBase64(bytes: Uint8Array): string {
  const out = new Uint8Array(Math.ceil(bytes.length / 3) * 4);
  let o = 0;
  let i = 0;
  for (const whole = bytes.length - (bytes.length % 3); i < whole; i += 3) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o++] = CODES[v >>> 18];
    out[o++] = CODES[(v >>> 12) & 63];
    out[o++] = CODES[(v >>> 6) & 63];
    out[o++] = CODES[v & 63];
  }
  const rest = bytes.length - i;
  if (rest > 0) {
    const v = (bytes[i] << 16) | (rest === 2 ? bytes[i + 1] << 8 : 0);
    out[o++] = CODES[v >>> 18];
    out[o++] = CODES[(v >>> 12) & 63];
    out[o++] = rest === 2 ? CODES[(v >>> 6) & 63] : PAD;
    out[o++] = PAD;
  }
  return new TextDecoder().decode(out);
}

// The canvas's pixels as base64 PNG, for a command that decodes them again.
export function canvasToPngBase64(canvas: HTMLCanvasElement): string {
  const { width, height } = canvas;
  const pixels = canvas.getContext("2d")!.getImageData(0, 0, width, height).data;
  return bytesToBase64(encodePng(pixels, width, height));
}
