// The control bar (zoom, undo, redo), the export format controls and the page's shortcuts.
import type { Editor } from "./Editor";
import { typingInField } from "./focus";
import { zoomIn, zoomLabel, zoomOut } from "./zoom";

export class UIHandlers {
  private level = 1;

  constructor(
    private readonly editor: Editor,
    save: () => void,
  ) {
    const on = (id: string, action: () => void) => document.getElementById(id)?.addEventListener("click", action);
    on("zoomInBtn", () => this.zoom(zoomIn(this.level)));
    on("zoomOutBtn", () => this.zoom(zoomOut(this.level)));
    on("fitToScreenBtn", () => this.zoom(1));
    on("undoBtn", () => editor.undo());
    on("redoBtn", () => editor.redo());
    editor.onHistory(() => this.historyButtons());
    this.historyButtons();

    const quality = document.getElementById("jpgQuality") as HTMLInputElement | null;
    const qualityGroup = document.getElementById("qualityGroup");
    for (const radio of document.querySelectorAll<HTMLInputElement>('input[name="exportFormat"]')) {
      radio.addEventListener("change", () => {
        if (qualityGroup) qualityGroup.hidden = radio.value !== "jpg" || !radio.checked;
      });
    }
    quality?.addEventListener("input", () => {
      const label = document.getElementById("qualityValue");
      if (label) label.textContent = `${quality.value}%`;
    });

    document.addEventListener("keydown", (e) => {
      if (typingInField(e.target) || !(e.ctrlKey || e.metaKey)) return;
      const key = e.key.toLowerCase();
      if (key === "z" && !e.shiftKey) editor.undo();
      else if ((key === "z" && e.shiftKey) || key === "y") editor.redo();
      else if (key === "s") save();
      else return;
      e.preventDefault();
    });
  }

  zoom(level: number): void {
    this.level = level;
    this.editor.host.style.transform = `scale(${level})`;
    const label = document.getElementById("zoomLevel");
    if (label) label.textContent = zoomLabel(level);
  }

  private historyButtons(): void {
    const undo = document.getElementById("undoBtn") as HTMLButtonElement | null;
    const redo = document.getElementById("redoBtn") as HTMLButtonElement | null;
    if (undo) undo.disabled = !this.editor.canUndo();
    if (redo) redo.disabled = !this.editor.canRedo();
  }
}
