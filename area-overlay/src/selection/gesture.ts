// The selection gestures as a pure state machine fed by pointer readings in screenshot pixels:
// a press starts a new selection or a move, a handle starts a resize, moves reshape, and the
// release says whether the toolbar is to be revealed or the selection settles.
import {
  contains,
  moveSelection,
  resizeSelection,
  revealsToolbar,
  spanSelection,
  type Handle,
  type Point,
  type Rect,
} from "./geometry";

export type Gesture =
  | { kind: "idle" }
  | { kind: "selecting"; start: Point }
  | { kind: "moving"; offset: Point }
  | { kind: "resizing"; handle: Handle; from: Rect; press: Point };

export interface SelectionModel {
  selection: Rect | null;
  gesture: Gesture;
}

export const IDLE: SelectionModel = { selection: null, gesture: { kind: "idle" } };

// What the page does after a release: show the toolbar, restart the action cooldown, or nothing.
export type ReleaseOutcome = "reveal" | "settle" | "none";

export interface Bounds {
  width: number;
  height: number;
}

// Inside the selection a press moves it; anywhere else it starts a new one.
export function press(model: SelectionModel, point: Point): SelectionModel {
  const s = model.selection;
  if (s && contains(s, point)) return { selection: s, gesture: { kind: "moving", offset: { x: point.x - s.x, y: point.y - s.y } } };
  return { selection: null, gesture: { kind: "selecting", start: point } };
}

export function pressHandle(model: SelectionModel, handle: Handle, point: Point): SelectionModel {
  if (!model.selection) return model;
  return { selection: model.selection, gesture: { kind: "resizing", handle, from: { ...model.selection }, press: point } };
}

export function move(model: SelectionModel, point: Point, bounds: Bounds): SelectionModel {
  const g = model.gesture;
  switch (g.kind) {
    case "selecting":
      return { selection: spanSelection(g.start, point), gesture: g };
    case "moving":
      return model.selection ? { selection: moveSelection(model.selection, point, g.offset, bounds.width, bounds.height), gesture: g } : model;
    case "resizing": {
      const delta = { x: point.x - g.press.x, y: point.y - g.press.y };
      return { selection: resizeSelection(g.handle, g.from, delta, bounds.width, bounds.height), gesture: g };
    }
    default:
      return model;
  }
}

export function release(model: SelectionModel): { model: SelectionModel; outcome: ReleaseOutcome } {
  const idle = { selection: model.selection, gesture: { kind: "idle" } as const };
  switch (model.gesture.kind) {
    case "selecting":
      return { model: idle, outcome: revealsToolbar(model.selection) ? "reveal" : "none" };
    case "moving":
    case "resizing":
      return { model: idle, outcome: "settle" };
    default:
      return { model, outcome: "none" };
  }
}
