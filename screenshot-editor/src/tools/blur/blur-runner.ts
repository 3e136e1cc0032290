// Runs blurs on a few workers, each on a band of rows, or on the page when no worker can start.
import { blurPixels, blurRows } from "./blur";
import { type Band, bandPixels, blurInPieces, type RegionIO } from "./blur-pieces";

interface Job {
  band: Band;
  done(pixels: Uint8ClampedArray): void;
}

// Two leave the page's own thread, its compositor and the program a core of their own on a small
// machine: more made the page stall while they ran.
const MAX_WORKERS = 2;

let pool: Worker[] | null = null;
let nextId = 0;
const waiting = new Map<number, Job>();

const onPage = (job: Job) => {
  const { width, height, first, from, to } = job.band;
  job.done(blurRows(bandPixels(job.band), width, height, first, from, to));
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
    worker.postMessage({ id, ...band }, band.pieces.map((piece) => piece.buffer));
  });
}

// Starts the workers and runs a small blur on each, so the first real one finds them loaded and
// their code compiled.
export function warmBlur(): void {
  if (pool) return;
  pool = startPool();
  const size = 64;
  for (const worker of pool) {
    const band = { pieces: [new Uint8ClampedArray(size * size * 4)], width: size, height: size, first: 0, from: 0, to: size };
    void run(worker, band);
  }
}

// Blurs the region that `io` reads, writing the result through it; a worker that fails leaves its
// band to the page.
export async function blurRegion(io: RegionIO): Promise<void> {
  if (!pool) pool = startPool();
  if (pool.length === 0) {
    io.write(blurPixels(io.read(0, io.height), io.width, io.height), 0, 0, io.height);
    return;
  }
  await blurInPieces(io, pool.map((_, i) => (band: Band) => run(pool?.[i], band)));
}
