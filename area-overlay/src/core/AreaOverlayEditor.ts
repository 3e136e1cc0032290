// The drawing stage over the selection: one layer, the current tool and the colour controls, and a
// history of the layer's snapshots. One stage unit is one screenshot pixel on every display scale,
// so the exported layer matches the crop without scaling.
import Konva from "konva";
import { LatestOnly, SnapshotHistory } from "./history";
import type { ToolContext } from "../tools/base/Tool";

export const DEFAULT_COLOR = "#ff0000";
export const STROKE_WIDTH = 4;
export const DEFAULT_BLUR_RADIUS = 10;

// One step of the history: the part of the layer that holds drawings, as PNG, and where it goes.
// An empty layer has no picture at all.
export interface LayerSnapshot {
  url: string | null;
  x: number;
  y: number;
  width: number;
  height: number;
}

// Beyond the shapes' reported bounds: antialiased edges and stroke joins.
const SNAPSHOT_MARGIN = 4;

// The whole pixels covering `rect` and a margin, within the stage; null when nothing is left.
export function snapshotBox(
  rect: { x: number; y: number; width: number; height: number },
  stage: { width: number; height: number },
  margin = SNAPSHOT_MARGIN,
): { x: number; y: number; width: number; height: number } | null {
  if (!(rect.width > 0) || !(rect.height > 0)) return null;
  const left = Math.max(0, Math.floor(rect.x) - margin);
  const top = Math.max(0, Math.floor(rect.y) - margin);
  const right = Math.min(stage.width, Math.ceil(rect.x + rect.width) + margin);
  const bottom = Math.min(stage.height, Math.ceil(rect.y + rect.height) + margin);
  if (right <= left || bottom <= top) return null;
  return { x: left, y: top, width: right - left, height: bottom - top };
}

export function blurRadiusFrom(value: string | undefined | null): number {
  const n = Math.round(Number(value));
  if (value === undefined || value === null || value === "" || !Number.isFinite(n)) return DEFAULT_BLUR_RADIUS;
  return Math.min(30, Math.max(2, n));
}

export interface EditorOptions {
  container: HTMLDivElement;
  onStateChange: () => void;
  getScreenshotCrop: ToolContext["getScreenshotCrop"];
  // The controls are looked up at each use; a missing one gives its default.
  colorInput: () => HTMLInputElement | null;
  blurInput: () => HTMLInputElement | null;
}

export class AreaOverlayEditor implements ToolContext {
  stage: Konva.Stage | null = null;
  layer: Konva.Layer | null = null;
  currentTool: string | null = null;
  readonly maxHistorySize = 50;
  private readonly history = new SnapshotHistory<LayerSnapshot>(this.maxHistorySize);
  private readonly restores = new LatestOnly();
  private size = { width: 0, height: 0 };

  constructor(private readonly options: EditorOptions) {}

  init(width: number, height: number): void {
    Konva.pixelRatio = 1;
    this.stage = new Konva.Stage({ container: this.options.container, width, height, draggable: false });
    this.layer = new Konva.Layer();
    this.stage.add(this.layer);
    this.size = { width, height };
    this.history.clear();
    this.saveState();
  }

  // A new crop size loses the drawings; a move that keeps the size keeps them.
  resize(width: number, height: number): void {
    if (!this.stage || !this.layer) return;
    if (width === this.size.width && height === this.size.height) return;
    this.stage.size({ width, height });
    this.size = { width, height };
    this.restores.cancel();
    this.layer.destroyChildren();
    this.layer.batchDraw();
    this.history.clear();
    this.saveState();
  }

  setTool(name: string | null): void {
    this.currentTool = name;
  }

  activeTool(): string | null {
    return this.currentTool;
  }

  getCurrentColor(): string {
    return this.options.colorInput()?.value || DEFAULT_COLOR;
  }

  getCurrentBrushSize(): number {
    return STROKE_WIDTH;
  }

  getCurrentBlurRadius(): number {
    return blurRadiusFrom(this.options.blurInput()?.value);
  }

  getScreenshotCrop(x: number, y: number, width: number, height: number): string | null {
    return this.options.getScreenshotCrop(x, y, width, height);
  }

  saveState(): void {
    const snapshot = this.takeSnapshot();
    if (snapshot === null) return;
    this.history.push(snapshot);
    this.options.onStateChange();
  }

  // Only the drawn part is encoded: a PNG of the whole crop costs its full size on every shape.
  private takeSnapshot(): LayerSnapshot | null {
    const layer = this.layer;
    if (!layer) return null;
    const box = layer.hasChildren() ? snapshotBox(layer.getClientRect(), this.size) : null;
    if (!box) return { url: null, x: 0, y: 0, width: 0, height: 0 };
    return { url: layer.toDataURL({ ...box, pixelRatio: 1 }), ...box };
  }

  canUndo(): boolean {
    return this.history.canUndo();
  }

  canRedo(): boolean {
    return this.history.canRedo();
  }

  undo(): boolean {
    const snapshot = this.history.undo();
    if (snapshot === null) return false;
    this.restoreState(snapshot);
    return true;
  }

  redo(): boolean {
    const snapshot = this.history.redo();
    if (snapshot === null) return false;
    this.restoreState(snapshot);
    return true;
  }

  // The snapshot comes back as one flat picture; shapes drawn later go on top of it.
  restoreState(snapshot: LayerSnapshot | null = this.history.current()): void {
    const layer = this.layer;
    if (!layer || snapshot === null) return;
    const ticket = this.restores.begin();
    layer.destroyChildren();
    layer.batchDraw();
    if (snapshot.url === null) {
      this.options.onStateChange();
      return;
    }
    const { x, y, width, height } = snapshot;
    const image = new Image();
    image.onload = () => {
      if (!this.restores.isLatest(ticket) || this.layer !== layer) return;
      const picture = new Konva.Image({ image, x, y, width, height, listening: false });
      layer.add(picture);
      // A shape begun while the picture loaded stays on top of it.
      picture.moveToBottom();
      layer.batchDraw();
      this.options.onStateChange();
    };
    image.onerror = () => {
      if (this.restores.isLatest(ticket)) this.options.onStateChange();
    };
    image.src = snapshot.url;
    this.options.onStateChange();
  }

  clear(): void {
    this.restores.cancel();
    this.layer?.destroyChildren();
    this.layer?.batchDraw();
  }

  destroy(): void {
    this.restores.cancel();
    this.currentTool = null;
    this.stage?.destroy();
    this.stage = null;
    this.layer = null;
    this.history.clear();
  }

  hasDrawings(): boolean {
    return this.layer?.hasChildren() ?? false;
  }

  // The drawings as a canvas of the stage's size, or none when nothing is drawn: what the PNG of
  // getLayerDataURL holds, without encoding and decoding it.
  getLayerCanvas(): HTMLCanvasElement | null {
    const { width, height } = this.size;
    if (!this.layer?.hasChildren()) return null;
    return this.layer.toCanvas({ x: 0, y: 0, width, height, pixelRatio: 1 });
  }

  getLayerDataURL(): string | null {
    // The whole stage from its origin, not the shapes' bounds.
    const { width, height } = this.size;
    return this.layer ? this.layer.toDataURL({ x: 0, y: 0, width, height, pixelRatio: 1 }) : null;
  }
}
