import Konva from "konva";
import { distance, TwoPointTool } from "../base/TwoPointTool";
import type { Point, ToolContext } from "../base/Tool";

export class ArrowTool extends TwoPointTool<Konva.Arrow> {
  constructor(context: ToolContext) {
    super("arrow", context);
  }

  protected create(start: Point): Konva.Arrow {
    const color = this.context.getCurrentColor();
    return new Konva.Arrow({
      points: [start.x, start.y, start.x, start.y],
      stroke: color,
      fill: color,
      strokeWidth: this.context.getCurrentBrushSize(),
      pointerLength: 10,
      pointerWidth: 10,
    });
  }

  protected stretch(shape: Konva.Arrow, start: Point, end: Point): void {
    shape.points([start.x, start.y, end.x, end.y]);
  }

  keeps(start: Point, end: Point): boolean {
    return distance(start, end) > 5;
  }
}
