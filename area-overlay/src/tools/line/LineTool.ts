import Konva from "konva";
import { distance, TwoPointTool } from "../base/TwoPointTool";
import type { Point, ToolContext } from "../base/Tool";

export class LineTool extends TwoPointTool<Konva.Line> {
  constructor(context: ToolContext) {
    super("line", context);
  }

  protected create(start: Point): Konva.Line {
    return new Konva.Line({
      points: [start.x, start.y, start.x, start.y],
      stroke: this.context.getCurrentColor(),
      strokeWidth: this.context.getCurrentBrushSize(),
      lineCap: "round",
      lineJoin: "round",
    });
  }

  protected stretch(shape: Konva.Line, start: Point, end: Point): void {
    shape.points([start.x, start.y, end.x, end.y]);
  }

  keeps(start: Point, end: Point): boolean {
    return distance(start, end) > 5;
  }
}
