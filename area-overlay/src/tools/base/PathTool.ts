// Tools that follow the pointer through every position: the pen. A path is always kept, even of
// a single point.
import type Konva from "konva";
import { PointerTool } from "./PointerTool";
import type { Point } from "./Tool";

export abstract class PathTool extends PointerTool {
  protected line: Konva.Line | null = null;

  protected begin(point: Point): void {
    this.line = this.create(point);
    this.line.globalCompositeOperation("source-over");
    this.layer!.add(this.line);
    this.layer!.batchDraw();
  }

  protected update(point: Point): void {
    if (!this.line) return;
    this.line.points(this.line.points().concat([point.x, point.y]));
    this.layer!.batchDraw();
  }

  protected end(): void {
    if (!this.line) return;
    this.line = null;
    this.layer!.batchDraw();
    this.context.saveState();
  }

  protected abstract create(start: Point): Konva.Line;
}
