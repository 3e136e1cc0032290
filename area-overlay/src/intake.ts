// The overlay's intake of its monitor's pixels: ask for the raw capture, check it, paint it, keep it
// while the showing lasts (a copy of the bare crop reads it instead of the canvas) and hand the
// buffer back when the showing ends. The page's I/O comes in as arguments so the rules run without
// a browser.

export const BYTES_PER_PIXEL = 4;

// Why `reply` cannot be painted as a width × height RGBA image, or null when it can.
export function pixelReplyFault(reply: unknown, width: number, height: number): string | null {
  if (!Number.isSafeInteger(width) || !Number.isSafeInteger(height) || width <= 0 || height <= 0) {
    return `invalid capture size ${width}x${height}`;
  }
  if (!(reply instanceof ArrayBuffer)) return "the pixel reply is not raw bytes";
  const expected = width * height * BYTES_PER_PIXEL;
  if (reply.byteLength !== expected) {
    return `the pixel reply has ${reply.byteLength} bytes, ${expected} expected for ${width}x${height}`;
  }
  return null;
}

// Numbers the showings so that pixels arriving for an older one (a reset or a newer show came in
// meanwhile) are recognised and dropped.
export class ShowingCounter {
  private latest = 0;

  begin(): number {
    return ++this.latest;
  }

  // Every showing begun so far becomes stale.
  retire(): void {
    this.latest++;
  }

  isCurrent(showing: number): boolean {
    return showing === this.latest;
  }
}

export interface IntakeIO {
  fetchPixels(index: number): Promise<unknown>;
  // Sizes the canvas to width × height and puts the bytes at (0, 0); keeps nothing of them.
  paint(pixels: ArrayBuffer, width: number, height: number): void;
  clear(): void;
  recycle(buffer: ArrayBuffer): void;
  setCursor(cursor: "default" | "wait" | "crosshair"): void;
  log(level: "debug" | "error", message: string): void;
  report(error: unknown): void;
  track(name: string, props: Record<string, unknown>): void;
  now(): number;
  // The page's own steps: once the pixels are painted, and once the overlay has said it is shown
  // (a failure there fails the show).
  ready?(): void;
  shown?(): Promise<void> | void;
}

export type IntakeState = "idle" | "loading" | "ready" | "failed";

// The painted capture's straight RGBA, as the program sent it.
export interface HeldCapture {
  pixels: Uint8Array;
  width: number;
  height: number;
}

export interface Intake {
  show(index: number, width: number, height: number, comparePending: boolean): Promise<void>;
  reset(): void;
  warm(width: number, height: number): void;
  state(): IntakeState;
  // The current showing's capture once painted, else null. Valid only until the next show or reset,
  // which hand its buffer back: read it at once, keep nothing of it.
  capture(): HeldCapture | null;
}

const MB = 1024 * 1024;
const MAX_ERROR_TEXT = 200;

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : typeof error === "string" ? error : String(error);
}

export function createIntake(io: IntakeIO): Intake {
  const showings = new ShowingCounter();
  let state: IntakeState = "idle";
  let held: HeldCapture | null = null;

  // The painted showing's buffer goes back once no view of it is left here.
  function drop(): void {
    if (held === null) return;
    const buffer = held.pixels.buffer as ArrayBuffer;
    held = null;
    io.recycle(buffer);
  }

  async function show(index: number, width: number, height: number, comparePending: boolean): Promise<void> {
    const showing = showings.begin();
    drop();
    const startedAt = io.now();
    state = "loading";
    io.setCursor("wait");
    io.log("debug", `__showOverlay called: monitor=${index}, ${width}x${height}`);
    let pixels: ArrayBuffer | null = null;
    // Handed back exactly once, whatever happens to this showing.
    const release = () => {
      if (pixels === null) return;
      const buffer = pixels;
      pixels = null;
      io.recycle(buffer);
    };
    try {
      const reply = await io.fetchPixels(index);
      if (reply instanceof ArrayBuffer) pixels = reply;
      if (!showings.isCurrent(showing)) {
        release();
        return;
      }
      const fault = pixelReplyFault(reply, width, height);
      if (fault !== null) throw new Error(fault);
      const bytes = pixels!.byteLength;
      io.log("debug", `Raw RGBA loaded: ${(bytes / MB).toFixed(2)} MB for ${width}x${height}`);
      io.paint(pixels!, width, height);
      held = { pixels: new Uint8Array(pixels!), width, height };
      pixels = null;
      state = "ready";
      io.setCursor("crosshair");
      io.ready?.();
      io.log("debug", "Screenshot ready — user can now select");
      io.track("desktop_capture_overlay_shown", {
        surface: "area",
        annotation_count: 0,
        prepare_ms: Math.round(io.now() - startedAt),
        monitor_index: index,
        is_compare_pending: comparePending,
      });
      await io.shown?.();
    } catch (error) {
      release();
      if (!showings.isCurrent(showing)) return;
      state = "failed";
      drop();
      io.clear();
      io.report(error);
      io.setCursor("crosshair");
      io.log("error", `__showOverlay failed: ${error}`);
      io.track("desktop_capture_overlay_failed", {
        surface: "area",
        annotation_count: 0,
        monitor_index: index,
        error_message: errorText(error).slice(0, MAX_ERROR_TEXT),
      });
    }
  }

  function reset(): void {
    showings.retire();
    drop();
    state = "idle";
    io.setCursor("default");
    io.clear();
  }

  // First use of fresh memory is what makes a cold show slow: touch a buffer of the capture's size
  // and give it to the bridge for the first reply, and put one image through the canvas.
  function warm(width: number, height: number): void {
    if (!Number.isSafeInteger(width) || !Number.isSafeInteger(height) || width <= 0 || height <= 0) return;
    const buffer = new ArrayBuffer(width * height * BYTES_PER_PIXEL);
    new Uint8Array(buffer).fill(0xff);
    // A showing already under way owns the canvas.
    if (state === "idle") {
      io.paint(buffer, width, height);
      io.clear();
    }
    io.recycle(buffer);
  }

  return { show, reset, warm, state: () => state, capture: () => (state === "ready" ? held : null) };
}
