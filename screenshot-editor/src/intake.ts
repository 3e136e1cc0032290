// The editor's intake of its screenshot: the program sets `window.__SCREENSHOT_DATA__` a moment
// after the window opens and then fires `screenshot-data-ready`. The page takes the first
// non-empty value from the global, the event or a poll, and gives up after a while. A page built
// ahead of its window's first showing only listens, for as long as it takes: the program shows the
// window and fires the event together. The page's I/O comes in as arguments so the rules run
// without a browser.

import { type Base64Decoder, engineBase64 } from "@vexamora/page-kit/png";

export const POLL_INTERVAL_MS = 50;
export const WAIT_LIMIT_MS = 5000;
export const TIMEOUT_MESSAGE = "Timeout waiting for screenshot data";
export const DATA_READY_EVENT = "screenshot-data-ready";
// Emitted to the program once the intake listens: hand-overs may then fire at once.
export const PAGE_READY_EVENT = "editor-page-ready";

export interface DataWaitIO {
  // The global as it is now.
  read(): unknown;
  // Calls `ready` on every data-ready event; answers the unsubscribe.
  listen(ready: () => void): () => void;
  // A repeating timer and a one-shot timer; each answers its cancel.
  every(ms: number, tick: () => void): () => void;
  after(ms: number, fire: () => void): () => void;
}

export type DataOutcome = { kind: "data"; value: string } | { kind: "timeout" };

// The value as the page takes it: a non-empty text, else nothing.
export function usableData(value: unknown): string | null {
  return typeof value === "string" && value.length > 0 ? value : null;
}

export interface WaitOptions {
  // The window was built ahead and is still hidden: no poll and no time limit.
  builtAhead?: boolean;
}

// Settles once: with the first usable value, or with a timeout. Nothing listens or polls after.
export function waitForScreenshotData(io: DataWaitIO, options: WaitOptions = {}): Promise<DataOutcome> {
  const present = usableData(io.read());
  if (present !== null) return Promise.resolve({ kind: "data", value: present });
  return new Promise((resolve) => {
    const stops: (() => void)[] = [];
    let done = false;
    const finish = (outcome: DataOutcome) => {
      if (done) return;
      done = true;
      for (const stop of stops) stop();
      resolve(outcome);
    };
    // The event carries only a length: the global is what counts.
    const check = () => {
      const value = usableData(io.read());
      if (value !== null) finish({ kind: "data", value });
    };
    stops.push(io.listen(check));
    if (options.builtAhead) return;
    stops.push(io.every(POLL_INTERVAL_MS, check));
    stops.push(io.after(WAIT_LIMIT_MS, () => finish({ kind: "timeout" })));
  });
}

export function isRemoteImage(value: string): boolean {
  return value.startsWith("http://") || value.startsWith("https://");
}

// What an image element can show: a remote address goes through the program (which answers a data
// URI), anything else is used as it is.
export function imageSource(value: string, fetchRemote: (url: string) => Promise<string>): Promise<string> {
  return isRemoteImage(value) ? fetchRemote(value) : Promise.resolve(value);
}

// The bytes of a base64 data URL as a blob of its type, or null for anything else (or without a
// decoder). The picture is shown from the blob's short address: an image whose address is the
// data URL itself copies megabytes on every read of its `src`, and the canvas library reads it for
// each node made from the picture, on every history step.
export function dataUrlBlob(value: string, decode: Base64Decoder | null = engineBase64()): Blob | null {
  if (!decode || !value.startsWith("data:")) return null;
  const comma = value.indexOf(",");
  const header = comma < 0 ? "" : value.slice(5, comma);
  if (!/;base64$/i.test(header)) return null;
  try {
    return new Blob([decode(value.slice(comma + 1))], { type: header.split(";")[0] });
  } catch {
    return null;
  }
}
