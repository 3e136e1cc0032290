import Konva from "konva";
import { controls } from "../../editor/controls";
import type { Point } from "../../editor/geometry";
import { TwoPointTool } from "../base/TwoPointTool";

export class LineTool extends TwoPointTool<Konva.Line> {
  readonly id = "line";
  readonly type = "line";

  protected create(start: Point): Konva.Line {
    return new Konva.Line({
      points: [start.x, start.y, start.x, start.y],
      stroke: controls.color(),
      strokeWidth: controls.size(),
      lineCap: "round",
      lineJoin: "round",
    });
  }
}
