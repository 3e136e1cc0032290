// Toasts at the bottom centre: they slide in, stay, slide out and go. They do not queue.
import type { ToastKind } from "../export/names";

export function showToast(message: string, kind: ToastKind = "info", stayMs = 3000): void {
  const toast = document.createElement("div");
  toast.className = `toast toast-${kind}`;
  toast.setAttribute("role", kind === "error" ? "alert" : "status");
  toast.textContent = message;
  document.body.append(toast);
  requestAnimationFrame(() => toast.classList.add("toast-shown"));
  setTimeout(() => {
    toast.classList.remove("toast-shown");
    setTimeout(() => toast.remove(), 300);
  }, stayMs);
}
