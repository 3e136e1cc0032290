import Konva from "konva";
import type { Point } from "../../editor/geometry";
import { boxBetween } from "../../editor/geometry";
import { ShapeTool } from "../base/ShapeTool";

export class RectangleTool extends ShapeTool<Konva.Rect> {
  readonly id = "rectangle";
  readonly type = "rectangle";

  protected create(start: Point): Konva.Rect {
    return new Konva.Rect({ x: start.x, y: start.y, width: 0, height: 0, ...this.styled() });
  }

  protected update(node: Konva.Rect, start: Point, pointer: Point): void {
    node.setAttrs(boxBetween(start, pointer));
  }

  protected extent(node: Konva.Rect) {
    return { kind: "rectangle" as const, width: node.width(), height: node.height() };
  }
}
