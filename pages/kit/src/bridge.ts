// The page side of the shell's bridge: commands, events and the window label, over the internal
// page object that the shell defines in every window before any page script runs.

export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => void;

export interface PageInternals {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  metadata: { currentWindow: { label: string } };
  listen(event: string, handler: (event: BridgeEvent) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
  // Takes back a raw reply's buffer so the next raw reply of its size is copied into it.
  recycle?(buffer: ArrayBuffer): void;
}

declare global {
  interface Window {
    __VEXAMORA_INTERNALS__?: PageInternals;
  }
}

// Failures are plain strings, like the shell's own, so callers handle one shape.
export const NO_BRIDGE = "no native bridge in this window";

// Looked up at each use: a window opened outside the shell has none, and tests install one late.
function internals(): PageInternals | undefined {
  return globalThis.window?.__VEXAMORA_INTERNALS__;
}

export function hasBridge(): boolean {
  return internals() !== undefined;
}

// Resolves with the decoded JSON reply, or the raw bytes as the bridge gave them (an ArrayBuffer);
// rejects with the command's failure string.
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = internals();
  if (!bridge) return Promise.reject(NO_BRIDGE);
  // A command without parameters is called with no object at all.
  const reply = args === undefined ? bridge.invoke(cmd) : bridge.invoke(cmd, args);
  return reply as Promise<T>;
}

// For calls whose outcome nobody uses: a failure must never surface.
export function invokeQuietly(cmd: string, args?: Record<string, unknown>): void {
  invoke(cmd, args).catch(() => {});
}

// The text to show for a failure: its `message` when it has one, else the value itself.
export function failureText(failure: unknown): string {
  if (failure !== null && typeof failure === "object" && "message" in failure) {
    return String((failure as { message: unknown }).message);
  }
  return typeof failure === "string" ? failure : String(failure);
}

export function listen<T = unknown>(
  event: string,
  handler: (event: BridgeEvent<T>) => void,
): Promise<Unlisten> {
  const bridge = internals();
  if (!bridge) return Promise.reject(NO_BRIDGE);
  return bridge.listen(event, handler as (event: BridgeEvent) => void);
}

export function emit(event: string, payload?: unknown): Promise<void> {
  const bridge = internals();
  if (!bridge) return Promise.reject(NO_BRIDGE);
  return bridge.emit(event, payload);
}

export function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  const bridge = internals();
  if (!bridge) return Promise.reject(NO_BRIDGE);
  return bridge.emitTo(label, event, payload);
}

// Hands a raw reply's buffer back for reuse by a later raw reply of the same size; the caller must
// not read or keep it afterwards. Only a speed-up: without a pooling bridge it does nothing, and a
// failure never reaches the caller.
export function recycleBuffer(buffer: ArrayBuffer): void {
  const bridge = internals();
  if (typeof bridge?.recycle !== "function") return;
  try {
    bridge.recycle(buffer);
  } catch {
    // the buffer is simply collected instead
  }
}

// The label of this page's own window ("" outside the shell).
export function windowLabel(): string {
  return internals()?.metadata?.currentWindow?.label ?? "";
}
