import { initReporting, invoke } from "@vexamora/page-kit";
import "./index.css";

initReporting("full-overlay");

declare global {
  interface Window {
    __initFullOverlay?: (monitorIndex: number, userId?: string | null) => void;
    __resetFullOverlay?: () => void;
  }
}

const monitorNumber = document.getElementById("monitor-number")!;
let monitorIndex = 0;

window.__initFullOverlay = (index: number) => {
  monitorIndex = Number.isInteger(index) && index >= 0 ? index : 0;
  monitorNumber.textContent = String(monitorIndex + 1);
};
window.__resetFullOverlay = () => {
  monitorIndex = 0;
  monitorNumber.textContent = "1";
};

// Escape ends the capture on every monitor: the program resets and hides all full overlays.
window.addEventListener("keydown", (event) => {
  if (event.key === "Escape") void invoke("exit_overlay");
});
