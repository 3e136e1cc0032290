import {
  afterNextPaint,
  captureException,
  failureText,
  initReporting,
  invoke,
  logToTerminal,
  recycleBuffer,
  setReportingUser,
  windowLabel,
} from "@vexamora/page-kit";
import { marked } from "marked";
import { captureActionProps, captureContext, track, type CaptureAction, type ActionOutcome } from "./analytics";
import { createCloudActions, CloudManager } from "./cloud";
import { createCompareFlow, type CompareShowing } from "./compare/flow";
import { AreaOverlayEditor, DEFAULT_COLOR } from "./core/AreaOverlayEditor";
import { encodeCanvasPngBase64, encodeOpaqueRegionPngBase64, warmPngWorkers } from "@vexamora/page-kit/png-pool";
import { createIntake } from "./intake";
import { setButtonLoading as setLoading } from "./page/loading";
import {
  contains,
  cropToWindow,
  dimmingClipPath,
  getSelectionCropRect,
  handlePositions,
  HANDLES,
  pointToPixels,
  prefillRect,
  sizeLabel,
  type Box,
  type Handle,
  type Point,
  type Rect,
} from "./selection/geometry";
import { IDLE, move, press, pressHandle, release, type SelectionModel } from "./selection/gesture";
import {
  canPerformSelectionAction,
  HeldKeys,
  historyKey,
  isCopyKey,
  KEYBOARD_COPY_DEBOUNCE_MS,
  type ActionSource,
  type SelectionAction,
} from "./selection/guard";
import { ArrowTool } from "./tools/arrow/ArrowTool";
import { BlurTool } from "./tools/blur/BlurTool";
import { CircleTool } from "./tools/circle/CircleTool";
import { LineTool } from "./tools/line/LineTool";
import { PenTool } from "./tools/pen/PenTool";
import { RectangleTool } from "./tools/rectangle/RectangleTool";
import { ToolManager } from "./tools/ToolManager";
import { WatermarkManager, type WatermarkSetting } from "./WatermarkManager";
import "./index.css";

initReporting("area-overlay");

declare global {
  interface Window {
    __showOverlay?: (
      monitorIndex: number,
      width: number,
      height: number,
      userId?: string,
      isDev?: boolean,
      isComparePending?: boolean,
    ) => Promise<void>;
    __resetOverlay?: () => void;
    __warmOverlay?: (width: number, height: number) => void;
    __DEV_MODE__?: boolean;
  }
}

const SELECTION_INFO_THROTTLE_MS = 66;
const now = () => performance.now();

const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;
const canvas = $<HTMLCanvasElement>("screenshot-canvas");
const context = canvas.getContext("2d", { willReadFrequently: false })!;
const selectionCanvas = $<HTMLCanvasElement>("selection-canvas");
const dark = $("overlay-dark");
const drawingContainer = $<HTMLDivElement>("drawing-container");
const border = $("selection-border");
const instructions = $("instructions");
const info = $("selection-info");
const infoSize = $("selection-size");
const infoPosition = $("selection-position");
const toolbar = $("toolbar");
const blurPopover = $("blurToolPopover");
const colorPicker = $<HTMLInputElement>("drawingColorPicker");
const undoBtn = $<HTMLButtonElement>("undo-btn");
const redoBtn = $<HTMLButtonElement>("redo-btn");
const handles = new Map<Handle, HTMLElement>(HANDLES.map((h) => [h, $(`handle-${h}`)]));

// --- the showing's state: everything here goes back to its initial value at reset ---

interface Showing extends CompareShowing {
  // The selection and the gesture under way.
  model: SelectionModel;
  drawing: boolean;
  selectionFinalizedAt: number;
  overlayShownAt: number;
  selectionTracked: boolean;
  annotationCount: number;
  pointerDownTarget: EventTarget | null;
  editor: AreaOverlayEditor | null;
  tools: ToolManager | null;
}

function initialShowing(): Showing {
  return {
    model: IDLE,
    drawing: false,
    selectionFinalizedAt: 0,
    overlayShownAt: 0,
    actionRecorded: false,
    selectionTracked: false,
    annotationCount: 0,
    prefilled: false,
    prefilledWidth: 0,
    prefilledHeight: 0,
    pointerDownTarget: null,
    comparePending: false,
    firstImage: null,
    firstDecoded: null,
    firstLabel: "",
    firstWidth: 0,
    firstHeight: 0,
    compareCancelTaken: false,
    editor: null,
    tools: null,
  };
}

let state = initialShowing();
const selection = (): Rect | null => state.model.selection;
const selecting = () => state.model.gesture.kind === "selecting";
const inGesture = () => state.model.gesture.kind !== "idle";
// Bumped by every show and reset: work that finishes later checks it still belongs here.
let showingId = 0;
// The capture's size in pixels, kept from the last show.
let size = { width: 0, height: 0 };
let canvasBox: Box | null = null;
let frame = 0;
let lastInfoAt = -Infinity;
let cooldownTimer: ReturnType<typeof setTimeout> | undefined;
const heldKeys = new HeldKeys();

const storage = (() => {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
})();

function log(level: "debug" | "info" | "warn" | "error", message: string): void {
  void logToTerminal(level, message);
}

function report(error: unknown): void {
  captureException(error);
}

function trackEvent(name: string, extra: Record<string, unknown> = {}): void {
  track(name, captureContext(state.annotationCount, extra));
}

function notify(title: string, body: string): void {
  invoke("show_notification", { title, body }).catch(() => {});
}

function recordCaptureAction(action: CaptureAction, source: ActionSource, outcome: ActionOutcome, startedAt: number, error?: unknown): void {
  state.actionRecorded = true;
  trackEvent("desktop_capture_action", captureActionProps(action, source, outcome, now() - startedAt, error));
}

// --- pixels ---

const intake = createIntake({
  fetchPixels: (index) => invoke("get_overlay_raw_data", { index }),
  paint(pixels, width, height) {
    // Resizing drops the canvas's backing store: a show straight after the warm-up keeps the warm
    // one (after a reset the canvas is back at its default size anyway).
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    context.putImageData(new ImageData(new Uint8ClampedArray(pixels), width, height), 0, 0);
  },
  clear: () => context.clearRect(0, 0, canvas.width, canvas.height),
  recycle: recycleBuffer,
  setCursor: (cursor) => {
    document.body.style.cursor = cursor;
  },
  log,
  report,
  track: (name, props) => track(name, { ...props, annotation_count: state.annotationCount }),
  now,
  ready() {
    // The blank second canvas follows the capture's size. Nothing draws on it, so it gets no
    // drawing context: one would give it a capture-sized backing store, and the compositor buffers
    // behind it, for a picture that stays empty.
    selectionCanvas.width = size.width;
    selectionCanvas.height = size.height;
    refreshHistoryButtons();
    updateOverlay();
  },
  async shown() {
    if (state.comparePending) await compare.enterSecondCapture();
    else compare.enterNormalCapture();
  },
});

const screenshotReady = () => intake.state() === "ready";

// Both canvases back at their default size: a canvas that small gives its backing store up, so a
// hidden overlay holds no capture-sized memory. The program resets the page just before every show,
// and a show into a warm backing store is far quicker, so this waits a moment for a show that
// follows at once (which cancels it).
const CANVAS_RELEASE_DELAY_MS = 1000;
let canvasRelease: ReturnType<typeof setTimeout> | undefined;

function releaseCanvasesSoon(): void {
  clearTimeout(canvasRelease);
  canvasRelease = setTimeout(() => {
    for (const c of [canvas, selectionCanvas]) {
      c.width = 300;
      c.height = 150;
    }
  }, CANVAS_RELEASE_DELAY_MS);
}

// --- geometry on screen ---

function readCanvasBox(): Box {
  const r = canvas.getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height };
}

// The last frame's reading; read on demand before any frame has run.
function box(): Box {
  return (canvasBox ??= readCanvasBox());
}

function pointerToPixels(event: MouseEvent): Point {
  return pointToPixels(event.clientX, event.clientY, box(), size.width || canvas.width, size.height || canvas.height);
}

function cropSize(): { width: number; height: number } | null {
  const s = selection();
  if (!s) return null;
  const crop = getSelectionCropRect(s);
  return { width: crop.cropW, height: crop.cropH };
}

// --- drawing ---

function requestUpdate(): void {
  if (frame) return;
  frame = requestAnimationFrame(() => {
    frame = 0;
    canvasBox = readCanvasBox();
    updateOverlay();
  });
}

const show = (el: HTMLElement, on: boolean) => el.classList.toggle("hidden", !on);

function updateBodyClass(): void {
  const adjusting = selection() !== null && inGesture();
  document.body.classList.toggle("overlay-adjusting", adjusting);
}

function updateOverlay(): void {
  const current = selection();
  updateBodyClass();
  if (!current) {
    dark.style.clipPath = "";
    show(border, false);
    handles.forEach((h) => show(h, false));
    drawingContainer.style.display = "none";
    show(info, false);
    return;
  }
  const b = box();
  const pixelWidth = size.width || canvas.width;
  const pixelHeight = size.height || canvas.height;
  const scaleX = b.width / pixelWidth;
  const scaleY = b.height / pixelHeight;
  const crop = getSelectionCropRect(current);
  const r = cropToWindow(crop, b, scaleX, scaleY);
  dark.style.clipPath = dimmingClipPath(r);
  show(border, true);
  border.style.left = `${r.left}px`;
  border.style.top = `${r.top}px`;
  border.style.width = `${r.width}px`;
  border.style.height = `${r.height}px`;

  const showHandles = !selecting() && !state.tools?.getActiveToolName();
  const places = handlePositions(r);
  handles.forEach((el, name) => {
    show(el, showHandles);
    if (showHandles) {
      el.style.left = `${places[name].x}px`;
      el.style.top = `${places[name].y}px`;
    }
  });

  if (selecting()) {
    drawingContainer.style.display = "none";
  } else {
    drawingContainer.style.display = "block";
    drawingContainer.style.width = `${crop.cropW}px`;
    drawingContainer.style.height = `${crop.cropH}px`;
    drawingContainer.style.transform = `translate(${r.left}px, ${r.top}px) scale(${scaleX}, ${scaleY})`;
    ensureEditorAndTools(crop.cropW, crop.cropH);
  }

  const t = now();
  if (!inGesture() || t - lastInfoAt >= SELECTION_INFO_THROTTLE_MS) {
    lastInfoAt = t;
    const label = sizeLabel(current, window.innerWidth, window.innerHeight, pixelWidth, pixelHeight);
    infoSize.textContent = label.size;
    infoPosition.textContent = label.position;
  }
  show(info, true);
}

// --- drawing editor ---

function getScreenshotCrop(relX: number, relY: number, relW: number, relH: number): string | null {
  const s = selection();
  if (!s) return null;
  try {
    const crop = getSelectionCropRect(s);
    const w = Math.max(1, Math.round(relW));
    const h = Math.max(1, Math.round(relH));
    const cx = Math.min(Math.max(Math.round(relX), 0), Math.max(0, crop.cropW - w));
    const cy = Math.min(Math.max(Math.round(relY), 0), Math.max(0, crop.cropH - h));
    const out = document.createElement("canvas");
    out.width = w;
    out.height = h;
    out.getContext("2d")!.drawImage(canvas, crop.cropX + cx, crop.cropY + cy, w, h, 0, 0, w, h);
    return out.toDataURL("image/png");
  } catch (error) {
    report(error);
    return null;
  }
}

function ensureEditorAndTools(width: number, height: number): void {
  if (state.editor) {
    state.editor.resize(width, height);
    return;
  }
  const editor = new AreaOverlayEditor({
    container: drawingContainer,
    onStateChange: refreshHistoryButtons,
    getScreenshotCrop,
    colorInput: () => document.getElementById("drawingColorPicker") as HTMLInputElement | null,
    blurInput: () => document.getElementById("blurRadiusPicker") as HTMLInputElement | null,
  });
  editor.init(width, height);
  state.editor = editor;
  refreshHistoryButtons();
  const tools = new ToolManager({ setCurrentTool: (name) => editor.setTool(name) }, drawingContainer);
  for (const tool of [
    new RectangleTool(editor),
    new CircleTool(editor),
    new ArrowTool(editor),
    new LineTool(editor),
    new PenTool(editor),
    new BlurTool(editor),
  ]) {
    tool.init(editor.stage!, editor.layer!);
    tools.registerTool(tool.name, tool);
  }
  state.tools = tools;
}

function refreshHistoryButtons(): void {
  const set = (button: HTMLButtonElement, possible: boolean) => {
    button.disabled = !possible;
    button.style.opacity = possible ? "1" : "0.5";
  };
  set(undoBtn, state.editor?.canUndo() ?? false);
  set(redoBtn, state.editor?.canRedo() ?? false);
}

function undo(): void {
  state.editor?.undo();
  refreshHistoryButtons();
}

function redo(): void {
  state.editor?.redo();
  refreshHistoryButtons();
}

function markActiveTool(name: string | null): void {
  document.querySelectorAll<HTMLElement>(".tool-button").forEach((b) => b.classList.toggle("active", b.dataset.tool === name));
  show(blurPopover, name === "blur");
}

document.querySelectorAll<HTMLElement>(".tool-button").forEach((button) => {
  button.addEventListener("click", () => {
    if (!state.tools) return;
    const active = state.tools.setTool(button.dataset.tool ?? null);
    if (active) {
      state.annotationCount++;
      trackEvent("desktop_capture_annotation_used", { tool: active });
    }
    markActiveTool(active);
    updateOverlay();
  });
});
undoBtn.addEventListener("click", undo);
redoBtn.addEventListener("click", redo);

// --- selection gestures ---

function hideToolbar(): void {
  toolbar.classList.remove("active", "pending-interaction");
}

function refreshSelectionActionCooldown(): void {
  state.selectionFinalizedAt = now();
  toolbar.classList.add("pending-interaction");
  clearTimeout(cooldownTimer);
  cooldownTimer = setTimeout(() => toolbar.classList.remove("pending-interaction"), KEYBOARD_COPY_DEBOUNCE_MS);
}

function revealToolbarAfterSelection(): void {
  updateOverlay();
  const crop = cropSize();
  if (!state.selectionTracked && crop) {
    state.selectionTracked = true;
    trackEvent("desktop_capture_selection_made", {
      width: crop.width,
      height: crop.height,
      time_to_select_ms: state.overlayShownAt ? Math.round(now() - state.overlayShownAt) : 0,
      was_prefilled: state.prefilled,
    });
  }
  refreshSelectionActionCooldown();
  const id = showingId;
  const revealed = selection();
  // Two frames later, so a release over the toolbar's place cannot click it.
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      if (id === showingId && selection() === revealed && !selecting()) toolbar.classList.add("active");
    }),
  );
}

function actionGuard(action: SelectionAction, source: ActionSource): boolean {
  return canPerformSelectionAction(
    {
      hasSelection: selection() !== null,
      selecting: selecting(),
      dragging: state.model.gesture.kind === "moving",
      resizing: state.model.gesture.kind === "resizing",
      drawing: state.drawing,
      finalizedAt: state.selectionFinalizedAt,
    },
    action,
    source,
    now(),
  );
}

canvas.addEventListener("mousedown", (event) => {
  if (!screenshotReady()) {
    log("warn", "Selection blocked: screenshot not ready yet");
    return;
  }
  if (state.tools?.getActiveToolName()) return;
  state.model = press(state.model, pointerToPixels(event));
  if (selecting()) {
    state.selectionFinalizedAt = 0;
    show(instructions, false);
    hideToolbar();
  }
  updateBodyClass();
  requestUpdate();
});

for (const [name, el] of handles) {
  el.addEventListener("mousedown", (event) => {
    event.stopPropagation();
    event.preventDefault();
    if (!screenshotReady()) return;
    state.model = pressHandle(state.model, name, pointerToPixels(event));
    updateBodyClass();
  });
}

document.addEventListener("mousemove", (event) => {
  if (inGesture()) {
    state.model = move(state.model, pointerToPixels(event), { width: size.width || canvas.width, height: size.height || canvas.height });
    requestUpdate();
  } else if (event.target === canvas) {
    canvas.style.cursor = contains(selection(), pointerToPixels(event)) ? "move" : "crosshair";
  }
});

document.addEventListener("mouseup", () => {
  // A shape is ended by a release anywhere, also outside the selection.
  state.tools?.finishActive();
  const { model, outcome } = release(state.model);
  state.model = model;
  if (outcome === "reveal") revealToolbarAfterSelection();
  else if (outcome === "settle") refreshSelectionActionCooldown();
  updateBodyClass();
  requestUpdate();
});

// A press inside the drawing surface with a tool active is a drawing interaction until the next
// release anywhere, which settles the selection.
drawingContainer.addEventListener(
  "pointerdown",
  () => {
    if (state.tools?.getActiveToolName()) state.drawing = true;
  },
  true,
);
document.addEventListener("pointerup", () => {
  if (!state.drawing) return;
  state.drawing = false;
  refreshSelectionActionCooldown();
});

document.addEventListener(
  "pointerdown",
  (event) => {
    state.pointerDownTarget = event.target;
  },
  true,
);

// Buttons keep no focus, so Enter never presses the last one clicked.
toolbar.addEventListener("mousedown", (event) => {
  if ((event.target as Element).closest("button")) event.preventDefault();
});

canvas.addEventListener("contextmenu", (event) => {
  if (window.__DEV_MODE__ === true) return;
  event.preventDefault();
  cancelSelection("context_menu");
});

// --- keyboard ---

function focusInTextField(): boolean {
  const el = document.activeElement as HTMLElement | null;
  if (!el || el === document.body) return false;
  if (el.closest("#aiTextModal")) return true;
  const tag = el.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || el.isContentEditable || el.getAttribute("role") === "listbox";
}

function textDialogOpen(): boolean {
  const modal = document.getElementById("aiTextModal");
  return modal !== null && modal.style.display !== "none" && modal.style.display !== "";
}

document.addEventListener("keydown", (event) => {
  const fresh = heldKeys.press(event.key.toLowerCase(), event.repeat);
  if (event.key === "Escape") {
    if (fresh) cancelSelection("escape");
    return;
  }
  const history = historyKey(event);
  if (history) {
    event.preventDefault();
    if (history === "undo") undo();
    else redo();
    return;
  }
  if (!isCopyKey(event) || !fresh) return;
  if (!actionGuard("copy", "keyboard")) return;
  if (compare.dialogHasFocus() || focusInTextField()) return;
  if (textDialogOpen()) return;
  event.preventDefault();
  void confirmSelection("copy", "keyboard");
});
document.addEventListener("keyup", (event) => heldKeys.release(event.key.toLowerCase()));
window.addEventListener("blur", () => heldKeys.clear());

// --- composition and the local actions ---

const currentCrop = () => {
  const s = selection();
  return s ? getSelectionCropRect(s) : null;
};

// The crop one to one, with the drawings on top; no watermark.
async function getCompositedCanvas(crop = currentCrop()): Promise<HTMLCanvasElement | null> {
  if (!crop) return null;
  const { cropX, cropY, cropW, cropH } = crop;
  const out = document.createElement("canvas");
  out.width = cropW;
  out.height = cropH;
  // Every use reads the pixels back at once; a canvas kept in main memory gives them several times faster.
  const ctx = out.getContext("2d", { willReadFrequently: true })!;
  ctx.drawImage(canvas, cropX, cropY, cropW, cropH, 0, 0, cropW, cropH);
  const layer = state.editor?.getLayerCanvas() ?? null;
  if (layer && layer.width && layer.height) ctx.drawImage(layer, 0, 0, layer.width, layer.height, 0, 0, cropW, cropH);
  return out;
}

function canvasToPng(out: HTMLCanvasElement): Promise<Blob> {
  return new Promise((resolve, reject) =>
    out.toBlob((blob) => (blob ? resolve(blob) : reject(new Error("Failed to encode image"))), "image/png"),
  );
}

function applyWatermarks(out: HTMLCanvasElement, watermarks: WatermarkManager, enabled: WatermarkSetting[]): Promise<void> {
  if (enabled.length === 0) return Promise.resolve();
  return watermarks.applyWatermarksToCanvas(out, enabled).catch((error) => {
    report(error);
    log("warn", `Failed to apply watermarks: ${failureText(error)}`);
  });
}

// The composition with the user's watermarks on it.
async function getWatermarkedCanvas(): Promise<HTMLCanvasElement | null> {
  const out = await getCompositedCanvas();
  if (!out) return null;
  const watermarks = new WatermarkManager(String(window.user_id ?? "unknown"));
  await applyWatermarks(out, watermarks, await watermarks.getEnabledWatermarks());
  return out;
}

// The copy's PNG as base64. A bare crop (nothing drawn, no watermark) is encoded straight from the
// capture's bytes: reading a large canvas back costs far more than the encoding itself.
async function copiedPngBase64(): Promise<string | null> {
  const crop = currentCrop();
  if (!crop) return null;
  if (state.editor?.hasDrawings() || intake.capture() === null) {
    const out = await getWatermarkedCanvas();
    return out ? encodeCanvasPngBase64(out) : null;
  }
  const watermarks = new WatermarkManager(String(window.user_id ?? "unknown"));
  const enabled = await watermarks.getEnabledWatermarks();
  // Read after the wait: a reset meanwhile has handed the capture back and cleared the canvas.
  const capture = intake.capture();
  if (capture === null) return null;
  if (enabled.length === 0 && !state.editor?.hasDrawings()) {
    const region = { x: crop.cropX, y: crop.cropY, width: crop.cropW, height: crop.cropH };
    const encoded = await encodeOpaqueRegionPngBase64(capture.pixels, capture.width, region);
    if (encoded !== null) return encoded;
    if (intake.capture() !== capture) return null;
  }
  const out = await getCompositedCanvas(crop);
  if (!out) return null;
  await applyWatermarks(out, watermarks, enabled);
  return encodeCanvasPngBase64(out);
}

async function getCompositedBlob(): Promise<Blob | null> {
  const out = await getWatermarkedCanvas();
  return out ? canvasToPng(out) : null;
}

function blobToBase64(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(",") + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error("Failed to read image"));
    reader.readAsDataURL(blob);
  });
}

function setButtonLoading(buttonId: string, isLoading: boolean): void {
  setLoading(buttonId, isLoading, refreshHistoryButtons);
}

// The native side reports a finished save itself; only a real failure is the page's to show,
// after the overlay has closed.
function watchSave(reply: Promise<unknown>): void {
  reply.catch((error) => {
    const text = failureText(error);
    if (text === "Save cancelled by user") return;
    report(error);
    log("error", `Save failed: ${text}`);
    notify("Save Failed", text || "Failed to save screenshot");
  });
}

async function confirmSelection(action: SelectionAction, source: ActionSource): Promise<void> {
  const startedAt = now();
  if (window.__DEV_MODE__ === true) {
    log("debug", `confirmSelection(${action}) source=${source} finalized=${state.selectionFinalizedAt} dt=${Math.round(now() - state.selectionFinalizedAt)}`);
  }
  if (!actionGuard(action, source)) return;
  try {
    if (action === "copy") {
      // The program decodes the picture at once, so the quick encoder serves.
      const imageBase64 = await copiedPngBase64();
      if (imageBase64 === null) return;
      try {
        await invoke("copy_image_to_clipboard", { imageBase64 });
        log("debug", "Image copied to clipboard");
      } catch (error) {
        report(error);
        log("error", `Copy failed: ${failureText(error)}`);
        notify("Copy Failed", "Failed to copy screenshot to clipboard");
        recordCaptureAction("copy", source, "failure", startedAt, error);
        return;
      }
      recordCaptureAction("copy", source, "success", startedAt);
      cancelSelection();
    } else if (action === "save") {
      setButtonLoading("save-btn", true);
      try {
        const blob = await getCompositedBlob();
        if (!blob) throw new Error("Failed to generate image data");
        const base64Data = await blobToBase64(blob);
        watchSave(invoke("save_screenshot_with_dialog", { base64Data }));
        recordCaptureAction("save", source, "success", startedAt);
        cancelSelection();
      } catch (error) {
        report(error);
        recordCaptureAction("save", source, "failure", startedAt, error);
        log("error", `Save failed: ${failureText(error)}`);
        notify("Save Failed", (error as { message?: string })?.message || "Failed to save screenshot");
      } finally {
        setButtonLoading("save-btn", false);
      }
    } else {
      setButtonLoading("edit-btn", true);
      try {
        const out = await getCompositedCanvas();
        if (!out) throw new Error("Failed to generate image data");
        // The quick encoder's bands, which it lists, the editor decodes in parallel.
        const base64Data = await encodeCanvasPngBase64(out);
        const dataUrlLength = "data:image/png;base64,".length + base64Data.length;
        log("info", `Opening editor with dataUrl length ${dataUrlLength} and base64 length ${base64Data.length}`);
        await invoke("open_editor_window_with_base64", { base64Data });
        recordCaptureAction("edit", source, "success", startedAt);
        cancelSelection();
      } finally {
        setButtonLoading("edit-btn", false);
      }
    }
  } catch (error) {
    report(error);
    recordCaptureAction(action, source, "failure", startedAt, error);
    log("error", `Action ${action} failed: ${failureText(error)}`);
  }
}

// Copy, Save and Editor act only for a click whose press began on the same button.
for (const [id, action] of [
  ["copy-btn", "copy"],
  ["save-btn", "save"],
  ["edit-btn", "edit"],
] as const) {
  const button = $(id);
  button.addEventListener("click", () => {
    if (!actionGuard(action, "button")) return;
    const target = state.pointerDownTarget;
    if (!(target instanceof Node) || !button.contains(target)) return;
    void confirmSelection(action, "button");
  });
}
$("cancel-btn").addEventListener("click", () => cancelSelection("cancel_button"));

// Working on one monitor's overlay hides the others.
document.addEventListener(
  "click",
  (event) => {
    const target = event.target as Element | null;
    if (!target?.closest?.(".overlay-action-btn")) return;
    invoke("hide_other_area_overlays", { keepLabel: windowLabel() }).catch((error) => {
      report(error);
      console.error("Failed to hide other overlays:", error);
    });
  },
  true,
);

// --- upload, spreadsheet and text extraction ---

const cloud = createCloudActions({
  cloud: CloudManager,
  hasSelection: () => selection() !== null,
  getCompositedBlob,
  setButtonLoading,
  recordCaptureAction: (action, source, outcome, startedAt, error) => recordCaptureAction(action, source, outcome, startedAt, error),
  markActionRecorded: () => {
    state.actionRecorded = true;
  },
  cancelSelection: () => cancelSelection(),
  closeOverlayAndExit: () => closeOverlayAndExit(),
  notify,
  log,
  report,
  now,
  renderMarkdown: (markdown) => marked.parse(markdown, { async: false }) as string,
});

$("upload-btn").addEventListener("click", () => void cloud.handleCloudUpload(false, "upload-btn"));
$("excel-btn").addEventListener("click", () => void cloud.handleCloudUpload(true, "excel-btn"));
$("extract-text-btn").addEventListener("click", () => void cloud.extractText());

// --- compare ---

function prefillCompareSelection(width: number, height: number): boolean {
  const rect = prefillRect(width, height, canvas.width, canvas.height);
  if (!rect) return false;
  state.model = { selection: rect, gesture: { kind: "idle" } };
  show(instructions, false);
  state.prefilled = true;
  state.prefilledWidth = rect.width;
  state.prefilledHeight = rect.height;
  revealToolbarAfterSelection();
  requestUpdate();
  return true;
}

const compare = createCompareFlow({
  showing: () => state,
  showingId: () => showingId,
  storage,
  cloud: CloudManager,
  hasSelection: () => selection() !== null,
  cropSize,
  prefillCompareSelection,
  getCompositedBlob,
  getWatermarkedCanvas,
  blobToBase64,
  canvasToPngBase64: encodeCanvasPngBase64,
  setButtonLoading,
  closeOverlayAndExit,
  cancelSelection,
  uploadBlobAndCopyFormula: (blob, buttonId, onClose) => cloud.uploadBlobAndCopyFormula(blob, buttonId, onClose),
  notify,
  log,
  report,
  track: trackEvent,
  errorMessage: failureText,
});

// --- show, reset, close ---

async function showOverlay(
  monitorIndex: number,
  width: number,
  height: number,
  userId?: string,
  isDev?: boolean,
  isComparePending?: boolean,
): Promise<void> {
  clearTimeout(canvasRelease);
  showingId++;
  state.overlayShownAt = now();
  size = { width, height };
  window.user_id = userId;
  window.__DEV_MODE__ = isDev === true;
  setReportingUser(userId && userId !== "unknown" ? { id: userId } : null);
  state.comparePending = isComparePending === true;
  await intake.show(monitorIndex, width, height, state.comparePending);
}

function resetOverlay(): void {
  showingId++;
  setReportingUser(null);
  intake.reset();
  releaseCanvasesSoon();
  state.tools?.setTool(null);
  state.editor?.destroy();
  state = initialShowing();
  heldKeys.clear();
  clearTimeout(cooldownTimer);
  hideToolbar();
  show(info, false);
  show(border, false);
  handles.forEach((h) => show(h, false));
  drawingContainer.style.display = "none";
  drawingContainer.style.transform = "";
  drawingContainer.style.pointerEvents = "none";
  drawingContainer.replaceChildren();
  show(instructions, true);
  dark.style.clipPath = "";
  markActiveTool(null);
  refreshHistoryButtons();
  colorPicker.value = DEFAULT_COLOR;
  compare.reset();
  cloud.hideAll();
  if (frame) cancelAnimationFrame(frame);
  frame = 0;
  canvasBox = null;
  document.body.classList.remove("overlay-adjusting");
}

async function closeOverlayAndExit(reason = "cancel_button"): Promise<void> {
  if (!state.actionRecorded) {
    if (state.comparePending) {
      trackEvent("desktop_compare_cancelled", { stage: reason === "banner" ? "banner" : "second_capture", mode: compare.mode() });
    } else if (state.overlayShownAt !== 0) {
      trackEvent("desktop_capture_abandoned", {
        reason,
        had_selection: selection() !== null,
        time_open_ms: Math.round(now() - state.overlayShownAt),
      });
    }
  }
  resetOverlay();
  await afterNextPaint();
  await invoke("exit_area_overlay");
}

function cancelSelection(reason = "cancel_button"): void {
  closeOverlayAndExit(reason).catch((error) => {
    report(error);
    console.error("Failed to cancel:", error);
  });
}

// The program calls these only when they exist, so they are defined as soon as the script runs.
window.__showOverlay = showOverlay;
window.__resetOverlay = resetOverlay;
window.__warmOverlay = (width, height) => {
  intake.warm(width, height);
  warmPngWorkers();
};

window.addEventListener("resize", () => {
  canvasBox = null;
  requestUpdate();
});
