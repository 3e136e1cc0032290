import { initReporting } from "@vexamora/page-kit";
import "./index.css";

initReporting("editor");

// The program hands the screenshot over with globals and then this page event; until the editor
// itself is built the page only says it is waiting for it.
const root = document.getElementById("root")!;
const status = document.createElement("p");
status.className = "editor-status";
status.setAttribute("role", "status");
status.textContent = "Loading…";
root.append(status);

window.addEventListener("screenshot-data-ready", () => {
  root.setAttribute("data-ready", "");
});
