// A PNG encoder for pictures that the program decodes again at once (the clipboard copy re-encodes
// what it receives, from the overlay and the editor alike): zlib's quickest level over Sub-filtered
// rows, and no alpha channel when every pixel is opaque, as captures are. The engine's own encoder tries every filter on every row at a
// higher level and takes seconds for a full-screen picture; this takes a fraction of that.
import { zlibSync } from "fflate";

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
