// Window-level key forwarding: presses in the main window go to the native hotkey service, which
// matches them against its enabled shortcuts.
import { emit } from "@vexamora/page-kit";

export const HOTKEY_EMIT_DEBOUNCE_MS = 500;

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
  inPassword?: boolean;
}

// A modifier pressed alone is no shortcut; forwarding it would also start the debounce and so
// drop the key of the very combination it begins.
const MODIFIERS = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph", "OS"]);

// Whether a press leaves the page, given the time of the last forwarded one.
export function shouldForward(press: KeyPress, now: number, lastForwarded: number): boolean {
  // What is typed into a password field never leaves the page.
  if (press.inPassword) return false;
  if (MODIFIERS.has(press.key)) return false;
  // The global capture hotkeys are handled system-wide already.
  if (press.altKey && !press.ctrlKey && !press.shiftKey && ["q", "Q", "a", "A"].includes(press.key)) return false;
  return now - lastForwarded >= HOTKEY_EMIT_DEBOUNCE_MS;
}

function isPasswordField(target: EventTarget | null): boolean {
  return typeof HTMLInputElement !== "undefined" && target instanceof HTMLInputElement && target.type === "password";
}

let lastForwarded = 0;

export function installKeyForwarder(doc: Document = document, now: () => number = Date.now): void {
  doc.addEventListener("keydown", (event) => {
    const press = { key: event.key, ctrlKey: event.ctrlKey, altKey: event.altKey, shiftKey: event.shiftKey, metaKey: event.metaKey };
    // The field's type is read at the press: a shown password is a text field but still secret.
    const secret = isPasswordField(event.target) || (event.target instanceof HTMLElement && event.target.dataset.secret === "true");
    const at = now();
    if (!shouldForward({ ...press, inPassword: secret }, at, lastForwarded)) return;
    lastForwarded = at;
    emit("keydown", press).catch((error) => console.error("Failed to emit keydown:", error));
  });
}
