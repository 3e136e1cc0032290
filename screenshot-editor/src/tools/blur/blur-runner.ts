// Runs blurs in a worker, or on the page when no worker can start.
import { blurPixels } from "./blur";

interface Job {
  pixels: Uint8ClampedArray;
  width: number;
  height: number;
  done(pixels: Uint8ClampedArray): void;
}

let worker: Worker | null | undefined;
let nextId = 0;
const waiting = new Map<number, Job>();

const onPage = (job: Job) => job.done(blurPixels(job.pixels, job.width, job.height));

function startWorker(): Worker | null {
  try {
    const w = new Worker(new URL("./blur.worker.ts", import.meta.url), { type: "module" });
    w.onmessage = (event: MessageEvent<{ id: number; pixels: Uint8ClampedArray }>) => {
      waiting.get(event.data.id)?.done(event.data.pixels);
      waiting.delete(event.data.id);
    };
    // A worker that cannot load leaves its jobs, and later ones, to the page.
    w.onerror = () => {
      worker = null;
      const jobs = [...waiting.values()];
      waiting.clear();
      jobs.forEach(onPage);
    };
    return w;
  } catch {
    return null;
  }
}

// The input is copied to the worker, so the caller's pixels stay usable.
export function blurInBackground(pixels: Uint8ClampedArray, width: number, height: number): Promise<Uint8ClampedArray> {
  if (worker === undefined) worker = startWorker();
  return new Promise((done) => {
    const job = { pixels, width, height, done };
    if (!worker) return onPage(job);
    const id = nextId++;
    waiting.set(id, job);
    worker.postMessage({ id, pixels, width, height });
  });
}
