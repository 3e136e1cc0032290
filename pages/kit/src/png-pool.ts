// The quick PNG encoder spread over a few workers, for copies the program decodes at once: the page
// reads the picture band by band and hands each band to a worker as soon as it is read, so reading,
// compressing and base64 overlap. The workers start (and compile their code on a small picture) when
// the page calls warmPngWorkers, so the first copy after start is as quick as the later ones. A
// picture whose bytes the page already holds goes to the workers without any canvas.
import {
  bandStarts,
  base64Piece,
  bytesToBase64,
  canvasToPngBase64,
  captureBand,
  encodePng,
  isOpaque,
  pngHead,
  pngTail,
  readBandedPngBase64,
} from "./png";
import type { BandReply, BandRequest, DecodeRequest } from "./png-worker";

const MAX_WORKERS = 4;
// More bands than workers, so that a worker starts while the page still reads the later rows.
const BANDS_PER_WORKER = 2;

interface Waiter {
  resolve(reply: BandReply): void;
  reject(error: unknown): void;
}

let workers: Worker[] | null = null;
let unusable = false;
let nextId = 1;
const waiting = new Map<number, Waiter>();

// Band buffers the workers gave back, for the next picture's bands. Memory the page lets go of soon
// goes back to the system, and the first touch of new memory costs many times the copy into it;
// these stay touched, for every later copy and for the first, which gets the warm-up's. A band may
// get a larger buffer; the worker reads its own part.
const spare: ArrayBuffer[] = [];
const MAX_SPARE = MAX_WORKERS * BANDS_PER_WORKER;
const MAX_SPARE_BYTES = 16 * 1024 * 1024;

function bandBuffer(bytes: number): Uint8Array<ArrayBuffer> {
  let best = -1;
  spare.forEach((buffer, i) => {
    if (buffer.byteLength >= bytes && (best < 0 || buffer.byteLength < spare[best].byteLength)) best = i;
  });
  return best < 0 ? new Uint8Array(bytes) : new Uint8Array(spare.splice(best, 1)[0], 0, bytes);
}

// Keeps the larger buffers, within the limits.
function keepBuffers(buffers: ArrayBuffer[]): void {
  spare.push(...buffers.filter((buffer) => buffer.byteLength > 0));
  spare.sort((a, b) => b.byteLength - a.byteLength);
  let total = spare.reduce((sum, buffer) => sum + buffer.byteLength, 0);
  while (spare.length > MAX_SPARE || total > MAX_SPARE_BYTES) total -= spare.pop()!.byteLength;
}

function workerCount(): number {
  const cores = Number(globalThis.navigator?.hardwareConcurrency) || 2;
  return Math.max(2, Math.min(MAX_WORKERS, cores - 1));
}

function failAll(error: unknown): void {
  for (const waiter of waiting.values()) waiter.reject(error);
  waiting.clear();
}

function pool(): Worker[] | null {
  if (workers || unusable) return workers;
  if (typeof Worker !== "function") {
    unusable = true;
    return null;
  }
  try {
    workers = Array.from({ length: workerCount() }, () => {
      const worker = new Worker(new URL("./png-worker.ts", import.meta.url), { type: "module" });
      worker.onmessage = (event: MessageEvent<BandReply>) => {
        const waiter = waiting.get(event.data.id);
        if (!waiter) return;
        waiting.delete(event.data.id);
        if (event.data.error !== undefined) waiter.reject(new Error(event.data.error));
        else waiter.resolve(event.data);
      };
      // A worker that cannot run (its script refused or failed) sends the encoding back to the page.
      worker.onerror = (event) => {
        event.preventDefault();
        unusable = true;
        workers?.forEach((w) => w.terminate());
        workers = null;
        failAll(new Error(`PNG worker failed: ${event.message || "no script"}`));
      };
      return worker;
    });
  } catch {
    unusable = true;
    workers = null;
  }
  return workers;
}

function send(worker: Worker, request: Omit<BandRequest, "id"> | Omit<DecodeRequest, "id">): Promise<BandReply> {
  const id = nextId++;
  return new Promise<BandReply>((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    worker.postMessage({ ...request, id }, "decode" in request ? [] : [request.pixels]);
  });
}

// Starts the workers and runs each over bands of a full-screen copy's band size (1080 rows over four
// workers, two bands each): an opaque one three times, then a translucent one. The engine compiles
// its quickest code only for loops that ran long and often enough; fewer or smaller bands left the
// first copy after start to finish that compiling.
export function warmPngWorkers(): void {
  const started = pool();
  if (!started) return;
  const width = 1920;
  const rows = 135;
  const picture = (alpha: number) => {
    const pixels = new Uint8Array(width * rows * 4);
    for (let i = 0; i < pixels.length; i++) pixels[i] = (i & 3) === 3 ? alpha : (i * 2654435761) >>> 27;
    return pixels;
  };
  // And a band of a capture to decode, in the program's own form.
  const band = captureBand(picture(255), width, rows);
  const decode = { decode: bytesToBase64(band), skip: 2, size: band.length - 6, width, rows, channels: 3 as const, first: true };
  for (const worker of started) {
    send(worker, decode).catch(() => {});
    for (const alpha of [255, 255, 255, 128]) {
      send(worker, { pixels: picture(alpha).buffer, width, rows, first: true }).then((reply) => keepBuffers([reply.pixels]), () => {});
    }
  }
}

// A PNG that lists its bands (as this encoder and the program's write them), from its base64 text,
// decoded band by band in the workers onto a new canvas: each worker decodes its own part of the
// text. Null for any other PNG or where no worker can run, for the engine to decode.
export function decodeBandedPngToCanvas(base64: string): Promise<HTMLCanvasElement> | null {
  const layout = readBandedPngBase64(base64);
  const started = layout && pool();
  if (!layout || !started) return null;
  const { width, height, channels } = layout;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d")!;
  const bands = layout.bands.map(async (band, i) => {
    const { piece, skip } = base64Piece(base64, band.at, band.size);
    const request = { decode: piece, skip, size: band.size, width, rows: band.rows, channels, first: i === 0 };
    const reply = await send(started[i % started.length], request);
    context.putImageData(new ImageData(new Uint8ClampedArray(reply.pixels), width, band.rows), 0, band.y);
    keepBuffers([reply.pixels]);
  });
  return Promise.all(bands).then(() => canvas);
}

function tailOf(replies: BandReply[]): Uint8Array {
  return pngTail(replies.map((r) => ({ adler: r.adler ?? 0, length: r.length ?? 0, rows: r.rows ?? 0, deflated: r.deflated ?? 0 })));
}

async function encodeInWorkers(canvas: HTMLCanvasElement, started: Worker[]): Promise<string> {
  const { width, height } = canvas;
  const context = canvas.getContext("2d")!;
  const starts = bandStarts(height, started.length * BANDS_PER_WORKER);
  const bands = starts.slice(1).map((end, i) => ({ y: starts[i], rows: end - starts[i], worker: started[i % started.length] }));
  const first = bands.map((band, i) => {
    const pixels = context.getImageData(0, band.y, width, band.rows).data.buffer as ArrayBuffer;
    return send(band.worker, { pixels, width, rows: band.rows, first: i === 0 });
  });
  let replies = await Promise.all(first);
  // Every band in one format: a translucent band anywhere makes the opaque ones RGBA too.
  if (replies.some((r) => r.channels === 4) && replies.some((r) => r.channels === 3)) {
    replies = await Promise.all(
      replies.map((reply, i) =>
        reply.channels === 4
          ? reply
          : send(bands[i].worker, { pixels: reply.pixels, width, rows: bands[i].rows, first: i === 0, channels: 4 }),
      ),
    );
  }
  keepBuffers(replies.map((r) => r.pixels));
  const channels = replies[0].channels ?? 4;
  const tail = tailOf(replies);
  return bytesToBase64(pngHead(width, height, channels)) + replies.map((r) => r.base64).join("") + bytesToBase64(tail);
}

export interface PixelRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

// Copies `rect` of a straight RGBA picture `width` pixels wide out row by row, into `out` (its
// size); none of `rgba` is kept.
export function cropRgba(rgba: Uint8Array, width: number, rect: PixelRect, out = new Uint8Array(rect.width * 4 * rect.height)): Uint8Array {
  const rowBytes = rect.width * 4;
  if (rect.x === 0 && rect.width === width) {
    out.set(rgba.subarray(rect.y * rowBytes, (rect.y + rect.height) * rowBytes));
    return out;
  }
  for (let row = 0; row < rect.height; row++) {
    const from = ((rect.y + row) * width + rect.x) * 4;
    out.set(rgba.subarray(from, from + rowBytes), row * rowBytes);
  }
  return out;
}

// A region of a straight RGBA picture (`rgba`, `width` pixels wide) as base64 PNG, or null when a
// pixel in it is not opaque or the region is not whole pixels inside the picture: a canvas would
// premultiply such a pixel (or leave the outside blank), so the caller composes those through one
// to stay identical. The region is copied out before the first await, so the caller's buffer may be
// reused as soon as this returns its promise.
export async function encodeOpaqueRegionPngBase64(rgba: Uint8Array, width: number, rect: PixelRect): Promise<string | null> {
  const height = width > 0 ? Math.floor(rgba.length / (width * 4)) : 0;
  const inside =
    [rect.x, rect.y, rect.width, rect.height].every(Number.isSafeInteger) &&
    rect.width > 0 &&
    rect.height > 0 &&
    rect.x >= 0 &&
    rect.y >= 0 &&
    rect.x + rect.width <= width &&
    rect.y + rect.height <= height;
  if (!inside) return null;
  const started = pool();
  if (!started) {
    const pixels = cropRgba(rgba, width, rect);
    return isOpaque(pixels) ? bytesToBase64(encodePng(pixels, rect.width, rect.height)) : null;
  }
  const starts = bandStarts(rect.height, started.length * BANDS_PER_WORKER);
  const bands = starts.slice(1).map((end, i) => {
    const band = { x: rect.x, y: rect.y + starts[i], width: rect.width, height: end - starts[i] };
    const pixels = cropRgba(rgba, width, band, bandBuffer(band.width * 4 * band.height)).buffer as ArrayBuffer;
    return send(started[i % started.length], { pixels, width: rect.width, rows: band.height, first: i === 0 });
  });
  let replies: BandReply[];
  try {
    replies = await Promise.all(bands);
  } catch (error) {
    // Workers that cannot run leave it to the caller's own way.
    if (unusable) return null;
    throw error;
  }
  keepBuffers(replies.map((r) => r.pixels));
  if (replies.some((r) => r.channels !== 3)) return null;
  const tail = tailOf(replies);
  return bytesToBase64(pngHead(rect.width, rect.height, 3)) + replies.map((r) => r.base64).join("") + bytesToBase64(tail);
}

// The canvas's pixels as base64 PNG; in this thread when no worker can run.
export async function encodeCanvasPngBase64(canvas: HTMLCanvasElement): Promise<string> {
  const started = pool();
  if (started && canvas.width > 0 && canvas.height > 0) {
    try {
      return await encodeInWorkers(canvas, started);
    } catch (error) {
      if (!unusable) throw error;
    }
  }
  return canvasToPngBase64(canvas);
}
