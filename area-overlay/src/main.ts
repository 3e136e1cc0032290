import {
  captureException,
  initReporting,
  invoke,
  logToTerminal,
  recycleBuffer,
  track,
} from "@vexamora/page-kit";
import { createIntake } from "./intake";
import "./index.css";

initReporting("area-overlay");

declare global {
  interface Window {
    __showOverlay?: (
      monitorIndex: number,
      width: number,
      height: number,
      userId?: string,
      isDev?: boolean,
      isComparePending?: boolean,
    ) => Promise<void>;
    __resetOverlay?: () => void;
    __warmOverlay?: (width: number, height: number) => void;
    __DEV_MODE__?: boolean;
  }
}

const canvas = document.getElementById("screenshot-canvas") as HTMLCanvasElement;
const context = canvas.getContext("2d")!;

const intake = createIntake({
  fetchPixels: (index) => invoke("get_overlay_raw_data", { index }),
  paint(pixels, width, height) {
    // Resizing drops the canvas's backing store, so a same-size show keeps the warm one.
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    context.putImageData(new ImageData(new Uint8ClampedArray(pixels), width, height), 0, 0);
  },
  clear: () => context.clearRect(0, 0, canvas.width, canvas.height),
  recycle: recycleBuffer,
  setCursor: (cursor) => {
    document.body.style.cursor = cursor;
  },
  log: (level, message) => void logToTerminal(level, message),
  report: captureException,
  track,
  now: () => performance.now(),
});

// The program calls these only when they exist, so they are defined as soon as the script runs.
window.__showOverlay = (monitorIndex, width, height, _userId, _isDev, isComparePending) =>
  intake.show(monitorIndex, width, height, isComparePending === true);
window.__resetOverlay = () => intake.reset();
window.__warmOverlay = (width, height) => intake.warm(width, height);

// Escape and a right-click (outside development mode) end the capture, so an overlay never holds the
// screen: the page resets itself, lets two frames show that, then the program hides every overlay.
async function closeOverlayAndExit(): Promise<void> {
  intake.reset();
  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  await invoke("exit_area_overlay");
}

function cancelSelection(): void {
  closeOverlayAndExit().catch((error) => {
    captureException(error);
    console.error("Failed to cancel:", error);
  });
}

window.addEventListener("keydown", (event) => {
  if (event.key === "Escape") cancelSelection();
});
window.addEventListener("contextmenu", (event) => {
  event.preventDefault();
  if (window.__DEV_MODE__ !== true) cancelSelection();
});
