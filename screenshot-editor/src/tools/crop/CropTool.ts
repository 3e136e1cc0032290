// Cuts the picture, the stage and the annotations down to a framed area.
import Konva from "konva";
import type { Editor, Tool } from "../../editor/Editor";
import { MIN_CROP, outsideArea, RATIOS, ratioBox, resizedBox } from "../../editor/crop-rules";
import type { Box } from "../../editor/geometry";
import type { SelectTool } from "../select/SelectTool";

const ACCENT = "#667eea";

export class CropTool implements Tool {
  readonly id = "crop";
  active = false;
  private area: Box = { x: 0, y: 0, width: 0, height: 0 };
  private locked = false;
  private frame: Konva.Rect | null = null;
  private handles: Konva.Transformer | null = null;
  private decor = new Konva.Group({ listening: false });

  constructor(
    private readonly editor: Editor,
    private readonly select: SelectTool,
  ) {
    const on = (id: string, action: () => void) => document.getElementById(id)?.addEventListener("click", action);
    on("cancelCropBtn", () => this.end());
    on("applyCropBtn", () => this.apply());
    on("resetCropBtn", () => {
      if (this.active) this.setArea({ x: 0, y: 0, width: editor.width, height: editor.height });
    });
    for (const button of document.querySelectorAll<HTMLElement>(".aspect-btn[data-ratio]")) {
      button.addEventListener("click", () => {
        for (const b of document.querySelectorAll(".aspect-btn")) b.classList.toggle("active", b === button);
        const ratio = RATIOS[button.dataset.ratio!];
        this.lock(ratio !== null);
        if (ratio !== null && this.active) {
          this.setArea(ratioBox(ratio, this.area.width, { width: editor.width, height: editor.height }));
        }
      });
    }
    document.getElementById("lockAspectRatio")?.addEventListener("change", (e) => this.lock((e.target as HTMLInputElement).checked));
    document.addEventListener("keydown", (e) => {
      if (!this.active) return;
      if (e.key === "Enter") this.apply();
      else if (e.key === "Escape") this.end();
      else return;
      e.preventDefault();
    });
  }

  private lock(on: boolean): void {
    this.locked = on;
    const box = document.getElementById("lockAspectRatio") as HTMLInputElement | null;
    if (box) box.checked = on;
    this.handles?.keepRatio(on);
  }

  activate(): void {
    if (this.active) return;
    this.active = true;
    const stage = { width: this.editor.width, height: this.editor.height };
    const layer = this.editor.crop;
    this.frame = new Konva.Rect({ stroke: ACCENT, strokeWidth: 2, dash: [10, 5], draggable: true, strokeScaleEnabled: false });
    this.frame.dragBoundFunc((pos) => ({
      x: Math.min(Math.max(pos.x, 0), this.editor.width - this.frame!.width()),
      y: Math.min(Math.max(pos.y, 0), this.editor.height - this.frame!.height()),
    }));
    this.frame.on("mouseenter", () => this.pointer("grab"));
    this.frame.on("mouseleave", () => this.pointer("default"));
    this.frame.on("dragstart", () => this.pointer("grabbing"));
    this.frame.on("dragmove", () => this.follow());
    this.frame.on("dragend", () => {
      this.follow();
      this.pointer("grab");
    });
    this.handles = new Konva.Transformer({
      nodes: [this.frame],
      rotateEnabled: false,
      keepRatio: this.locked,
      enabledAnchors: ["top-left", "top-center", "top-right", "middle-left", "middle-right", "bottom-left", "bottom-center", "bottom-right"],
      borderStroke: ACCENT,
      borderStrokeWidth: 2,
      borderDash: [10, 5],
      anchorSize: 16,
      anchorStroke: ACCENT,
      anchorFill: ACCENT,
      anchorStrokeWidth: 2,
      anchorCornerRadius: 8,
      ignoreStroke: true,
      flipEnabled: false,
      boundBoxFunc: (previous, next) => resizedBox(previous, next, { width: this.editor.width, height: this.editor.height }),
    });
    this.frame.on("transform", () => this.follow());
    layer.add(this.decor, this.frame, this.handles);
    layer.visible(true);
    layer.listening(true);
    layer.moveToTop();
    this.setArea({ x: 0, y: 0, ...stage });
    this.bar(true);
  }

  deactivate(): void {
    this.end();
  }

  resync(): void {
    this.end();
  }

  private pointer(value: string): void {
    this.editor.stage.container().style.cursor = value;
  }

  private bar(cropping: boolean): void {
    const bar = document.getElementById("cropControls");
    if (bar) bar.hidden = !cropping;
    for (const button of document.querySelectorAll<HTMLButtonElement>(".tool-btn[data-tool]")) {
      if (button.dataset.tool !== "crop") button.disabled = cropping;
    }
  }

  private setArea(box: Box): void {
    this.frame?.setAttrs({ ...box, scaleX: 1, scaleY: 1 });
    this.handles?.forceUpdate();
    this.follow();
  }

  // The frame's displayed size becomes its size, and the area, dimming, grid and labels follow.
  private follow(): void {
    const frame = this.frame;
    if (!frame) return;
    frame.setAttrs({ width: frame.width() * frame.scaleX(), height: frame.height() * frame.scaleY(), scaleX: 1, scaleY: 1 });
    this.area = { x: frame.x(), y: frame.y(), width: frame.width(), height: frame.height() };
    const { x, y, width, height } = this.area;
    const W = this.editor.width;
    const H = this.editor.height;
    const dim = "rgba(0, 0, 0, 0.5)";
    const grid = "rgba(255, 255, 255, 0.5)";
    this.decor.destroyChildren();
    this.decor.add(
      new Konva.Rect({ x: 0, y: 0, width: W, height: y, fill: dim }),
      new Konva.Rect({ x: 0, y: y + height, width: W, height: H - y - height, fill: dim }),
      new Konva.Rect({ x: 0, y, width: x, height, fill: dim }),
      new Konva.Rect({ x: x + width, y, width: W - x - width, height, fill: dim }),
    );
    for (const t of [1 / 3, 2 / 3]) {
      this.decor.add(
        new Konva.Line({ points: [x + width * t, y, x + width * t, y + height], stroke: grid, strokeWidth: 1 }),
        new Konva.Line({ points: [x, y + height * t, x + width, y + height * t], stroke: grid, strokeWidth: 1 }),
      );
    }
    const w = document.getElementById("cropWidth");
    const h = document.getElementById("cropHeight");
    if (w) w.textContent = String(Math.round(width));
    if (h) h.textContent = String(Math.round(height));
    this.editor.crop.batchDraw();
  }

  end(): void {
    if (!this.active) return;
    this.active = false;
    this.editor.crop.destroyChildren();
    this.decor = new Konva.Group({ listening: false });
    this.frame = null;
    this.handles = null;
    this.editor.crop.visible(false);
    this.editor.crop.listening(false);
    this.bar(false);
    this.editor.redraw();
  }

  apply(): void {
    if (!this.active) return;
    const area = { ...this.area };
    if (area.width < MIN_CROP || area.height < MIN_CROP) return;
    this.select.clear();
    this.editor.saveState();
    for (const node of [...this.editor.annotations.getChildren()]) {
      if (outsideArea(node.getClientRect({ relativeTo: this.editor.annotations }), area)) {
        this.editor.registry.unregister(node);
        node.destroy();
      } else {
        node.position({ x: node.x() - area.x, y: node.y() - area.y });
      }
    }
    const width = Math.round(area.width);
    const height = Math.round(area.height);
    const image = this.editor.image;
    const picture = this.editor.background.getChildren().find((n): n is Konva.Image => n instanceof Konva.Image);
    if (image && picture) {
      const sx = image.width / this.editor.width;
      const sy = image.height / this.editor.height;
      const canvas = document.createElement("canvas");
      canvas.width = width;
      canvas.height = height;
      canvas.getContext("2d")!.drawImage(image, area.x * sx, area.y * sy, area.width * sx, area.height * sy, 0, 0, width, height);
      picture.setAttrs({ image: canvas, x: 0, y: 0, width, height });
      this.editor.image = canvas;
    }
    this.editor.stage.size({ width, height });
    this.editor.updateCanvasSize();
    this.end();
    this.editor.saveState();
  }
}
