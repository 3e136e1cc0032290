// The overlay's usage events: every one carries the surface and the showing's annotation count,
// and an error's text is cut to its first 200 characters.
import { failureText, track } from "@vexamora/page-kit";

export const MAX_ERROR_TEXT = 200;

export function errorMessage(error: unknown): string {
  return failureText(error).slice(0, MAX_ERROR_TEXT);
}

export function captureContext(annotationCount: number, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return { surface: "area", annotation_count: annotationCount, ...extra };
}

export type CaptureAction = "copy" | "save" | "edit" | "upload" | "excel" | "extract_text";
export type ActionOutcome = "success" | "failure" | "cancelled";

export function captureActionProps(
  action: CaptureAction,
  source: "keyboard" | "button",
  outcome: ActionOutcome,
  durationMs: number,
  error?: unknown,
): Record<string, unknown> {
  const props: Record<string, unknown> = { action, source, outcome, duration_ms: Math.round(durationMs) };
  if (error !== undefined) props.error_message = errorMessage(error);
  return props;
}

export { track };
