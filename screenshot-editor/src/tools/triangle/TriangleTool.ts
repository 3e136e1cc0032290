import Konva from "konva";
import type { Point } from "../../editor/geometry";
import { distance, pointingRotation } from "../../editor/geometry";
import { ShapeTool } from "../base/ShapeTool";

export class TriangleTool extends ShapeTool<Konva.RegularPolygon> {
  readonly id = "triangle";
  readonly type = "triangle";

  protected create(start: Point): Konva.RegularPolygon {
    return new Konva.RegularPolygon({ x: start.x, y: start.y, sides: 3, radius: 0, ...this.styled() });
  }

  protected update(node: Konva.RegularPolygon, start: Point, pointer: Point): void {
    node.radius(distance(start, pointer));
    node.rotation(pointingRotation(start, pointer));
  }

  protected extent(node: Konva.RegularPolygon) {
    return { kind: "triangle" as const, radius: node.radius() };
  }
}
