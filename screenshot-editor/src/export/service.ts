// Service requests from the editor: the base read at each request, the bearer header always sent
// (empty without a token), and one token renewal and repeat when the service answers 401.
import { invoke } from "@vexamora/page-kit";

declare global {
  interface Window {
    __ACCESS_TOKEN__?: unknown;
    user_id?: unknown;
  }
}

export function accessToken(): string {
  const token = window.__ACCESS_TOKEN__;
  return typeof token === "string" ? token : "";
}

export function authHeaders(): Record<string, string> {
  return { Authorization: `Bearer ${accessToken()}` };
}

export interface ServiceIO {
  fetch(url: string, init: RequestInit): Promise<Response>;
  renewToken(): Promise<unknown>;
}

const browserIO: ServiceIO = {
  fetch: (url, init) => fetch(url, init),
  renewToken: () => invoke("get_valid_access_token"),
};

export async function serviceFetch(url: string, init: RequestInit = {}, io: ServiceIO = browserIO): Promise<Response> {
  const send = () => io.fetch(url, { ...init, headers: { ...(init.headers as Record<string, string>), ...authHeaders() } });
  const first = await send();
  if (first.status !== 401) return first;
  let renewed: unknown;
  try {
    renewed = await io.renewToken();
  } catch {
    return first;
  }
  if (typeof renewed !== "string" || renewed === "") return first;
  window.__ACCESS_TOKEN__ = renewed;
  return send();
}
