// An in-memory stand-in for the shell's internal page object, installed on globalThis.window.
import { vi } from "vitest";
import type { BridgeEvent, PageInternals } from "@vexamora/page-kit";

export function installInternals(label = "main") {
  const listeners = new Map<string, ((e: BridgeEvent) => void)[]>();
  const unlisten = vi.fn();
  const internals = {
    invoke: vi.fn<PageInternals["invoke"]>(async () => null),
    metadata: { currentWindow: { label } },
    listen: vi.fn(async (event: string, handler: (e: BridgeEvent) => void) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return unlisten;
    }),
    emit: vi.fn<PageInternals["emit"]>(async () => {}),
    emitTo: vi.fn<PageInternals["emitTo"]>(async () => {}),
  };
  (globalThis as { window?: unknown }).window = { __VEXAMORA_INTERNALS__: internals };
  const fire = (event: string, payload: unknown) =>
    (listeners.get(event) ?? []).forEach((h, i) => h({ event, id: i, payload }));
  return { internals, fire, unlisten };
}

export function removeWindow() {
  delete (globalThis as { window?: unknown }).window;
}
