// Usage events from pages other than the main page: emitted as `analytics` for the main page to
// forward. A usage event must never break the capture or export it reports, so every failure,
// synchronous or not, is dropped.
import { emit, invoke } from "./bridge";

export const ANALYTICS_EVENT = "analytics";

export interface AnalyticsPayload {
  name: string;
  props: Record<string, unknown>;
}

export function track(name: string, props: Record<string, unknown> = {}): void {
  try {
    emit(ANALYTICS_EVENT, { name, props } satisfies AnalyticsPayload).catch(() => {});
  } catch {
    // dropped on purpose
  }
}

// The full overlay's route for the same event: the shell's own emit command, called directly.
export function trackThroughEmitCommand(name: string, props: Record<string, unknown> = {}): void {
  try {
    invoke("plugin:event|emit", { event: ANALYTICS_EVENT, payload: { name, props } }).catch(() => {});
  } catch {
    // dropped on purpose
  }
}
