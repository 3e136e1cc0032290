import Konva from "konva";
import { controls } from "../../editor/controls";
import type { Point } from "../../editor/geometry";
import { TwoPointTool } from "../base/TwoPointTool";

// The head keeps its size whatever the line width.
const HEAD = 10;

export class ArrowTool extends TwoPointTool<Konva.Arrow> {
  readonly id = "arrow";
  readonly type = "arrow";

  protected create(start: Point): Konva.Arrow {
    const color = controls.color();
    return new Konva.Arrow({
      points: [start.x, start.y, start.x, start.y],
      stroke: color,
      fill: color,
      strokeWidth: controls.size(),
      pointerLength: HEAD,
      pointerWidth: HEAD,
    });
  }

  applyTo(node: Konva.Arrow): void {
    super.applyTo(node);
    node.fill(controls.color());
  }
}
