import { captureException, initReporting, invoke, logToTerminal } from "@vexamora/page-kit";
import { DATA_READY_EVENT, imageSource, TIMEOUT_MESSAGE, waitForScreenshotData } from "./intake";
import "./index.css";

initReporting("editor");

declare global {
  interface Window {
    __SCREENSHOT_DATA__?: unknown;
  }
}

// Until the editor itself is built the page shows the screenshot it was handed, or an empty
// placeholder once it has given up waiting.
const root = document.getElementById("root")!;
const status = document.createElement("p");
status.className = "editor-status";
status.setAttribute("role", "status");
status.textContent = "Loading…";
root.append(status);

function showPlaceholder(): void {
  const placeholder = document.createElement("canvas");
  placeholder.id = "editor-placeholder";
  placeholder.className = "editor-placeholder";
  root.append(placeholder);
}

async function start(): Promise<void> {
  const outcome = await waitForScreenshotData({
    read: () => window.__SCREENSHOT_DATA__,
    listen(ready) {
      window.addEventListener(DATA_READY_EVENT, ready);
      return () => window.removeEventListener(DATA_READY_EVENT, ready);
    },
    every(ms, tick) {
      const id = window.setInterval(tick, ms);
      return () => window.clearInterval(id);
    },
    after(ms, fire) {
      const id = window.setTimeout(fire, ms);
      return () => window.clearTimeout(id);
    },
  });
  if (outcome.kind === "timeout") {
    status.textContent = TIMEOUT_MESSAGE;
    root.setAttribute("data-state", "timeout");
    showPlaceholder();
    void logToTerminal("warn", TIMEOUT_MESSAGE);
    return;
  }
  try {
    const source = await imageSource(outcome.value, (url) => invoke<string>("fetch_remote_image_data_uri", { url }));
    const image = document.createElement("img");
    image.id = "editor-image";
    image.className = "editor-image";
    image.alt = "Screenshot";
    await new Promise<void>((resolve, reject) => {
      image.onload = () => resolve();
      image.onerror = () => reject(new Error("The screenshot could not be shown"));
      image.src = source;
    });
    status.remove();
    root.append(image);
    root.setAttribute("data-state", "image");
  } catch (error) {
    captureException(error);
    status.textContent = error instanceof Error ? error.message : String(error);
    root.setAttribute("data-state", "failed");
    showPlaceholder();
  }
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => void start(), { once: true });
} else {
  void start();
}
