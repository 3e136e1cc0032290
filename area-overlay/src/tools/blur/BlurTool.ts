import Konva from "konva";
import { spanRect, TwoPointTool } from "../base/TwoPointTool";
import type { Point, ToolContext } from "../base/Tool";

// A dashed preview while dragging, then a patch of the screenshot under it, blurred once and kept
// as a cached bitmap so the filter does not run on every redraw. Drawings under the rectangle are
// not blurred: the patch is made from the screenshot alone.
export class BlurTool extends TwoPointTool<Konva.Rect> {
  constructor(context: ToolContext) {
    super("blur", context);
  }

  protected create(start: Point): Konva.Rect {
    return new Konva.Rect({ ...spanRect(start, start), stroke: "#888", strokeWidth: 2, dash: [6, 4], listening: false });
  }

  protected stretch(shape: Konva.Rect, start: Point, end: Point): void {
    shape.setAttrs(spanRect(start, end));
  }

  keeps(start: Point, end: Point): boolean {
    const r = spanRect(start, end);
    return r.width > 2 && r.height > 2;
  }

  protected complete(preview: Konva.Rect): void {
    const { x, y, width, height } = preview.getAttrs() as { x: number; y: number; width: number; height: number };
    preview.destroy();
    this.layer!.batchDraw();
    const crop = this.context.getScreenshotCrop(x, y, width, height);
    if (!crop) return;
    const layer = this.layer!;
    const radius = this.context.getCurrentBlurRadius();
    const image = new Image();
    image.onload = () => {
      // The editor may have gone with a reset while the crop loaded.
      if (!layer.getStage()) return;
      try {
        const patch = new Konva.Image({ image, x, y, width, height, listening: false });
        patch.filters([Konva.Filters.Blur]);
        patch.blurRadius(radius);
        patch.cache();
        patch.globalCompositeOperation("source-over");
        layer.add(patch);
        this.context.saveState();
        layer.batchDraw();
      } catch (error) {
        console.warn("Blur tool: failed to get screenshot crop", error);
      }
    };
    image.onerror = (error) => console.warn("Blur tool: failed to get screenshot crop", error);
    image.src = crop;
  }
}
