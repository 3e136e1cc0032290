// Hides a dragged region under a blurred copy of the screenshot as captured.
import Konva from "konva";
import type { Editor, Tool } from "../../editor/Editor";
import type { Box, Point } from "../../editor/geometry";
import { boxBetween } from "../../editor/geometry";
import type { SelectTool } from "../select/SelectTool";
import { BLUR_RADIUS } from "./blur";
import { blurRegion, warmBlur } from "./blur-runner";

const BLUR_ATTRS = { blurArea: true, blurRadius: BLUR_RADIUS, blurType: "gaussian" };

export class BlurTool implements Tool {
  readonly id = "blur";
  elements: Konva.Node[] = [];
  private guide: Konva.Rect | null = null;
  private start: Point = { x: 0, y: 0 };
  private readonly working = document.createElement("canvas");
  private readonly context: CanvasRenderingContext2D;
  private copied: CanvasImageSource | null = null;

  constructor(
    private readonly editor: Editor,
    select: SelectTool,
  ) {
    this.context = this.working.getContext("2d", { alpha: false, willReadFrequently: true })!;
    warmBlur();
    select.onMoveEnd((moved) => {
      for (const record of moved) if (record.type === "blur") void this.reblur(record.node as Konva.Image);
    });
  }

  press(event: Konva.KonvaEventObject<MouseEvent | TouchEvent>): void {
    if (this.guide || ("button" in event.evt && event.evt.button !== 0)) return;
    const pointer = this.editor.pointer();
    if (!pointer) return;
    this.start = pointer;
    this.guide = new Konva.Rect({ ...pointer, width: 0, height: 0, fill: "transparent", stroke: "#666", strokeWidth: 1, dash: [5, 5], ...BLUR_ATTRS });
    this.editor.annotations.add(this.guide);
    this.editor.annotations.batchDraw();
  }

  move(): void {
    const pointer = this.editor.pointer();
    if (!this.guide || !pointer) return;
    this.guide.setAttrs(boxBetween(this.start, pointer));
    this.editor.annotations.batchDraw();
  }

  release(): void {
    const guide = this.guide;
    if (!guide) return;
    this.guide = null;
    if (guide.width() <= 10 || guide.height() <= 10) {
      guide.destroy();
      this.editor.annotations.batchDraw();
      return;
    }
    this.editor.registry.register(guide, "blur");
    this.elements.push(guide);
    void this.place(guide);
  }

  // The editor image's pixels, copied once per image: regions are read from here without drawing.
  private copyOf(image: HTMLImageElement | HTMLCanvasElement): void {
    if (this.copied === image) return;
    this.copied = image;
    this.working.width = image.width;
    this.working.height = image.height;
    this.context.drawImage(image, 0, 0);
  }

  // The region's pixels as taken in (or last cropped), else as the background layer shows them.
  // Beyond the picture they are opaque black.
  private async blurred(region: Box): Promise<HTMLCanvasElement> {
    const x = Math.round(region.x);
    const y = Math.round(region.y);
    const width = Math.max(1, Math.round(region.width));
    const height = Math.max(1, Math.round(region.height));
    const image = this.editor.image;
    // The placeholder's layer canvas changes in place: it is copied every time.
    if (!image) this.copied = null;
    const source = image ?? (this.editor.background.getCanvas()._canvas as HTMLCanvasElement);
    this.copyOf(source);
    const beyond = x < 0 || y < 0 || x + width > source.width || y + height > source.height;
    const result = document.createElement("canvas");
    // Its pixels are made at the first write, which comes after the reads, in a task of its own.
    let out: CanvasRenderingContext2D | null = null;
    const bands = new Map<Uint8ClampedArray, ImageData>();
    await blurRegion({
      width,
      height,
      read: (top, rows) => {
        const pixels = this.context.getImageData(x, y + top, width, rows).data;
        if (beyond) for (let i = 3; i < pixels.length; i += 4) pixels[i] = 255;
        return pixels;
      },
      write: (band, top, from, rows) => {
        let image = bands.get(band);
        if (!image) {
          image = new ImageData(band as Uint8ClampedArray<ArrayBuffer>, width, band.length / (width * 4));
          bands.set(band, image);
        }
        if (!out) {
          result.width = width;
          result.height = height;
          out = result.getContext("2d")!;
        }
        out.putImageData(image, 0, top, 0, from - top, width, rows);
      },
    });
    return result;
  }

  private async place(guide: Konva.Rect): Promise<void> {
    const region = { x: guide.x(), y: guide.y(), width: guide.width(), height: guide.height() };
    const image = await this.blurred(region);
    const node = new Konva.Image({
      ...region,
      image,
      ...BLUR_ATTRS,
      originalX: region.x,
      originalY: region.y,
      originalWidth: region.width,
      originalHeight: region.height,
    });
    this.editor.annotations.add(node);
    this.editor.registry.unregister(guide);
    guide.destroy();
    this.attach(node);
    this.editor.registry.register(node, "blur");
    this.elements = this.elements.map((n) => (n === guide ? node : n));
    this.editor.annotations.batchDraw();
    this.editor.saveState();
  }

  // Namespaced, so handlers copied with a snapshot are replaced rather than doubled.
  private attach(node: Konva.Node): void {
    node.off("dragend.blur transformend.blur");
    node.on("dragend.blur transformend.blur", (e) => void this.reblur(e.currentTarget as Konva.Image));
  }

  private async reblur(node: Konva.Image): Promise<void> {
    const image = await this.blurred({ x: node.x(), y: node.y(), width: node.width(), height: node.height() });
    node.image(image);
    this.editor.annotations.batchDraw();
  }

  resync(): void {
    this.elements = this.editor.registry.nodesOf("blur");
    for (const node of this.elements) if (node instanceof Konva.Image) this.attach(node);
  }
}
