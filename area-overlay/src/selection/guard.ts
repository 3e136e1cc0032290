// When an action may run: never while a gesture is under way, and a keyboard copy only once the
// selection has been still for a moment, so that the Enter that ends a drag in a hurry, or a key
// pressed as the mouse is released, does not copy a selection the user is still shaping.

export const KEYBOARD_COPY_DEBOUNCE_MS = 150;

export type SelectionAction = "copy" | "save" | "edit";
export type ActionSource = "keyboard" | "button";

export interface GestureState {
  hasSelection: boolean;
  selecting: boolean;
  dragging: boolean;
  resizing: boolean;
  drawing: boolean;
  // Page clock (ms) at which the selection last settled; 0 when it has not.
  finalizedAt: number;
}

export function canPerformSelectionAction(
  state: GestureState,
  action: SelectionAction,
  source: ActionSource,
  now: number,
): boolean {
  if (!state.hasSelection) return false;
  if (state.selecting || state.dragging || state.resizing || state.drawing) return false;
  if (action === "copy" && source === "keyboard") {
    return state.finalizedAt !== 0 && now - state.finalizedAt >= KEYBOARD_COPY_DEBOUNCE_MS;
  }
  return true;
}

// Which key presses ask for a copy: Enter, or Ctrl/Cmd with C, never an auto-repeat, and never a
// key already down (some systems repeat without saying so).
export function isCopyKey(event: { key: string; ctrlKey: boolean; metaKey: boolean }): boolean {
  if (event.key === "Enter") return true;
  return (event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "c";
}

export type HistoryKey = "undo" | "redo" | null;

export function historyKey(event: { key: string; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }): HistoryKey {
  if (!(event.ctrlKey || event.metaKey)) return null;
  const key = event.key.toLowerCase();
  if (key === "z") return event.shiftKey ? "redo" : "undo";
  if (key === "y") return "redo";
  return null;
}

// Remembers which keys are held, so that one press acts once however long it is held.
export class HeldKeys {
  private readonly down = new Set<string>();

  // True for the first keydown of a press.
  press(key: string, repeat: boolean): boolean {
    const fresh = !repeat && !this.down.has(key);
    this.down.add(key);
    return fresh;
  }

  release(key: string): void {
    this.down.delete(key);
  }

  clear(): void {
    this.down.clear();
  }
}
