import { initReporting } from "@vexamora/page-kit";
import "./index.css";

initReporting("area-overlay");

declare global {
  interface Window {
    __showOverlay?: () => void;
    __resetOverlay?: () => void;
  }
}

// The program calls these only when they exist, so they are defined as soon as the script runs.
// The selection itself arrives with its own change; until then a showing has nothing to draw.
const root = document.getElementById("root")!;
root.className = "overlay";

window.__resetOverlay = () => {
  root.removeAttribute("data-shown");
};
window.__showOverlay = () => {
  root.setAttribute("data-shown", "");
};
