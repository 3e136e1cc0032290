// Freehand strokes: every pointer move adds a point, smoothed by the library's curve tension.
import Konva from "konva";
import { controls } from "../../editor/controls";
import type { Point } from "../../editor/geometry";
import { DragTool } from "../base/DragTool";

export class PenTool extends DragTool<Konva.Line> {
  readonly id = "pen";
  readonly type = "stroke";

  protected create(start: Point): Konva.Line {
    // A click alone leaves a round dot: canvases skip a segment of zero length, caps and all.
    return new Konva.Line({
      points: [start.x, start.y, start.x + 0.01, start.y],
      stroke: controls.color(),
      strokeWidth: controls.size(),
      lineCap: "round",
      lineJoin: "round",
      tension: 1,
      globalCompositeOperation: "source-over",
    });
  }

  protected update(node: Konva.Line, _start: Point, pointer: Point): void {
    node.points(node.points().concat([pointer.x, pointer.y]));
  }

  protected extent() {
    return { kind: "pen" as const };
  }

  applyTo(node: Konva.Line): void {
    node.stroke(controls.color());
    node.strokeWidth(controls.size());
  }

  fillControls(node: Konva.Line): void {
    controls.setColor(node.stroke() as string);
    controls.setSize(node.strokeWidth());
    controls.setStroke(true);
  }
}

// A ring in the current colour around a dot, centred on the hot spot.
export function penCursor(color: string): string {
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="30" height="30">` +
    `<circle cx="15" cy="15" r="12" fill="none" stroke="white" stroke-width="2"/>` +
    `<circle cx="15" cy="15" r="11" fill="none" stroke="${color}" stroke-width="2"/>` +
    `<circle cx="15" cy="15" r="1.5" fill="${color}" stroke="white" stroke-width="0.5"/></svg>`;
  return `url("data:image/svg+xml;utf8,${encodeURIComponent(svg)}") 15 15, crosshair`;
}
