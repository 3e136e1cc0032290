// A region blurred band by band, with its pixels read and written a few rows at a time: reading or
// writing a whole large region at once holds the page's thread for longer than a frame.
import { BLUR_RADIUS } from "./blur";

// One band's job: the rows `from`..`to` of a region `height` rows high, with the rows it reads
// (from `first` on) in `pieces`, as they were read.
export interface Band {
  pieces: Uint8ClampedArray[];
  width: number;
  height: number;
  first: number;
  from: number;
  to: number;
}

export interface RegionIO {
  width: number;
  height: number;
  // The region's rows `top`..`top + rows` as RGBA, in a buffer of their own.
  read(top: number, rows: number): Uint8ClampedArray;
  // Blurred rows: `band` holds the region's rows from `top` on; rows `from`..`from + rows` go out.
  write(band: Uint8ClampedArray, top: number, from: number, rows: number): void;
}

// Runs one band and answers its blurred rows `from`..`to`.
export type BandRunner = (band: Band) => Promise<Uint8ClampedArray>;

// Bands below this many rows are not worth another worker's round trip.
const MIN_BAND_ROWS = 24;
// About a megabyte of pixels per read or write.
export const PIECE_PIXELS = 1 << 18;

const nextTask = () => new Promise<void>((resume) => setTimeout(resume, 0));

// The band's rows `first`..`last`, read a piece at a time, the page's other work running between.
// They are joined where the band runs: a band-sized buffer, new pages every time, costs the page's
// thread more than reading the pieces does.
async function readRows(io: RegionIO, first: number, last: number, pieceRows: number): Promise<Uint8ClampedArray[]> {
  const pieces: Uint8ClampedArray[] = [];
  for (let top = first; top < last; top += pieceRows) {
    if (top > first) await nextTask();
    pieces.push(io.read(top, Math.min(pieceRows, last - top)));
  }
  return pieces;
}

// A band's rows as one buffer.
export function bandPixels(band: Band): Uint8ClampedArray {
  if (band.pieces.length === 1) return band.pieces[0];
  const pixels = new Uint8ClampedArray(band.pieces.reduce((sum, piece) => sum + piece.length, 0));
  let at = 0;
  for (const piece of band.pieces) {
    pixels.set(piece, at);
    at += piece.length;
  }
  return pixels;
}

async function writeRows(io: RegionIO, band: Uint8ClampedArray, from: number, to: number, pieceRows: number): Promise<void> {
  for (let top = from; top < to; top += pieceRows) {
    if (top > from) await nextTask();
    io.write(band, from, top, Math.min(pieceRows, to - top));
  }
}

// Splits the region into one band per runner (fewer for a short region); each band is read while
// the ones before it run, and written as soon as it comes back.
export async function blurInPieces(io: RegionIO, runners: BandRunner[], pieceRows = pieceRowsFor(io.width)): Promise<void> {
  const { width, height } = io;
  const bands = Math.max(1, Math.min(runners.length, Math.floor(height / MIN_BAND_ROWS)));
  const written: Promise<void>[] = [];
  for (let b = 0; b < bands; b++) {
    const from = Math.floor((b * height) / bands);
    const to = Math.floor(((b + 1) * height) / bands);
    const first = Math.max(0, from - BLUR_RADIUS);
    const last = Math.min(height, to + BLUR_RADIUS);
    if (b > 0) await nextTask();
    const pieces = await readRows(io, first, last, pieceRows);
    written.push(runners[b]({ pieces, width, height, first, from, to }).then((out) => writeRows(io, out, from, to, pieceRows)));
  }
  await Promise.all(written);
}

export function pieceRowsFor(width: number): number {
  return Math.max(1, Math.floor(PIECE_PIXELS / Math.max(1, width)));
}
