// Tools whose shape is spanned by the press point and the pointer: rectangle, circle, arrow, line
// and the blur's preview. A subclass says how to make and stretch its shape and when it is kept.
import type Konva from "konva";
import { PointerTool } from "./PointerTool";
import type { Point } from "./Tool";

export function spanRect(a: Point, b: Point): { x: number; y: number; width: number; height: number } {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(b.x - a.x), height: Math.abs(b.y - a.y) };
}

export function distance(a: Point, b: Point): number {
  return Math.hypot(b.x - a.x, b.y - a.y);
}

export abstract class TwoPointTool<S extends Konva.Shape = Konva.Shape> extends PointerTool {
  protected start: Point = { x: 0, y: 0 };
  protected shape: S | null = null;

  protected begin(point: Point): void {
    this.start = point;
    this.shape = this.create(point);
    this.shape.globalCompositeOperation("source-over");
    this.layer!.add(this.shape);
    this.layer!.batchDraw();
  }

  protected update(point: Point): void {
    if (!this.shape) return;
    this.stretch(this.shape, this.start, point);
    this.layer!.batchDraw();
  }

  protected end(point: Point): void {
    const shape = this.shape;
    this.shape = null;
    if (!shape) return;
    this.stretch(shape, this.start, point);
    if (this.keeps(this.start, point)) this.complete(shape, this.start, point);
    else {
      shape.destroy();
      this.layer!.batchDraw();
    }
  }

  // Keeps the shape and takes a snapshot.
  protected complete(_shape: S, _start: Point, _end: Point): void {
    this.layer!.batchDraw();
    this.context.saveState();
  }

  protected abstract create(start: Point): S;
  protected abstract stretch(shape: S, start: Point, end: Point): void;
  abstract keeps(start: Point, end: Point): boolean;
}
