import { describe, expect, it } from "vitest";
import {
  contains,
  cropToWindow,
  dimmingClipPath,
  getSelectionCropRect,
  handlePositions,
  moveSelection,
  pointToPixels,
  prefillRect,
  resizeSelection,
  revealsToolbar,
  sizeLabel,
  spanSelection,
  type Handle,
} from "../../../area-overlay/src/selection/geometry";
import { IDLE, move, press, pressHandle, release, type SelectionModel } from "../../../area-overlay/src/selection/gesture";
import {
  canPerformSelectionAction,
  HeldKeys,
  historyKey,
  isCopyKey,
  type GestureState,
} from "../../../area-overlay/src/selection/guard";

describe("the crop rectangle", () => {
  it.each([
    ["whole pixels", { x: 10, y: 20, width: 100, height: 50 }, { cropX: 10, cropY: 20, cropW: 100, cropH: 50 }],
    ["fractional edges widen outwards", { x: 10.4, y: 20.6, width: 100.2, height: 50.1 }, { cropX: 10, cropY: 20, cropW: 101, cropH: 51 }],
    ["a sliver inside one pixel", { x: 0.5, y: 0.25, width: 0.2, height: 0.5 }, { cropX: 0, cropY: 0, cropW: 1, cropH: 1 }],
    ["the far edge on a boundary is not widened", { x: 0.5, y: 0, width: 9.5, height: 3 }, { cropX: 0, cropY: 0, cropW: 10, cropH: 3 }],
    // A move can shift a fractional edge across a boundary: the crop grows by one.
    ["the same size moved by a fraction", { x: 10.6, y: 20, width: 100, height: 50 }, { cropX: 10, cropY: 20, cropW: 101, cropH: 50 }],
  ])("%s", (_name, selection, crop) => {
    expect(getSelectionCropRect(selection)).toEqual(crop);
  });

  it("maps to the window without rounding, and the dimming leaves exactly that rectangle open", () => {
    const r = cropToWindow({ cropX: 10, cropY: 20, cropW: 101, cropH: 51 }, { left: 0, top: 0, width: 1280, height: 720 }, 2 / 3, 2 / 3);
    expect(r.left).toBeCloseTo(6.6667, 4);
    expect(r.width).toBeCloseTo(67.3333, 4);
    const clip = dimmingClipPath({ left: 5, top: 6, width: 10, height: 20 });
    expect(clip).toBe("polygon(0% 0%, 0% 100%, 5px 100%, 5px 6px, 15px 6px, 15px 26px, 5px 26px, 5px 100%, 100% 100%, 100% 0%)");
    const places = handlePositions({ left: 100, top: 50, width: 200, height: 100 });
    expect(places.tl).toEqual({ x: 96, y: 46 });
    expect(places.br).toEqual({ x: 296, y: 146 });
    expect(places.t).toEqual({ x: 180, y: 47 });
    expect(places.r).toEqual({ x: 297, y: 80 });
  });
});

describe("pointer mapping", () => {
  it.each([
    ["scale 1", { left: 0, top: 0, width: 1920, height: 1080 }, [960, 540], { x: 960, y: 540 }],
    ["a display at 150 %", { left: 0, top: 0, width: 1280, height: 720 }, [640, 360], { x: 960, y: 540 }],
    ["a display at 200 % and a canvas off the origin", { left: 10, top: 20, width: 960, height: 540 }, [10.5, 20.25], { x: 1, y: 0.5 }],
  ])("%s", (_name, box, [cx, cy], point) => {
    expect(pointToPixels(cx, cy, box, 1920, 1080)).toEqual(point);
  });

  it("spans a selection either way and counts its edges as inside", () => {
    const s = spanSelection({ x: 50, y: 80 }, { x: 20, y: 100 });
    expect(s).toEqual({ x: 20, y: 80, width: 30, height: 20 });
    expect([contains(s, { x: 20, y: 80 }), contains(s, { x: 50, y: 100 }), contains(s, { x: 50.01, y: 90 }), contains(null, { x: 0, y: 0 })]).toEqual([
      true,
      true,
      false,
      false,
    ]);
  });

  it.each([
    [{ x: 0, y: 0, width: 5, height: 100 }, false],
    [{ x: 0, y: 0, width: 100, height: 5 }, false],
    [{ x: 0, y: 0, width: 5.01, height: 5.01 }, true],
  ])("a new selection of %o reveals the toolbar: %s", (selection, reveals) => {
    expect(revealsToolbar(selection)).toBe(reveals);
  });
});

describe("resizing by a handle", () => {
  // A 200 × 100 selection at (100, 100) on a 1000 × 800 capture.
  const start = { x: 100, y: 100, width: 200, height: 100 };
  const cases: [string, Handle, { x: number; y: number }, { x: number; y: number; width: number; height: number }][] = [
    ["tl", "tl", { x: 10, y: 20 }, { x: 110, y: 120, width: 190, height: 80 }],
    ["tr", "tr", { x: 10, y: 20 }, { x: 100, y: 120, width: 210, height: 80 }],
    ["bl", "bl", { x: 10, y: 20 }, { x: 110, y: 100, width: 190, height: 120 }],
    ["br", "br", { x: 10, y: 20 }, { x: 100, y: 100, width: 210, height: 120 }],
    ["t", "t", { x: 10, y: 20 }, { x: 100, y: 120, width: 200, height: 80 }],
    ["r", "r", { x: 10, y: 20 }, { x: 100, y: 100, width: 210, height: 100 }],
    ["b", "b", { x: 10, y: 20 }, { x: 100, y: 100, width: 200, height: 120 }],
    ["l", "l", { x: 10, y: 20 }, { x: 110, y: 100, width: 190, height: 100 }],
    // Past the opposite edge: 20 wide or high, pinned to that edge, never flipped.
    ["l past the right edge", "l", { x: 250, y: 0 }, { x: 280, y: 100, width: 20, height: 100 }],
    ["tl past both far edges", "tl", { x: 300, y: 150 }, { x: 280, y: 180, width: 20, height: 20 }],
    ["r past the left edge", "r", { x: -300, y: 0 }, { x: 100, y: 100, width: 20, height: 100 }],
    ["t past the bottom edge", "t", { x: 0, y: 200 }, { x: 100, y: 180, width: 200, height: 20 }],
    // The capture's edges stop the selection.
    ["br past the right and bottom", "br", { x: 900, y: 900 }, { x: 100, y: 100, width: 900, height: 700 }],
    // Past the left or top edge the opposite edge stays where it was.
    ["tl past the left and top", "tl", { x: -150, y: -130 }, { x: 0, y: 0, width: 300, height: 200 }],
    ["l past the left", "l", { x: -150, y: 0 }, { x: 0, y: 100, width: 300, height: 100 }],
    ["bl past the left", "bl", { x: -150, y: 10 }, { x: 0, y: 100, width: 300, height: 110 }],
    ["t past the top", "t", { x: 0, y: -130 }, { x: 100, y: 0, width: 200, height: 200 }],
    ["tr past the top", "tr", { x: 10, y: -130 }, { x: 100, y: 0, width: 210, height: 200 }],
  ];
  it.each(cases)("%s", (_name, handle, delta, expected) => {
    expect(resizeSelection(handle, start, delta, 1000, 800)).toEqual(expected);
  });
});

describe("moving", () => {
  it.each([
    ["freely", { x: 300, y: 300 }, { x: 290, y: 295 }],
    ["against the left and top", { x: -50, y: -50 }, { x: 0, y: 0 }],
    ["against the right and bottom", { x: 5000, y: 5000 }, { x: 800, y: 700 }],
  ])("%s keeps the size", (_name, point, origin) => {
    const moved = moveSelection({ x: 100, y: 100, width: 200, height: 100 }, point, { x: 10, y: 5 }, 1000, 800);
    expect(moved).toEqual({ ...origin, width: 200, height: 100 });
  });
});

describe("the size label", () => {
  // 300 × 150 screenshot pixels at (30, 45) on a 1920 × 1080 capture.
  it.each([
    ["scale 1", 1920, 1080, "300 × 150", "30, 45"],
    ["scale 1.5", 1280, 720, "200 × 100", "20, 30"],
    ["scale 2", 960, 540, "150 × 75", "15, 23"],
  ])("at %s shows window units", (_name, w, h, size, position) => {
    expect(sizeLabel({ x: 30, y: 45, width: 300, height: 150 }, w, h, 1920, 1080)).toEqual({ size, position });
  });
});

describe("the preset selection of a second capture", () => {
  it.each([
    ["centred at the first capture's size", 640, 480, 1920, 1080, { x: 640, y: 300, width: 640, height: 480 }],
    ["wider than this monitor", 2560, 400, 1920, 1080, { x: 0, y: 340, width: 1920, height: 400 }],
    ["a fractional size, rounded", 640.4, 479.6, 1920, 1080, { x: 640, y: 300, width: 640, height: 480 }],
    ["5 wide is too small", 5, 200, 1920, 1080, null],
    ["6 × 6 is enough", 6, 6, 1920, 1080, { x: 957, y: 537, width: 6, height: 6 }],
  ])("%s", (_name, w, h, cw, ch, expected) => {
    expect(prefillRect(w, h, cw, ch)).toEqual(expected);
  });
});

describe("the action guard", () => {
  const settled: GestureState = {
    hasSelection: true,
    selecting: false,
    dragging: false,
    resizing: false,
    drawing: false,
    finalizedAt: 1000,
  };
  it.each([
    ["a keyboard copy 150 ms after settling", settled, "copy", "keyboard", 1150, true],
    ["a keyboard copy 149 ms after settling", settled, "copy", "keyboard", 1149, false],
    ["a keyboard copy of a selection that never settled", { ...settled, finalizedAt: 0 }, "copy", "keyboard", 99999, false],
    ["a button copy right after settling", settled, "copy", "button", 1001, true],
    ["a save from the keyboard right after settling", settled, "save", "keyboard", 1001, true],
    ["no selection", { ...settled, hasSelection: false }, "save", "button", 5000, false],
    ["while selecting", { ...settled, selecting: true }, "copy", "button", 5000, false],
    ["while moving", { ...settled, dragging: true }, "edit", "button", 5000, false],
    ["while resizing", { ...settled, resizing: true }, "copy", "keyboard", 5000, false],
    ["while drawing", { ...settled, drawing: true }, "save", "button", 5000, false],
  ] as const)("%s", (_name, state, action, source, now, allowed) => {
    expect(canPerformSelectionAction(state, action, source, now)).toBe(allowed);
  });
});

describe("keys", () => {
  const key = (k: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }> = {}) => ({
    key: k,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    ...mods,
  });
  it.each([
    [key("Enter"), true, null],
    [key("c", { ctrlKey: true }), true, null],
    [key("C", { metaKey: true, shiftKey: true }), true, null],
    [key("c"), false, null],
    [key("z", { ctrlKey: true }), false, "undo"],
    [key("Z", { metaKey: true, shiftKey: true }), false, "redo"],
    [key("y", { ctrlKey: true }), false, "redo"],
    [key("z"), false, null],
  ])("%o: copy %s, history %s", (event, copy, history) => {
    expect(isCopyKey(event)).toBe(copy);
    expect(historyKey(event)).toBe(history);
  });

  it("lets a held key act once: no auto-repeat, and no second keydown before its keyup", () => {
    const held = new HeldKeys();
    expect(held.press("enter", false)).toBe(true);
    expect(held.press("enter", true)).toBe(false);
    expect(held.press("enter", false)).toBe(false);
    expect(held.press("c", false)).toBe(true);
    held.release("enter");
    expect(held.press("enter", false)).toBe(true);
    held.clear();
    expect(held.press("c", false)).toBe(true);
  });
});

describe("the gesture tracker", () => {
  const bounds = { width: 1000, height: 800 };
  type Step = ["press", number, number] | ["handle", string, number, number] | ["move", number, number] | ["release"];
  // Runs a sequence of readings; answers the final selection and every release's outcome.
  function run(start: SelectionModel, steps: Step[]) {
    let model = start;
    const outcomes: string[] = [];
    for (const step of steps) {
      if (step[0] === "press") model = press(model, { x: step[1], y: step[2] });
      else if (step[0] === "handle") model = pressHandle(model, step[1] as never, { x: step[2], y: step[3] });
      else if (step[0] === "move") model = move(model, { x: step[1], y: step[2] }, bounds);
      else {
        const r = release(model);
        model = r.model;
        outcomes.push(r.outcome);
      }
    }
    expect(model.gesture.kind).toBe("idle");
    return { selection: model.selection, outcomes };
  }
  const selected: SelectionModel = { selection: { x: 100, y: 100, width: 200, height: 100 }, gesture: { kind: "idle" } };

  it.each<[string, SelectionModel, Step[], { x: number; y: number; width: number; height: number } | null, string[]]>([
    ["a drag spans a new selection and reveals the toolbar", IDLE, [["press", 50, 60], ["move", 10, 90], ["release"]], { x: 10, y: 60, width: 40, height: 30 }, ["reveal"]],
    ["a small drag keeps its selection without a toolbar", IDLE, [["press", 50, 60], ["move", 55, 90], ["release"]], { x: 50, y: 60, width: 5, height: 30 }, ["none"]],
    ["a click without a drag leaves no selection", selected, [["press", 20, 20], ["release"]], null, ["none"]],
    ["a press inside moves, stopped by the edge, and settles", selected, [["press", 150, 150], ["move", 1500, 160], ["release"]], { x: 800, y: 110, width: 200, height: 100 }, ["settle"]],
    ["a press on the edge moves too", selected, [["press", 300, 200], ["move", 310, 200], ["release"]], { x: 110, y: 100, width: 200, height: 100 }, ["settle"]],
    ["a handle resizes from where it was pressed and settles", selected, [["handle", "br", 300, 200], ["move", 350, 260], ["release"]], { x: 100, y: 100, width: 250, height: 160 }, ["settle"]],
    ["a handle without a selection does nothing", IDLE, [["handle", "br", 300, 200], ["move", 350, 260], ["release"]], null, ["none"]],
    ["a release with nothing under way does nothing", selected, [["release"]], { x: 100, y: 100, width: 200, height: 100 }, ["none"]],
  ])("%s", (_name, start, steps, selection, outcomes) => {
    expect(run(start, steps)).toEqual({ selection, outcomes });
  });
});
