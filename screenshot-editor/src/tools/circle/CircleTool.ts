import Konva from "konva";
import { controls } from "../../editor/controls";
import type { Point } from "../../editor/geometry";
import { distance, independentPaint } from "../../editor/geometry";
import { ShapeTool } from "../base/ShapeTool";

export class CircleTool extends ShapeTool<Konva.Circle> {
  readonly id = "circle";
  readonly type = "circle";

  // Fill and outline each follow their own box.
  protected paint() {
    return independentPaint(controls.color(), controls.fill(), controls.stroke());
  }

  protected create(start: Point): Konva.Circle {
    return new Konva.Circle({ x: start.x, y: start.y, radius: 0, ...this.styled() });
  }

  protected update(node: Konva.Circle, start: Point, pointer: Point): void {
    node.radius(distance(start, pointer));
  }

  protected extent(node: Konva.Circle) {
    return { kind: "circle" as const, radius: node.radius() };
  }
}
