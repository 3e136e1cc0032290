// Where pages send their service requests.
//
// The main page's base is fixed when it is built. The overlay, editor and menu pages take the base
// that the program injects as __API_URL__ (it arrives after the page has loaded, so it is read at
// each request). Without it they use the same built-in address as the main page, never a guessed
// loopback port: their requests carry bearer tokens and screenshots, which must not go to
// whichever local process happens to listen there.

declare global {
  interface Window {
    __API_URL__?: unknown;
  }
}

export const DEFAULT_SERVICE_URL = "http://127.0.0.1:8000";
export const API_PATH = "/api/v1";

export function serviceBase(configured: string | undefined): string {
  const origin = configured && configured.trim() !== "" ? configured.trim() : DEFAULT_SERVICE_URL;
  return origin.replace(/\/+$/, "") + API_PATH;
}

export const API_BASE_URL: string = serviceBase(import.meta.env.VITE_VEXAMORA_SERVICE_URL);

export function injectedApiBase(host: { __API_URL__?: unknown } = globalThis as never): string {
  const injected = host.__API_URL__;
  return typeof injected === "string" && injected !== "" ? injected : API_BASE_URL;
}
