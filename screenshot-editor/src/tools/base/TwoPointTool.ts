// Lines and arrows: the start point and the pointer.
import type Konva from "konva";
import { controls } from "../../editor/controls";
import type { Point } from "../../editor/geometry";
import { distance } from "../../editor/geometry";
import { DragTool } from "./DragTool";

export abstract class TwoPointTool<N extends Konva.Line> extends DragTool<N> {
  protected update(node: N, start: Point, pointer: Point): void {
    node.points([start.x, start.y, pointer.x, pointer.y]);
  }

  protected extent(node: N) {
    const [x1, y1, x2, y2] = node.points();
    return { kind: this.id as "line" | "arrow", length: distance({ x: x1, y: y1 }, { x: x2, y: y2 }) };
  }

  applyTo(node: N): void {
    node.stroke(controls.color());
    node.strokeWidth(controls.size());
  }

  fillControls(node: N): void {
    controls.setColor(node.stroke() as string);
    controls.setSize(node.strokeWidth());
    controls.setStroke(true);
  }
}
