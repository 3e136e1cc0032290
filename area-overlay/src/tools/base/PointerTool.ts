// The stage subscriptions every tool shares: press starts a shape, move updates it, release ends
// it, and only while the tool is the editor's current one.
import type Konva from "konva";
import type { Point, Tool, ToolContext } from "./Tool";

export abstract class PointerTool implements Tool {
  protected stage: Konva.Stage | null = null;
  protected layer: Konva.Layer | null = null;
  protected drawing = false;
  // The last pointer position on the stage, which stays valid when the release is outside it.
  protected last: Point = { x: 0, y: 0 };

  constructor(
    readonly name: string,
    protected readonly context: ToolContext,
  ) {}

  init(stage: Konva.Stage, layer: Konva.Layer): void {
    this.stage = stage;
    this.layer = layer;
    stage.on("mousedown touchstart", () => {
      if (this.context.activeTool() !== this.name || this.drawing) return;
      const point = stage.getPointerPosition();
      if (!point) return;
      this.drawing = true;
      this.last = { x: point.x, y: point.y };
      this.begin(this.last);
    });
    stage.on("mousemove touchmove", () => {
      if (!this.drawing || this.context.activeTool() !== this.name) return;
      const point = stage.getPointerPosition();
      if (!point) return;
      this.last = { x: point.x, y: point.y };
      this.update(this.last);
    });
    stage.on("mouseup touchend", () => this.finish());
  }

  activate(): void {
    if (this.stage) this.stage.container().style.cursor = "crosshair";
  }

  deactivate(): void {
    this.finish();
    if (this.stage) this.stage.container().style.cursor = "default";
  }

  finish(): void {
    if (!this.drawing) return;
    this.drawing = false;
    this.end(this.last);
  }

  protected abstract begin(point: Point): void;
  protected abstract update(point: Point): void;
  protected abstract end(point: Point): void;
}
