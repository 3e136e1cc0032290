// Stamps the chosen emoji where the user clicks.
import Konva from "konva";
import type { Editor, Tool } from "../../editor/Editor";
import type { ElementRecord } from "../../editor/registry";
import { EMOJI_CATEGORIES, emojiCorner } from "./emojis";

export class EmojiTool implements Tool {
  readonly id = "emoji";
  elements: Konva.Text[] = [];
  private active = false;
  private chosen: string | null = null;
  private category = "faces";
  private emojiSelected = false;
  private readonly grid = document.getElementById("emojiGrid");
  private readonly slider = document.getElementById("emojiSize") as HTMLInputElement | null;

  constructor(private readonly editor: Editor) {
    for (const button of document.querySelectorAll<HTMLElement>(".emoji-category[data-category]")) {
      button.addEventListener("click", () => {
        this.category = button.dataset.category!;
        for (const b of document.querySelectorAll(".emoji-category")) b.classList.toggle("active", b === button);
        this.fill();
      });
    }
    this.slider?.addEventListener("input", () => {
      const label = document.getElementById("emojiSizeValue");
      if (label) label.textContent = `${this.slider!.value}px`;
      this.cursor();
      for (const node of this.selectedEmojis) node.fontSize(this.size());
      editor.annotations.batchDraw();
    });
    this.slider?.addEventListener("change", () => {
      if (this.selectedEmojis.length > 0) editor.saveState();
    });
    this.fill();
  }

  private selectedEmojis: Konva.Text[] = [];

  private size(): number {
    return Number(this.slider?.value ?? 35);
  }

  private fill(): void {
    if (!this.grid) return;
    this.grid.replaceChildren(
      ...(EMOJI_CATEGORIES[this.category] ?? []).slice(0, 30).map((emoji) => {
        const item = document.createElement("button");
        item.type = "button";
        item.className = "emoji-item";
        item.textContent = emoji;
        item.title = `Click to select ${emoji}`;
        item.classList.toggle("selected", emoji === this.chosen);
        item.addEventListener("click", () => {
          this.chosen = emoji;
          this.cursor();
          this.fill();
        });
        return item;
      }),
    );
  }

  private showPicker(shown: boolean): void {
    for (const id of ["emojiCategories", "emojiGrid"]) {
      const el = document.getElementById(id);
      if (el) el.hidden = !shown;
    }
  }

  activate(): void {
    this.active = true;
    this.showPicker(!this.emojiSelected);
    this.cursor();
  }

  deactivate(): void {
    if (!this.active) return;
    this.active = false;
    this.chosen = null;
    this.fill();
    this.editor.stage.container().style.cursor = "default";
  }

  press(): void {
    const pointer = this.editor.pointer();
    if (!pointer) return;
    if (!this.chosen) {
      this.showPicker(true);
      return;
    }
    const size = this.size();
    const node = new Konva.Text({ ...emojiCorner(pointer, size), text: this.chosen, fontSize: size, fontFamily: "Arial, sans-serif", fill: "#000000" });
    this.editor.annotations.add(node);
    this.editor.registry.register(node, "emoji");
    this.elements.push(node);
    this.editor.annotations.batchDraw();
    this.editor.saveState();
  }

  resync(): void {
    this.elements = this.editor.registry.nodesOf("emoji") as Konva.Text[];
  }

  applyToSelection(): void {}

  syncSelection(selected: readonly ElementRecord[]): void {
    this.selectedEmojis = selected.filter((r) => r.type === "emoji").map((r) => r.node as Konva.Text);
    this.emojiSelected = this.selectedEmojis.length > 0;
    if (this.emojiSelected && this.slider) {
      this.slider.value = String(this.selectedEmojis[0].fontSize());
      const label = document.getElementById("emojiSizeValue");
      if (label) label.textContent = `${this.slider.value}px`;
    }
    this.showPicker(!this.emojiSelected && (this.active || this.editor.tool === "emoji"));
  }

  // The chosen emoji as the cursor, hot spot near its top-left.
  cursor(): void {
    if (this.editor.tool !== "emoji") return;
    if (!this.chosen) {
      this.editor.stage.container().style.cursor = "crosshair";
      return;
    }
    const s = this.size();
    const c = Math.min(Math.max(s * 1.2, 32), 64);
    const font = Math.min(s, 0.8 * c);
    const hot = Math.max(8, c / 4);
    const svg =
      `<svg xmlns="http://www.w3.org/2000/svg" width="${c}" height="${c}">` +
      `<text x="${c / 2}" y="${c / 2 + font / 4}" text-anchor="middle" font-size="${font}" fill="black" fill-opacity="0.8">${this.chosen}</text></svg>`;
    this.editor.stage.container().style.cursor = `url("data:image/svg+xml;utf8,${encodeURIComponent(svg)}") ${hot} ${hot}, crosshair`;
  }
}
