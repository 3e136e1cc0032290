// Export file names, the spreadsheet formula and the rewriting of upload failures.

const pad = (n: number, width = 2) => String(n).padStart(width, "0");

function utcDate(now: Date): string {
  return `${now.getUTCFullYear()}-${pad(now.getUTCMonth() + 1)}-${pad(now.getUTCDate())}`;
}

function utcTime(now: Date): string {
  return `${pad(now.getUTCHours())}-${pad(now.getUTCMinutes())}-${pad(now.getUTCSeconds())}`;
}

export function uploadFileName(now: Date, format: string): string {
  return `screenshot_${utcDate(now)}T${utcTime(now)}.${format}`;
}

export function extractionFileName(now: Date): string {
  return `screenshot_${utcDate(now)}_${utcTime(now)}-${pad(now.getUTCMilliseconds(), 3)}.png`;
}

// An image formula only for web addresses, with any double quote doubled as spreadsheets escape it.
export function imageFormula(url: string): string {
  if (!/^https?:\/\//i.test(url)) throw new Error("The upload answered an address that is not a web address");
  return `=IMAGE("${url.replace(/"/g, '""')}")`;
}

export const NETWORK_FAILURE = "Network error: Could not connect to upload server. Is the server running?";
export const STORAGE_NOT_CONFIGURED = "R2 / cloud storage is not configured. Please check server settings (R2_SETUP.md).";

// The message an upload failure leaves with.
export function uploadFailureMessage(error: unknown): string {
  if (error instanceof TypeError) return NETWORK_FAILURE;
  const message = error instanceof Error ? error.message : String(error);
  return message.includes("not configured") ? STORAGE_NOT_CONFIGURED : message;
}

export type ToastKind = "success" | "error" | "warning" | "info";

export function uploadFailureToast(message: string): [ToastKind, string] {
  if (message.includes("not configured")) return ["warning", "Cloud upload not configured. Check server settings."];
  if (/network/i.test(message)) return ["error", "Network error. Please check your connection."];
  return ["error", "Failed to upload to cloud"];
}

export function extractionFailureToast(message: string): [ToastKind, string] {
  if (message.includes("not configured")) return ["warning", "AI services not configured. Check server settings."];
  if (message.includes("network")) return ["error", "Network error. Please check your connection."];
  return ["error", "Failed to extract text"];
}

// The save command answers a sentence ending in the path; the toast shows the path alone.
export function savedPath(reply: unknown): string {
  const text = typeof reply === "string" ? reply : "";
  const marker = "saved to: ";
  const at = text.indexOf(marker);
  return at >= 0 ? text.slice(at + marker.length) : text;
}
