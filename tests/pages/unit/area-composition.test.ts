import { afterEach, describe, expect, it, vi } from "vitest";
import { CompareStitcher, type TextMeasure } from "../../../area-overlay/src/CompareStitcher";
import {
  bannerText,
  chosenLabel,
  getDefaultAfterLabel,
  getDefaultBeforeLabel,
  getStoredCompareMode,
  normalizeCompareMode,
  readCompareState,
  saveCompareMode,
  saveDefaultLabels,
} from "../../../area-overlay/src/compare/mode";
import { blurRadiusFrom, snapshotBox } from "../../../area-overlay/src/core/AreaOverlayEditor";
import { LatestOnly, SnapshotHistory } from "../../../area-overlay/src/core/history";
import {
  calculatePosition,
  calculateSize,
  isApplicable,
  WatermarkManager,
  type WatermarkSetting,
} from "../../../area-overlay/src/WatermarkManager";

afterEach(() => vi.restoreAllMocks());

describe("snapshot box: the drawn part of the layer in whole pixels", () => {
  const stage = { width: 200, height: 100 };
  it.each([
    ["fractional bounds widen to whole pixels and the margin", { x: 10.5, y: 20.2, width: 5, height: 3.1 }, { x: 6, y: 16, width: 14, height: 12 }],
    ["clamped at the stage's origin", { x: -3, y: 1, width: 10, height: 10 }, { x: 0, y: 0, width: 11, height: 15 }],
    ["clamped at the far edges", { x: 190, y: 95, width: 30, height: 30 }, { x: 186, y: 91, width: 14, height: 9 }],
    ["the whole stage", { x: 0, y: 0, width: 200, height: 100 }, { x: 0, y: 0, width: 200, height: 100 }],
    ["nothing drawn", { x: 0, y: 0, width: 0, height: 0 }, null],
    ["entirely outside", { x: 300, y: 10, width: 5, height: 5 }, null],
  ])("%s", (_name, rect, box) => {
    expect(snapshotBox(rect, stage)).toEqual(box);
  });
});

describe("drawing history", () => {
  it("keeps 50 snapshots: 60 shapes after the empty layer leave 49 undo steps", () => {
    const history = new SnapshotHistory<string>(50);
    history.push("empty");
    for (let i = 1; i <= 60; i++) history.push(`shape ${i}`);
    let undos = 0;
    while (history.undo() !== null) undos++;
    expect(undos).toBe(49);
    expect(history.current()).toBe("shape 11");
    expect(history.canRedo()).toBe(true);
  });

  it("forgets what was undone once a new shape is drawn", () => {
    const history = new SnapshotHistory<string>();
    history.push("empty");
    history.push("a");
    history.push("b");
    expect(history.undo()).toBe("a");
    history.push("c");
    expect(history.canRedo()).toBe(false);
    expect(history.undo()).toBe("a");
    expect(history.undo()).toBe("empty");
    expect(history.undo()).toBeNull();
    expect(history.redo()).toBe("a");
  });

  it("lets only the latest restore apply", () => {
    const restores = new LatestOnly();
    const first = restores.begin();
    const second = restores.begin();
    expect([restores.isLatest(first), restores.isLatest(second)]).toEqual([false, true]);
    restores.cancel();
    expect(restores.isLatest(second)).toBe(false);
  });

  it.each([
    ["10", 10],
    ["7.6", 8],
    ["1", 2],
    ["31", 30],
    ["soft", 10],
    ["", 10],
    [undefined, 10],
    [null, 10],
  ])("blur radius from %o is %i", (value, radius) => {
    expect(blurRadiusFrom(value)).toBe(radius);
  });
});

describe("watermark size and place", () => {
  it.each([
    ["a 2000 × 1000 crop, square image", { width: 2000, height: 1000 }, { width: 64, height: 64 }, 1, { width: 150, height: 150 }],
    ["a 500 × 300 crop, 200 × 100 image at 1.5", { width: 500, height: 300 }, { width: 200, height: 100 }, 1.5, { width: 90, height: 45 }],
    ["1500 × 1201 uses 0.10", { width: 1500, height: 1201 }, { width: 10, height: 10 }, 1, { width: 120.1, height: 120.1 }],
    ["1500 × 1200 uses 0.15", { width: 1500, height: 1200 }, { width: 10, height: 10 }, 1, { width: 180, height: 180 }],
    ["a tall image keeps its aspect", { width: 400, height: 400 }, { width: 50, height: 100 }, 1, { width: 40, height: 80 }],
  ])("%s", (_name, canvas, image, size, expected) => {
    const got = calculateSize(canvas, { size }, image);
    expect(got.width).toBeCloseTo(expected.width, 9);
    expect(got.height).toBeCloseTo(expected.height, 9);
  });

  it.each([
    ["bottom-right", 1925, 925],
    ["top-left", 75, 75],
    ["top-center", 1000, 75],
    ["middle-left", 75, 500],
    ["center", 1000, 500],
    ["bottom-center", 1000, 925],
    ["somewhere", 1925, 925],
    [undefined, 1925, 925],
  ])("position %s puts the centre at (%d, %d)", (position, cx, cy) => {
    expect(calculatePosition({ width: 2000, height: 1000 }, { position }, 150, 150)).toEqual({ cx, cy });
  });

  it.each([
    [{ enabled: true, image_data: "data:image/png;base64,AAAA" }, true],
    [{ enabled: false, image_data: "data:image/png;base64,AAAA" }, false],
    [{ enabled: true, image_data: "https://example.invalid/w.png" }, false],
    [{ enabled: true, image_data: null }, false],
    [{ enabled: true }, false],
  ])("%o applies: %s", (watermark, applies) => {
    expect(isApplicable(watermark)).toBe(applies);
  });
});

// A canvas whose context records what is drawn.
function recordingCanvas(width: number, height: number) {
  const drawn: { src: string; x: number; y: number; w: number; h: number; alpha: number }[] = [];
  let alpha = 1;
  const stack: number[] = [];
  const ctx = {
    imageSmoothingEnabled: false,
    imageSmoothingQuality: "low",
    set globalAlpha(v: number) {
      alpha = v;
    },
    get globalAlpha() {
      return alpha;
    },
    save: () => stack.push(alpha),
    restore: () => {
      alpha = stack.pop() ?? 1;
    },
    drawImage: (image: { src: string }, x: number, y: number, w: number, h: number) => drawn.push({ src: image.src, x, y, w, h, alpha }),
  };
  return { canvas: { width, height, getContext: () => ctx } as unknown as HTMLCanvasElement, drawn, ctx };
}

describe("applying watermarks", () => {
  const image = (src: string, w: number, h: number) => ({ src, naturalWidth: w, naturalHeight: h }) as HTMLImageElement;
  const quietManager = (list: unknown, load: (src: string) => Promise<HTMLImageElement>) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "log").mockImplementation(() => {});
    return new WatermarkManager("user-1", () => Promise.resolve(list), load);
  };

  it("draws in list order with each opacity, the later on top, and loads each address once", async () => {
    const loads: string[] = [];
    const list: WatermarkSetting[] = [
      { enabled: true, image_data: "data:image/png;a", position: "bottom-right", size: 1, opacity: 0.5 },
      { enabled: false, image_data: "data:image/png;off" },
      { enabled: true, image_data: "data:image/png;a", position: "bottom-right", size: 1, opacity: 0.25 },
    ];
    const manager = quietManager(list, async (src) => {
      loads.push(src);
      return image(src, 100, 100);
    });
    const enabled = await manager.getEnabledWatermarks();
    expect(enabled).toHaveLength(2);
    const { canvas, drawn, ctx } = recordingCanvas(2000, 1000);
    await manager.applyWatermarksToCanvas(canvas, enabled);
    expect(drawn).toEqual([
      { src: "data:image/png;a", x: 1850, y: 850, w: 150, h: 150, alpha: 0.5 },
      { src: "data:image/png;a", x: 1850, y: 850, w: 150, h: 150, alpha: 0.25 },
    ]);
    expect(ctx.globalAlpha).toBe(1);
    expect(loads).toEqual(["data:image/png;a"]);
  });

  it("draws nothing when one image fails to load, and fails", async () => {
    const list: WatermarkSetting[] = [
      { enabled: true, image_data: "data:image/png;good" },
      { enabled: true, image_data: "data:image/png;bad" },
    ];
    const manager = quietManager(list, async (src) => {
      if (src.endsWith("bad")) throw new Error("Failed to load watermark image");
      return image(src, 10, 10);
    });
    const { canvas, drawn } = recordingCanvas(100, 100);
    await expect(manager.applyWatermarksToCanvas(canvas, await manager.getEnabledWatermarks())).rejects.toThrow(
      "Failed to load watermark image",
    );
    expect(drawn).toEqual([]);
  });

  it("answers no watermark when the list cannot be read", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "log").mockImplementation(() => {});
    const manager = new WatermarkManager("u", () => Promise.reject("No watermark file"));
    expect(await manager.getEnabledWatermarks()).toEqual([]);
  });
});

// Every character 10 wide.
const measure = (): TextMeasure => ({ font: "", measureText: (text: string) => ({ width: Array.from(text).length * 10 }) });

describe("the comparison picture", () => {
  it.each([
    ["two 800 × 600 without a description", [800, 600], [800, 600], 0, { width: 1708, height: 728, header: 0, before: { x: 36, y: 56 }, after: { x: 872, y: 56 } }],
    ["400 × 300 beside 400 × 500", [400, 300], [400, 500], 0, { width: 908, height: 628, header: 0, before: { x: 36, y: 156 }, after: { x: 472, y: 56 } }],
    ["three description lines", [800, 600], [800, 600], 3, { width: 1708, height: 854, header: 126, before: { x: 36, y: 182 }, after: { x: 872, y: 182 } }],
  ])("%s", (_name, [bw, bh], [aw, ah], lines, expected) => {
    const layout = CompareStitcher.layout({ width: bw, height: bh }, { width: aw, height: ah }, lines);
    expect(layout).toMatchObject(expected);
    expect(layout.badgeY).toBe(expected.header + 28);
  });

  it.each([
    ["words that fit share a line", "aa bb cc", 50, ["aa bb", "cc"]],
    ["a word wider than the line is cut into pieces of their own", "x abcdefghijklmnopqrstuvwxy z", 100, ["x", "abcdefghij", "klmnopqrst", "uvwxy", "z"]],
    ["two spaces keep an extra space", "a  b", 100, ["a  b"]],
    ["a character wider than the line stands alone", "ab", 5, ["a", "b"]],
    ["an empty paragraph gives no line", "", 100, []],
  ])("wrapping: %s", (_name, text, width, lines) => {
    expect(CompareStitcher._wrapText(measure(), text, width, CompareStitcher.FONT)).toEqual(lines);
  });

  it("wraps the description by paragraphs within the card less four margins, and drops blank ones", () => {
    // 2 × 100 + 3 × 36 = 308 wide: lines of at most 308 − 144 = 164, 16 characters.
    const lines = CompareStitcher.descriptionLines(measure(), "  first paragraph is long\n\nsecond  ", 308);
    expect(lines).toEqual(["first paragraph", "is long", "second"]);
    expect(CompareStitcher.descriptionLines(measure(), " \n\t ", 308)).toEqual([]);
  });

  it("sends images up to 20,971,520 bytes as they are and turns larger ones into JPEG", async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    const jpeg = new Blob([new Uint8Array(10)], { type: "image/jpeg" });
    const toJpeg = vi.fn(async () => jpeg);
    const limit = new Blob([new Uint8Array(20_971_520)], { type: "image/png" });
    expect(await CompareStitcher.ensureUploadSize(limit, toJpeg)).toBe(limit);
    expect(toJpeg).not.toHaveBeenCalled();
    const over = new Blob([new Uint8Array(20_971_521)], { type: "image/png" });
    expect(await CompareStitcher.ensureUploadSize(over, toJpeg)).toBe(jpeg);
    expect(console.log).toHaveBeenCalledWith("Converted large PNG (20.00MB) to JPEG (0.00MB)");
  });
});

// Storage that can be switched off like a refused local store.
function store(initial: Record<string, string> = {}) {
  const data = { ...initial };
  let off = false;
  return {
    data,
    off: () => (off = true),
    getItem: (k: string) => {
      if (off) throw new Error("storage off");
      return data[k] ?? null;
    },
    setItem: (k: string, v: string) => {
      if (off) throw new Error("storage off");
      data[k] = v;
    },
  };
}

describe("compare mode and labels", () => {
  it.each([
    ["copy", "copy"],
    ["upload", "upload"],
    ["excel", "excel"],
    ["Excel", "copy"],
    [null, "copy"],
    [undefined, "copy"],
  ])("mode %o is %s", (mode, normal) => {
    expect(normalizeCompareMode(mode)).toBe(normal);
  });

  it("stores the mode normalised and the labels only when they have text, and falls back when storage is off", () => {
    const s = store({ vexamora_compare_mode: "bogus" });
    expect(getStoredCompareMode(s)).toBe("copy");
    expect(saveCompareMode(s, "excel")).toBe("excel");
    expect(s.data.vexamora_compare_mode).toBe("excel");
    saveDefaultLabels(s, "", "Later");
    expect([getDefaultBeforeLabel(s), getDefaultAfterLabel(s)]).toEqual(["Before", "Later"]);
    s.off();
    expect(getStoredCompareMode(s)).toBe("copy");
    expect(saveCompareMode(s, "upload")).toBe("upload");
    expect(() => saveDefaultLabels(s, "x", "y")).not.toThrow();
    expect([getDefaultBeforeLabel(s), getDefaultAfterLabel(s), getStoredCompareMode(null)]).toEqual(["Before", "After", "copy"]);
  });

  it.each([
    ["typed text, trimmed", "  Old UI ", "Before", "Old UI"],
    ["an empty field takes the stored label", "   ", "Yesterday", "Yesterday"],
  ])("label from %s", (_name, typed, stored, label) => {
    expect(chosenLabel(typed, stored)).toBe(label);
  });

  it("reads the native compare state and presets only what it holds", () => {
    expect(readCompareState({ pending: false, first_blob_base64: null }, "Before")).toBeNull();
    expect(readCompareState("nonsense", "Before")).toBeNull();
    expect(
      readCompareState({ pending: true, first_blob_base64: "AAAA", first_label: "", first_width: 640, first_height: 480, mode: "upload" }, "Stored"),
    ).toEqual({ firstBase64: "AAAA", label: "Stored", width: 640, height: 480, mode: "upload" });
    expect(readCompareState({ pending: true, first_blob_base64: "", first_label: "A", first_width: null, mode: "weird" }, "B")).toEqual({
      firstBase64: null,
      label: "A",
      width: 0,
      height: 0,
      mode: "copy",
    });
    expect(bannerText(true)).toBe("🔀 Same size as your first capture — move, resize, or drag a new area");
    expect(bannerText(false)).toBe("🔀 Comparing with previous screenshot. Select area for 2nd capture");
  });
});
