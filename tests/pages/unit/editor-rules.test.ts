// The editor's rules that need no canvas: history, zoom, panel groups, drag geometry, element ids
// and watermark placement.
import { describe, expect, it } from "vitest";
import { outsideArea, RATIOS, ratioBox, resizedBox } from "../../../screenshot-editor/src/editor/crop-rules";
import { boxBetween, independentPaint, keepsElement, outlinedPaint, pointingRotation, type Extent } from "../../../screenshot-editor/src/editor/geometry";
import { History } from "../../../screenshot-editor/src/editor/history";
import { IdCounter } from "../../../screenshot-editor/src/editor/ids";
import { contrastColor, fromLetters, nextCounters, nextLetters, toLetters } from "../../../screenshot-editor/src/editor/letters";
import { EMOJI_CATEGORIES, emojiCorner } from "../../../screenshot-editor/src/tools/emoji/emojis";
import { panelVisibility, type PanelVisibility } from "../../../screenshot-editor/src/editor/panel-rules";
import { baseSize, watermarkCentre, watermarkSize } from "../../../screenshot-editor/src/editor/watermark-geometry";
import { zoomIn, zoomLabel, zoomOut } from "../../../screenshot-editor/src/editor/zoom";

describe("history", () => {
  const filled = (n: number) => {
    const h = new History<number>();
    for (let i = 1; i <= n; i++) h.push(i);
    return h;
  };
  const undoAll = (h: History<number>) => {
    let last: number | null = null;
    for (let r = h.undo(); r !== null; r = h.undo()) last = r;
    return last;
  };

  it("keeps the first step as the oldest reachable state until the 51st drops it", () => {
    expect(undoAll(filled(50))).toBe(1);
    const h = filled(51);
    expect(h.size).toBe(50);
    expect(undoAll(h)).toBe(2);
    expect(h.canUndo()).toBe(false);
  });

  it("cuts the steps that could have been redone when a new one follows an undo", () => {
    const h = filled(4);
    expect(h.undo()).toBe(3);
    expect(h.undo()).toBe(2);
    expect(h.canRedo()).toBe(true);
    h.push(9);
    expect(h.canRedo()).toBe(false);
    expect(h.redo()).toBeNull();
    expect(h.undo()).toBe(2);
    expect(h.redo()).toBe(9);
  });

  it("can neither undo nor redo a single step", () => {
    const h = filled(1);
    expect([h.canUndo(), h.canRedo(), h.undo(), h.redo()]).toEqual([false, false, null, null]);
  });
});

describe("zoom", () => {
  const apply = (steps: string) => [...steps].reduce((level, s) => (s === "+" ? zoomIn(level) : zoomOut(level)), 1);
  it.each([
    ["-+", "99%"],
    ["-----", "59%"],
    ["+".repeat(30), "500%"],
    ["-".repeat(40), "10%"],
    ["+", "110%"],
  ])("%s shows %s", (steps, label) => {
    expect(zoomLabel(apply(steps))).toBe(label);
  });
});

describe("panel rules", () => {
  const shown = (v: PanelVisibility) =>
    Object.entries(v)
      .filter(([, on]) => on)
      .map(([k]) => k)
      .sort();
  it.each<[string, string[], string[]]>([
    ["select", [], ["color"]],
    ["select", ["stroke"], ["color", "size"]],
    ["select", ["counter"], ["color", "counter"]],
    ["rectangle", [], ["color", "shape", "size"]],
    ["pen", [], ["color", "size"]],
    ["select", ["rectangle", "text"], ["color", "shape", "text"]],
    ["blur", [], []],
    ["select", ["circle", "blur"], []],
    ["emoji", [], ["emoji"]],
    ["watermark", [], ["watermark"]],
    ["crop", [], ["crop"]],
    ["text", [], ["color", "text"]],
    ["arrow", ["emoji"], ["emoji"]],
  ])("tool %s with %j selected shows %j", (tool, selected, groups) => {
    expect(shown(panelVisibility(tool, selected))).toEqual(groups);
  });
});

describe("drag geometry", () => {
  it("spans a box from the pointer when dragged up and left", () => {
    expect(boxBetween({ x: 50, y: 40 }, { x: 10, y: 5 })).toEqual({ x: 10, y: 5, width: 40, height: 35 });
  });

  it.each([
    [{ x: 10, y: 0 }, 90],
    [{ x: 0, y: -10 }, 0],
    [{ x: -10, y: 0 }, 270],
  ])("points a triangle's vertex at %j", (pointer, rotation) => {
    expect(pointingRotation({ x: 0, y: 0 }, pointer)).toBeCloseTo(rotation);
  });

  it.each<[Extent, boolean]>([
    [{ kind: "pen" }, true],
    [{ kind: "rectangle", width: 3, height: 3 }, true],
    [{ kind: "rectangle", width: 2, height: 50 }, false],
    [{ kind: "circle", radius: 2 }, false],
    [{ kind: "circle", radius: 2.1 }, true],
    [{ kind: "triangle", radius: 5 }, false],
    [{ kind: "star", radius: 5.5 }, true],
    [{ kind: "line", length: 5 }, false],
    [{ kind: "arrow", length: 6 }, true],
  ])("%j is kept: %s", (extent, kept) => {
    expect(keepsElement(extent)).toBe(kept);
  });

  it.each([
    [false, true, { fill: "transparent", stroke: "#f00" }, { fill: "transparent", stroke: "#f00" }],
    [true, true, { fill: "#f00", stroke: "#f00" }, { fill: "#f00", stroke: "#f00" }],
    [false, false, { fill: "#f00", stroke: "#f00" }, { fill: "transparent", stroke: "transparent" }],
    [true, false, { fill: "#f00", stroke: "#f00" }, { fill: "#f00", stroke: "transparent" }],
  ])("fill %s stroke %s: outlined shapes %j, circles %j", (fill, stroke, outlined, circle) => {
    expect(outlinedPaint("#f00", fill, stroke)).toEqual(outlined);
    expect(independentPaint("#f00", fill, stroke)).toEqual(circle);
  });
});

describe("element ids", () => {
  it("never repeats an id, also after elements come back under their own", () => {
    const ids = new IdCounter();
    expect([ids.take(undefined), ids.take(undefined)]).toEqual(["element_0", "element_1"]);
    expect(ids.take("element_7")).toBe("element_7");
    expect(ids.take(undefined)).toBe("element_8");
    expect(ids.take("element_3")).toBe("element_3");
    expect(ids.fresh()).toBe("element_9");
    expect(ids.take("not-an-element")).toBe("element_10");
  });
});

describe("watermark placement", () => {
  it.each([
    [1920, 1080, 162],
    [400, 300, 60],
    [1300, 1300, 130],
    [1200, 1200, 180],
    [600, 800, 120],
  ])("a %i x %i stage has base %f", (w, h, base) => {
    expect(baseSize(w, h)).toBeCloseTo(base);
  });

  it("puts a 2000 x 1000 logo on a 1080p screenshot at bottom-right", () => {
    const size = watermarkSize(baseSize(1920, 1080), 2, 1);
    expect(size).toEqual({ width: 162, height: 81 });
    expect(watermarkCentre("bottom-right", size, { width: 1920, height: 1080 })).toEqual({ x: 1839, y: 1039.5 });
  });

  it("centres by position, and reads unknown positions as bottom-right", () => {
    const size = watermarkSize(baseSize(400, 300), 1, 2);
    expect(size).toEqual({ width: 120, height: 120 });
    const stage = { width: 400, height: 300 };
    expect(watermarkCentre("center", size, stage)).toEqual({ x: 200, y: 150 });
    expect(watermarkCentre("nowhere", size, stage, false)).toEqual({ x: 340, y: 240 });
    expect(watermarkCentre("top-left", { width: 40, height: 20 }, stage)).toEqual({ x: 20, y: 10 });
  });

  it("sizes tall images by height", () => {
    expect(watermarkSize(100, 0.5, 1)).toEqual({ width: 50, height: 100 });
  });
});

describe("counter labels", () => {
  it.each([
    [1, "A"],
    [26, "Z"],
    [27, "AA"],
    [52, "AZ"],
    [53, "BA"],
    [702, "ZZ"],
    [703, "AAA"],
  ])("%i is %s and back", (n, label) => {
    expect(toLetters(n)).toBe(label);
    expect(fromLetters(label)).toBe(n);
    expect(fromLetters(label.toLowerCase())).toBe(n);
  });

  it("counts on from Z, ZZ and what the canvas holds", () => {
    expect([nextLetters("Z"), nextLetters("AZ"), nextLetters("ZZ")]).toEqual(["AA", "BA", "AAA"]);
    expect(nextCounters([])).toEqual({ number: 1, letters: "A" });
    expect(nextCounters(["1", "2", "10", "b", "AA", "C"])).toEqual({ number: 11, letters: "AB" });
    expect(nextCounters(["z"])).toEqual({ number: 1, letters: "AA" });
  });

  it.each([
    ["#ffffff", "#000000"],
    ["#808080", "#ffffff"],
    ["#818181", "#000000"],
    ["#ff0000", "#ffffff"],
    ["#ffff00", "#000000"],
    ["#0000ff", "#ffffff"],
  ])("a %s badge has %s labels", (color, label) => {
    expect(contrastColor(color)).toBe(label);
  });
});

describe("emoji", () => {
  it("has thirty in each of six categories, none twice", () => {
    const all = Object.values(EMOJI_CATEGORIES).flat();
    expect(Object.keys(EMOJI_CATEGORIES)).toEqual(["faces", "objects", "symbols", "nature", "food", "activities"]);
    expect(Object.values(EMOJI_CATEGORIES).map((list) => list.length)).toEqual([30, 30, 30, 30, 30, 30]);
    expect(new Set(all).size).toBe(180);
    expect([EMOJI_CATEGORIES.objects[2], EMOJI_CATEGORIES.activities[29]]).toEqual(["⌨️", "🥌"]);
  });

  it.each([
    [{ x: 100, y: 100 }, 35, { x: 88.5, y: 88.5 }],
    [{ x: 99.2, y: 10.5 }, 20, { x: 96, y: 7 }],
  ])("a click at %j with size %i puts the corner at %j", (pointer, size, corner) => {
    expect(emojiCorner(pointer, size)).toEqual(corner);
  });
});

describe("crop rules", () => {
  const stage = { width: 400, height: 300 };
  const previous = { x: 100, y: 100, width: 60, height: 60 };
  it.each([
    ["a box under 50 px keeps the previous one", { x: 100, y: 100, width: 40, height: 60 }, previous],
    ["exactly 50 px is allowed", { x: 100, y: 100, width: 50, height: 50 }, { x: 100, y: 100, width: 50, height: 50 }],
    ["past the left edge loses the overshoot", { x: -20, y: 100, width: 180, height: 60 }, { x: 0, y: 100, width: 160, height: 60 }],
    ["past the top edge likewise", { x: 100, y: -5, width: 60, height: 165 }, { x: 100, y: 0, width: 60, height: 160 }],
    ["past the right and bottom edges is cut there", { x: 100, y: 100, width: 500, height: 400 }, { x: 100, y: 100, width: 300, height: 200 }],
  ])("%s", (_name, next, expected) => {
    expect(resizedBox(previous, next, stage)).toEqual(expected);
  });

  it.each<[string, number, number, number, number]>([
    ["16:9", 1000, 1000, 1000, 562.746],
    ["4:3", 1000, 1000, 1000, 750.188],
    ["1:1", 400, 300, 300, 300],
    ["16:9", 400, 100, 177.7, 100],
  ])("%s on %i x %i gives %f x %f, centred", (name, w, h, width, height) => {
    const box = ratioBox(RATIOS[name]!, w, { width: w, height: h });
    expect(box.width).toBeCloseTo(width, 2);
    expect(box.height).toBeCloseTo(height, 2);
    expect(box.x).toBeCloseTo((w - width) / 2, 2);
    expect(box.y).toBeCloseTo((h - height) / 2, 2);
  });

  it.each([
    [{ x: 0, y: 0, width: 10, height: 10 }, false, "touching the corner"],
    [{ x: 0, y: 0, width: 9, height: 9 }, true, "left and above"],
    [{ x: 110, y: 50, width: 5, height: 5 }, false, "touching the right edge"],
    [{ x: 111, y: 50, width: 5, height: 5 }, true, "right of it"],
    [{ x: 50, y: 111, width: 5, height: 5 }, true, "below it"],
    [{ x: -50, y: 50, width: 300, height: 5 }, false, "crossing it"],
  ])("%j is outside: %s (%s)", (box, outside) => {
    expect(outsideArea(box, { x: 10, y: 10, width: 100, height: 100 })).toBe(outside);
  });
});
