// The overlay's client for the service's upload and text-extraction requests. The base address
// and the access token are read at each request: the program injects them after the page loaded.
import { captureException, injectedApiBase, invoke } from "@vexamora/page-kit";
import { extractionStamp, uploadStamp } from "./stamps";

declare global {
  interface Window {
    __ACCESS_TOKEN__?: unknown;
    user_id?: unknown;
  }
}

export interface UploadReply {
  share_url?: string;
  secure_url?: string;
  image_url?: string;
  [key: string]: unknown;
}

export interface ExtractionReply {
  formatted_text?: string;
  [key: string]: unknown;
}

export interface CloudDeps {
  fetch: typeof fetch;
  apiBase: () => string;
  accessToken: () => string;
  userId: () => string;
  now: () => Date;
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  report: (error: unknown) => void;
}

// A request that never got an answer (WebKit says "Load failed", Chromium "Failed to fetch").
export class NetworkError extends Error {
  override name = "NetworkError";
}

export function isAbort(error: unknown): boolean {
  return error !== null && typeof error === "object" && (error as { name?: unknown }).name === "AbortError";
}

export function isNetworkFailure(error: unknown): boolean {
  return error instanceof NetworkError;
}

export function errorMessage(error: unknown): string {
  if (error !== null && typeof error === "object" && "message" in error) {
    return String((error as { message: unknown }).message ?? "");
  }
  return error === undefined || error === null ? "" : String(error);
}

// The body of "Extraction Failed": a failed request counts as a network error whatever the web
// view called it.
export function extractionFailureBody(error: unknown): string {
  const message = errorMessage(error);
  if (message.includes("not configured")) return "AI services not configured. Check server settings.";
  if (isNetworkFailure(error) || message.includes("network") || message.includes("fetch")) {
    return "Network error. Please check your connection.";
  }
  return "Failed to extract text";
}

// The spreadsheet formula that shows an image; a quote in the address is doubled so the formula
// keeps one string argument.
export function imageFormula(address: string): string {
  return `=IMAGE("${address.replace(/"/g, '""')}")`;
}

function nonEmpty(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

// Upload copies a link to share; the image's own address only when no share link came.
export function shareAddress(reply: UploadReply): string | null {
  return nonEmpty(reply.share_url) ?? nonEmpty(reply.secure_url) ?? nonEmpty(reply.image_url);
}

// A spreadsheet needs the image itself, not a page that shows it.
export function imageAddress(reply: UploadReply): string | null {
  return nonEmpty(reply.image_url) ?? nonEmpty(reply.secure_url);
}

function failureDetail(body: unknown): string | null {
  if (body === null || typeof body !== "object") return null;
  for (const key of ["detail", "error"] as const) {
    const value = (body as Record<string, unknown>)[key];
    if (value === undefined || value === null || value === "") continue;
    return typeof value === "string" ? value : JSON.stringify(value);
  }
  return null;
}

async function readJson(response: Response): Promise<unknown> {
  try {
    return await response.json();
  } catch {
    return {};
  }
}

export interface CloudManager {
  uploadScreenshot(blob: Blob): Promise<UploadReply>;
  uploadComparison(
    beforeBlob: Blob,
    afterBlob: Blob,
    description?: string,
    beforeLabel?: string,
    afterLabel?: string,
  ): Promise<UploadReply>;
  extractText(blob: Blob, signal: AbortSignal): Promise<ExtractionReply>;
  copyToClipboard(text: string): Promise<void>;
}

function defaultDeps(): CloudDeps {
  return {
    fetch: (input, init) => globalThis.fetch(input, init),
    apiBase: () => injectedApiBase(),
    accessToken: () => (typeof window.__ACCESS_TOKEN__ === "string" ? window.__ACCESS_TOKEN__ : ""),
    userId: () => (typeof window.user_id === "string" && window.user_id !== "" ? window.user_id : "unknown"),
    now: () => new Date(),
    invoke,
    report: captureException,
  };
}

export function createCloudManager(overrides: Partial<CloudDeps> = {}): CloudManager {
  const deps: CloudDeps = { ...defaultDeps(), ...overrides };

  const authHeaders = (): Record<string, string> => {
    const token = deps.accessToken();
    return token ? { Accept: "application/json", Authorization: `Bearer ${token}` } : { Accept: "application/json" };
  };

  // A rejection other than an abort is a network failure, kept with the web view's own message.
  const send = async (url: string, init?: RequestInit): Promise<Response> => {
    try {
      return await deps.fetch(url, init);
    } catch (error) {
      if (isAbort(error)) throw error;
      throw new NetworkError(errorMessage(error) || "Network request failed");
    }
  };

  const checkStorage = async (unreachable: string, notConfigured: string): Promise<void> => {
    const response = await send(`${deps.apiBase()}/upload/health`);
    if (!response.ok) throw new Error(unreachable);
    const health = (await readJson(response)) as { r2_configured?: unknown };
    if (!health || !health.r2_configured) throw new Error(notConfigured);
  };

  const file = (blob: Blob, name: string): File =>
    new File([blob], name, { type: blob.type || "image/png", lastModified: deps.now().getTime() });

  const reported = async <T>(consoleLine: string, run: () => Promise<T>): Promise<T> => {
    try {
      return await run();
    } catch (error) {
      deps.report(error);
      console.error(consoleLine, error);
      throw error;
    }
  };

  return {
    uploadScreenshot(blob) {
      return reported("Cloud upload failed:", async () => {
        await checkStorage("Could not connect to server health check", "Cloud storage (R2) is not configured on the server.");
        const form = new FormData();
        form.append("user_id", deps.userId());
        form.append("file", file(blob, `screenshot_${uploadStamp(deps.now())}.png`));
        const response = await send(`${deps.apiBase()}/upload/screenshot`, { method: "POST", headers: authHeaders(), body: form });
        if (!response.ok) throw new Error(failureDetail(await readJson(response)) ?? `Upload failed: ${response.status}`);
        return (await response.json()) as UploadReply;
      });
    },

    uploadComparison(beforeBlob, afterBlob, description = "", beforeLabel = "Before", afterLabel = "After") {
      return reported("Comparison upload failed:", async () => {
        await checkStorage("Server health check failed", "Cloud storage is not configured on the server.");
        const stamp = uploadStamp(deps.now());
        const ext = (blob: Blob) => (blob.type === "image/jpeg" ? ".jpg" : ".png");
        const form = new FormData();
        form.append("before_file", file(beforeBlob, `compare_before_${stamp}${ext(beforeBlob)}`));
        form.append("after_file", file(afterBlob, `compare_after_${stamp}${ext(afterBlob)}`));
        form.append("description", description);
        form.append("before_label", beforeLabel);
        form.append("after_label", afterLabel);
        const response = await send(`${deps.apiBase()}/upload/comparison`, { method: "POST", headers: authHeaders(), body: form });
        if (!response.ok) {
          const body = (await readJson(response)) as { detail?: unknown };
          const detail = body && typeof body === "object" ? body.detail : undefined;
          throw new Error(detail ? (typeof detail === "string" ? detail : JSON.stringify(detail)) : `Comparison upload failed: ${response.status}`);
        }
        return (await response.json()) as UploadReply;
      });
    },

    async extractText(blob, signal) {
      const form = new FormData();
      form.append("file", file(blob, `screenshot_${extractionStamp(deps.now())}.png`));
      const response = await send(`${deps.apiBase()}/text/extract`, { method: "POST", headers: authHeaders(), body: form, signal });
      if (!response.ok) {
        throw new Error(failureDetail(await readJson(response)) ?? `Text extraction failed with status ${response.status}`);
      }
      return (await response.json()) as ExtractionReply;
    },

    async copyToClipboard(text) {
      await deps.invoke("copy_text_to_clipboard", { text });
    },
  };
}

// The page's one client, on the page's globals.
export const CloudManager: CloudManager = createCloudManager();
