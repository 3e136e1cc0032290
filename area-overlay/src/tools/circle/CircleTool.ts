import Konva from "konva";
import { distance, TwoPointTool } from "../base/TwoPointTool";
import type { Point, ToolContext } from "../base/Tool";

// Centred on the press point; the pointer sets the radius.
export class CircleTool extends TwoPointTool<Konva.Circle> {
  constructor(context: ToolContext) {
    super("circle", context);
  }

  protected create(start: Point): Konva.Circle {
    return new Konva.Circle({
      x: start.x,
      y: start.y,
      radius: 0,
      stroke: this.context.getCurrentColor(),
      strokeWidth: this.context.getCurrentBrushSize(),
    });
  }

  protected stretch(shape: Konva.Circle, start: Point, end: Point): void {
    shape.radius(distance(start, end));
  }

  keeps(start: Point, end: Point): boolean {
    return distance(start, end) > 2;
  }
}
