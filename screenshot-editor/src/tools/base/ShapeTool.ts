// Closed shapes: outline and fill from the shared colour by the shape's paint rule.
import type Konva from "konva";
import { controls } from "../../editor/controls";
import type { Paint } from "../../editor/geometry";
import { isVisibleColor, outlinedPaint } from "../../editor/geometry";
import { DragTool } from "./DragTool";

export abstract class ShapeTool<N extends Konva.Shape> extends DragTool<N> {
  protected paint(): Paint {
    return outlinedPaint(controls.color(), controls.fill(), controls.stroke());
  }

  protected styled(): Paint & { strokeWidth: number } {
    return { ...this.paint(), strokeWidth: controls.size() };
  }

  applyTo(node: N): void {
    const { fill, stroke, strokeWidth } = this.styled();
    node.fill(fill);
    node.stroke(stroke);
    node.strokeWidth(strokeWidth);
  }

  fillControls(node: N): void {
    const outline = node.stroke() as string;
    controls.setColor(isVisibleColor(outline) ? outline : (node.fill() as string));
    controls.setSize(node.strokeWidth());
    controls.setFill(isVisibleColor(node.fill()));
    controls.setStroke(isVisibleColor(outline));
  }
}
