// Runs blurs on a few workers, each on a band of rows, or on the page when no worker can start.
import { BLUR_RADIUS, blurPixels, blurRows } from "./blur";

// One band's job, as the worker receives it (with an id).
export interface Band {
  pixels: Uint8ClampedArray;
  width: number;
  height: number;
  first: number;
  from: number;
  to: number;
}

interface Job {
  band: Band;
  done(pixels: Uint8ClampedArray): void;
}

// Bands below this many rows are not worth another worker's round trip.
const MIN_BAND_ROWS = 24;
// Two leave the page's own thread, its compositor and the program a core of their own on a small
// machine: more made the page stall while they ran.
const MAX_WORKERS = 2;

let pool: Worker[] | null = null;
let nextId = 0;
const waiting = new Map<number, Job>();

const onPage = (job: Job) => {
  const { pixels, width, height, first, from, to } = job.band;
  job.done(blurRows(pixels, width, height, first, from, to));
};

function startPool(): Worker[] {
  const size = Math.max(1, Math.min(MAX_WORKERS, (navigator.hardwareConcurrency || 2) - 1));
  const workers: Worker[] = [];
  try {
    for (let i = 0; i < size; i++) {
      const w = new Worker(new URL("./blur.worker.ts", import.meta.url), { type: "module" });
      w.onmessage = (event: MessageEvent<{ id: number; pixels: Uint8ClampedArray }>) => {
        waiting.get(event.data.id)?.done(event.data.pixels);
        waiting.delete(event.data.id);
      };
      // A worker that cannot load leaves its jobs, and later ones, to the page.
      w.onerror = () => {
        for (const other of workers) other.terminate();
        pool = [];
        const jobs = [...waiting.values()];
        waiting.clear();
        jobs.forEach(onPage);
      };
      workers.push(w);
    }
  } catch {
    for (const w of workers) w.terminate();
    return [];
  }
  return workers;
}

function run(worker: Worker | undefined, band: Band): Promise<Uint8ClampedArray> {
  return new Promise((done) => {
    const job = { band, done };
    if (!worker) return onPage(job);
    const id = nextId++;
    waiting.set(id, job);
    worker.postMessage({ id, ...band }, [band.pixels.buffer]);
  });
}

// Starts the workers and runs a small blur on each, so the first real one finds them loaded and
// their code compiled.
export function warmBlur(): void {
  if (pool) return;
  pool = startPool();
  const size = 64;
  for (const worker of pool) {
    const band = { pixels: new Uint8ClampedArray(size * size * 4), width: size, height: size, first: 0, from: 0, to: size };
    void run(worker, band);
  }
}

// The caller's pixels stay usable: each band gets its own copy of the rows it reads.
export async function blurInBackground(pixels: Uint8ClampedArray, width: number, height: number): Promise<Uint8ClampedArray> {
  if (!pool) pool = startPool();
  if (pool.length === 0) return blurPixels(pixels, width, height);
  const bands = Math.max(1, Math.min(pool.length, Math.floor(height / MIN_BAND_ROWS)));
  const line = width * 4;
  const parts: Promise<Uint8ClampedArray>[] = [];
  const starts: number[] = [];
  for (let b = 0; b < bands; b++) {
    const from = Math.floor((b * height) / bands);
    const to = Math.floor(((b + 1) * height) / bands);
    const first = Math.max(0, from - BLUR_RADIUS);
    const last = Math.min(height, to + BLUR_RADIUS);
    starts.push(from);
    parts.push(run(pool[b], { pixels: pixels.slice(first * line, last * line), width, height, first, from, to }));
  }
  const out = new Uint8ClampedArray(pixels.length);
  const done = await Promise.all(parts);
  done.forEach((part, b) => out.set(part, starts[b] * line));
  return out;
}
