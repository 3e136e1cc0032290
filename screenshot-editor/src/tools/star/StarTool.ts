import Konva from "konva";
import type { Point } from "../../editor/geometry";
import { distance, STAR_INNER_RATIO } from "../../editor/geometry";
import { ShapeTool } from "../base/ShapeTool";

export class StarTool extends ShapeTool<Konva.Star> {
  readonly id = "star";
  readonly type = "star";

  protected create(start: Point): Konva.Star {
    return new Konva.Star({ x: start.x, y: start.y, numPoints: 5, innerRadius: 0, outerRadius: 0, ...this.styled() });
  }

  protected update(node: Konva.Star, start: Point, pointer: Point): void {
    const radius = distance(start, pointer);
    node.outerRadius(radius);
    node.innerRadius(radius * STAR_INNER_RATIO);
  }

  protected extent(node: Konva.Star) {
    return { kind: "star" as const, radius: node.outerRadius() };
  }
}
