// The scene: a stage at the image's pixel size with background, annotation, selection and crop
// layers, the element registry, the snapshot history and the current tool.
import Konva from "konva";
import type { Point } from "./geometry";
import { History } from "./history";
import { Registry } from "./registry";

// One canvas pixel per image pixel whatever the screen: zoom is a CSS scale of the host.
Konva.pixelRatio = 1;

export const INITIAL_WIDTH = 800;
export const INITIAL_HEIGHT = 600;

export type PointerEvent = Konva.KonvaEventObject<MouseEvent | TouchEvent>;

export interface Tool {
  readonly id: string;
  press?(event: PointerEvent): void;
  move?(event: PointerEvent): void;
  release?(event: PointerEvent): void;
  activate?(): void;
  deactivate?(): void;
  // Refills the tool's own list (and handlers) after a history restore.
  resync?(): void;
  // Sets a cursor of the tool's own; the tool bar's default otherwise.
  cursor?(): void;
}

interface Snapshot {
  width: number;
  height: number;
  background: Konva.Node[];
  annotation: Konva.Node[];
}

type Listener = () => void;

export class Editor {
  readonly stage: Konva.Stage;
  // A layer that takes no pointer events keeps no hit canvas: the picture's never needs one, the
  // crop layer's only while cropping. Each is a full-size bitmap allocated on every resize.
  readonly background = new Konva.Layer({ listening: false });
  readonly annotations = new Konva.Layer();
  readonly selection = new Konva.Layer();
  readonly crop = new Konva.Layer({ visible: false, listening: false });
  readonly registry = new Registry();
  readonly tools = new Map<string, Tool>();
  image: HTMLImageElement | HTMLCanvasElement | null = null;
  tool = "select";
  private history = new History<Snapshot>();
  private restoring = false;
  private historyListeners: Listener[] = [];
  private restoreListeners: Listener[] = [];
  private sizeListeners: Listener[] = [];

  constructor(readonly host: HTMLElement) {
    this.stage = new Konva.Stage({ container: host as HTMLDivElement, width: INITIAL_WIDTH, height: INITIAL_HEIGHT });
    this.stage.add(this.background, this.annotations, this.selection, this.crop);
    this.stage.on("mousedown touchstart", (e) => this.current()?.press?.(e as PointerEvent));
    this.stage.on("mousemove touchmove", (e) => this.current()?.move?.(e as PointerEvent));
    this.stage.on("mouseup touchend", (e) => this.current()?.release?.(e as PointerEvent));
    this.fitHost();
  }

  addTool(tool: Tool): void {
    this.tools.set(tool.id, tool);
  }

  current(): Tool | undefined {
    return this.tools.get(this.tool);
  }

  // Activates the new tool and deactivates every other one that has activation.
  switchTool(id: string): void {
    this.tool = id;
    for (const tool of this.tools.values()) {
      if (tool.id === id) tool.activate?.();
      else tool.deactivate?.();
    }
  }

  pointer(): Point | null {
    return this.stage.getPointerPosition();
  }

  get width(): number {
    return this.stage.width();
  }

  get height(): number {
    return this.stage.height();
  }

  onHistory(listener: Listener): void {
    this.historyListeners.push(listener);
  }

  onRestore(listener: Listener): void {
    this.restoreListeners.push(listener);
  }

  onSize(listener: Listener): void {
    this.sizeListeners.push(listener);
  }

  // The decoded screenshot becomes the background at its natural size, and the first step. A later
  // screenshot replaces the picture and every annotation as one step that undo reverts.
  showImage(image: HTMLImageElement | HTMLCanvasElement): void {
    if (this.history.size > 0) {
      this.tools.get("select")?.deactivate?.();
      this.annotations.destroyChildren();
      this.registry.rebuild(this.annotations);
      for (const tool of this.tools.values()) tool.resync?.();
    }
    this.image = image;
    this.stage.size({ width: image.width, height: image.height });
    this.background.destroyChildren();
    this.background.add(new Konva.Image({ image, x: 0, y: 0, width: image.width, height: image.height }));
    this.background.batchDraw();
    this.updateCanvasSize();
    this.saveState();
  }

  // Sizes the stage to `picture` and draws it once, then returns to the start size, so that the
  // first screenshot of that size finds its layers' memory resident. Nothing once a picture is in.
  warm(picture: HTMLCanvasElement): void {
    if (this.image || this.history.size > 0) return;
    const { width, height } = picture;
    const image = new Konva.Image({ image: picture, x: 0, y: 0, width, height });
    this.background.add(image);
    // A resize draws every layer, the picture with it.
    this.stage.size({ width, height });
    image.destroy();
    this.stage.size({ width: INITIAL_WIDTH, height: INITIAL_HEIGHT });
  }

  showPlaceholder(): void {
    this.image = null;
    this.stage.size({ width: INITIAL_WIDTH, height: INITIAL_HEIGHT });
    this.background.destroyChildren();
    this.background.add(placeholderDrawing());
    this.background.batchDraw();
    this.updateCanvasSize();
    this.saveState();
  }

  updateCanvasSize(): void {
    if (this.image) this.stage.size({ width: this.image.width, height: this.image.height });
    this.stage.scale({ x: 1, y: 1 });
    this.fitHost();
    for (const listener of this.sizeListeners) listener();
  }

  private fitHost(): void {
    this.host.style.width = `${this.stage.width()}px`;
    this.host.style.height = `${this.stage.height()}px`;
  }

  saveState(): void {
    if (this.restoring) return;
    this.history.push({
      width: this.stage.width(),
      height: this.stage.height(),
      background: this.background.getChildren().map((n) => n.clone()),
      annotation: this.annotations.getChildren().map((n) => n.clone()),
    });
    this.notifyHistory();
  }

  canUndo(): boolean {
    return this.history.canUndo();
  }

  canRedo(): boolean {
    return this.history.canRedo();
  }

  undo(): boolean {
    const snapshot = this.history.undo();
    if (snapshot) this.restore(snapshot);
    return snapshot !== null;
  }

  redo(): boolean {
    const snapshot = this.history.redo();
    if (snapshot) this.restore(snapshot);
    return snapshot !== null;
  }

  private restore(snapshot: Snapshot): void {
    this.restoring = true;
    try {
      this.tools.get("select")?.deactivate?.();
      this.stage.size({ width: snapshot.width, height: snapshot.height });
      // Most steps leave the picture as it was: its layer is then neither rebuilt nor redrawn.
      const samePicture = samePictureNodes(this.background.getChildren(), snapshot.background);
      if (!samePicture) {
        this.background.destroyChildren();
        for (const node of snapshot.background) this.background.add(node.clone() as Konva.Group | Konva.Shape);
      }
      this.annotations.destroyChildren();
      for (const node of snapshot.annotation) this.annotations.add(node.clone() as Konva.Group | Konva.Shape);
      const picture = this.background.getChildren().find((n): n is Konva.Image => n instanceof Konva.Image);
      if (picture) this.image = picture.image() as HTMLImageElement | HTMLCanvasElement;
      this.registry.rebuild(this.annotations);
      for (const listener of this.restoreListeners) listener();
      for (const tool of this.tools.values()) tool.resync?.();
      if (this.tool === "select") this.tools.get("select")?.activate?.();
      if (samePicture) {
        for (const layer of [this.annotations, this.selection, this.crop]) layer.batchDraw();
      } else {
        this.stage.batchDraw();
      }
      this.fitHost();
      for (const listener of this.sizeListeners) listener();
    } finally {
      this.restoring = false;
    }
    this.notifyHistory();
  }

  private notifyHistory(): void {
    for (const listener of this.historyListeners) listener();
  }

  redraw(): void {
    this.stage.batchDraw();
  }
}

// Whether the background layer already shows what a snapshot holds: the same picture, placed the
// same. Anything else (the placeholder, a crop's new canvas) is rebuilt.
function samePictureNodes(shown: Konva.Node[], saved: Konva.Node[]): boolean {
  if (shown.length !== 1 || saved.length !== 1) return false;
  const [now, then] = [shown[0], saved[0]];
  if (!(now instanceof Konva.Image) || !(then instanceof Konva.Image)) return false;
  const keys = Object.keys(then.getAttrs());
  if (keys.length !== Object.keys(now.getAttrs()).length) return false;
  return keys.every((key) => now.getAttr(key) === then.getAttr(key));
}

// What the editor shows without a screenshot: a grid, a camera sign and two lines of text.
function placeholderDrawing(): Konva.Group {
  const group = new Konva.Group();
  group.add(
    new Konva.Rect({
      x: 0,
      y: 0,
      width: INITIAL_WIDTH,
      height: INITIAL_HEIGHT,
      fillLinearGradientStartPoint: { x: 0, y: 0 },
      fillLinearGradientEndPoint: { x: INITIAL_WIDTH, y: INITIAL_HEIGHT },
      fillLinearGradientColorStops: [0, "#f6f7f9", 1, "#e9ebee"],
    }),
  );
  for (let x = 0; x <= INITIAL_WIDTH; x += 20) group.add(new Konva.Line({ points: [x, 0, x, INITIAL_HEIGHT], stroke: "#ddd", strokeWidth: 1 }));
  for (let y = 0; y <= INITIAL_HEIGHT; y += 20) group.add(new Konva.Line({ points: [0, y, INITIAL_WIDTH, y], stroke: "#ddd", strokeWidth: 1 }));
  group.add(new Konva.Rect({ x: 370, y: 240, width: 60, height: 40, fill: "#666" }));
  group.add(new Konva.Circle({ x: 400, y: 260, radius: 15, fill: "#f0f0f0" }));
  const line = (text: string, y: number, fontSize: number, fill: string, fontStyle: string) => {
    const node = new Konva.Text({ text, y, fontSize, fill, fontStyle, fontFamily: "Arial" });
    node.x(400 - node.width() / 2);
    group.add(node);
  };
  line("Screenshot Editor", 320, 24, "#666", "bold");
  line("No screenshot loaded", 350, 16, "#999", "normal");
  return group;
}
