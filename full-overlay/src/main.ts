import { captureException, initReporting, invoke, trackThroughEmitCommand } from "@vexamora/page-kit";
import { createFullOverlay, type FullAction } from "./overlay";
import "./index.css";

initReporting("full-overlay");

declare global {
  interface Window {
    __initFullOverlay?: (monitorIndex: number, userId?: string | null) => void;
    __resetFullOverlay?: () => void;
    active_monitor_index?: number;
    monitor_id?: number;
    user_id?: unknown;
  }
}

const monitorNumber = document.getElementById("monitor-number")!;

const overlay = createFullOverlay({
  invoke,
  track: trackThroughEmitCommand,
  report: captureException,
  now: () => performance.now(),
  showMonitorNumber: (text) => {
    monitorNumber.textContent = text;
  },
  setGlobals: (index, userId) => {
    window.active_monitor_index = index;
    window.monitor_id = index;
    window.user_id = userId;
  },
});

// Defined while the script first runs: the program calls them only when they exist.
window.__initFullOverlay = (index, userId) => overlay.init(index, userId);
window.__resetFullOverlay = () => overlay.reset();

const actions: [string, FullAction][] = [
  ["copy-btn", "copy"],
  ["save-btn", "save"],
  ["edit-btn", "edit"],
];
for (const [id, action] of actions) {
  document.getElementById(id)!.addEventListener("click", (event) => {
    event.stopPropagation();
    void overlay.capture(action, "button");
  });
}
for (const id of ["cancel-btn", "close-btn"]) {
  document.getElementById(id)!.addEventListener("click", (event) => {
    event.stopPropagation();
    void overlay.cancel("cancel_button");
  });
}

window.addEventListener("keydown", (event) => {
  if (event.key === "Enter") event.preventDefault();
  overlay.keyDown(event.key, event.repeat);
});
window.addEventListener("keyup", (event) => overlay.keyUp(event.key));
window.addEventListener("blur", () => overlay.focusLost());
