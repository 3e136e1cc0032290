// Warms the web view's network stack so that the first service call of the page is not refused.
import { injectedApiBase } from "@vexamora/page-kit";
import { delay } from "./auth";

export function healthUrl(apiBase: string = injectedApiBase()): string {
  return apiBase.replace(/\/api\/v1\/?$/, "") + "/health";
}

export async function warmUp(
  send: (url: string) => Promise<unknown> = (url) => fetch(url),
  wait: (ms: number) => Promise<void> = delay,
): Promise<void> {
  for (let attempt = 1; attempt <= 4; attempt++) {
    try {
      await send(healthUrl());
      return; // any HTTP answer, whatever its status
    } catch {
      if (attempt < 4) await wait(500);
    }
  }
}

let shared: Promise<void> | null = null;

// Always resolves; all calls of one page load share one promise.
export function waitForNetworkReady(): Promise<void> {
  shared ??= warmUp().catch(() => {});
  return shared;
}
