import Konva from "konva";
import { PathTool } from "../base/PathTool";
import type { Point, ToolContext } from "../base/Tool";

// A smooth curve through the pointer's positions.
export class PenTool extends PathTool {
  constructor(context: ToolContext) {
    super("pen", context);
  }

  protected create(start: Point): Konva.Line {
    return new Konva.Line({
      points: [start.x, start.y],
      stroke: this.context.getCurrentColor(),
      strokeWidth: this.context.getCurrentBrushSize(),
      lineCap: "round",
      lineJoin: "round",
      tension: 1,
    });
  }
}
