// The size and pointer labels under the canvas.
import type { Editor } from "./Editor";

export class CanvasInfo {
  private readonly size = document.getElementById("canvasSize");
  private readonly position = document.getElementById("mousePosition");

  constructor(private readonly editor: Editor) {
    editor.onSize(() => this.showSize());
    window.addEventListener("resize", () => {
      editor.updateCanvasSize();
    });
    editor.stage.on("mousemove touchmove", () => {
      const p = editor.pointer();
      if (p && this.position) this.position.textContent = `${Math.round(p.x)}, ${Math.round(p.y)}`;
    });
    editor.stage.on("mouseleave", () => {
      if (this.position) this.position.textContent = "0, 0";
    });
    this.showSize();
  }

  showSize(): void {
    if (!this.size) return;
    const image = this.editor.image;
    this.size.textContent = image
      ? `${image.width} × ${image.height}`
      : `${Math.round(this.editor.width)} × ${Math.round(this.editor.height)}`;
  }
}
