import Konva from "konva";
import { spanRect, TwoPointTool } from "../base/TwoPointTool";
import type { Point, ToolContext } from "../base/Tool";

export class RectangleTool extends TwoPointTool<Konva.Rect> {
  constructor(context: ToolContext) {
    super("rectangle", context);
  }

  protected create(start: Point): Konva.Rect {
    return new Konva.Rect({
      ...spanRect(start, start),
      stroke: this.context.getCurrentColor(),
      strokeWidth: this.context.getCurrentBrushSize(),
    });
  }

  protected stretch(shape: Konva.Rect, start: Point, end: Point): void {
    shape.setAttrs(spanRect(start, end));
  }

  keeps(start: Point, end: Point): boolean {
    const r = spanRect(start, end);
    return r.width > 2 && r.height > 2;
  }
}
