// Shell operations of the main page: version, updates, relaunch, opening addresses.
import { invoke, listen } from "./bridge";

export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export interface UpdateInfo {
  version: string;
  notes: string | null;
}

// null when the program is current.
export async function checkForUpdate(): Promise<UpdateInfo | null> {
  const reply = await invoke<Record<string, unknown> | null>("plugin:updater|check");
  if (reply === null || typeof reply !== "object") return null;
  const notes = reply.notes ?? reply.body ?? null;
  return { version: String(reply.version ?? ""), notes: typeof notes === "string" ? notes : null };
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

// The shell reports download progress as this event while download_and_install runs.
export const UPDATE_PROGRESS_EVENT = "updater://download-progress";

export async function downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
  const stop = onEvent ? await listen<DownloadEvent>(UPDATE_PROGRESS_EVENT, (e) => onEvent(e.payload)) : null;
  try {
    await invoke("plugin:updater|download_and_install");
  } finally {
    stop?.();
  }
}

export function relaunch(): Promise<void> {
  return invoke<void>("plugin:process|restart");
}

export function openUrl(url: string): Promise<void> {
  return invoke<void>("plugin:opener|open_url", { url });
}
