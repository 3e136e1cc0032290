// On narrow windows the tool bar and the properties panel are drawers: one open at a time, a
// dimming overlay that closes both, Escape too, and no page scroll while one is open. An open
// drawer's button shows a close sign.
import { setIcon } from "../ui/icons";

export class DrawerManager {
  constructor() {
    const left = document.getElementById("leftMenuToggle");
    const right = document.getElementById("rightMenuToggle");
    const overlay = document.getElementById("drawerOverlay");
    const tools = document.querySelector(".toolbar");
    const panel = document.querySelector(".properties-panel");
    if (!left || !right || !overlay || !tools || !panel) {
      console.log("Drawer elements not found");
      return;
    }
    const leftIcon = left.querySelector("[data-icon]") ?? left;
    const rightIcon = right.querySelector("[data-icon]") ?? right;
    const set = (open: "tools" | "panel" | null) => {
      tools.classList.toggle("open", open === "tools");
      panel.classList.toggle("open", open === "panel");
      left.classList.toggle("open", open === "tools");
      right.classList.toggle("open", open === "panel");
      setIcon(leftIcon, open === "tools" ? "times" : "bars");
      setIcon(rightIcon, open === "panel" ? "times" : "sliders");
      overlay.classList.toggle("active", open !== null);
      document.body.classList.toggle("drawer-open", open !== null);
    };
    left.addEventListener("click", () => set(tools.classList.contains("open") ? null : "tools"));
    right.addEventListener("click", () => set(panel.classList.contains("open") ? null : "panel"));
    overlay.addEventListener("click", () => set(null));
    document.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && overlay.classList.contains("active")) set(null);
    });
  }
}
