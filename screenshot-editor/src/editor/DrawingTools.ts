// Tool buttons and the shared controls: switching tools, the panel rules, cursors, and control
// changes applied to the selected elements.
import { track } from "@vexamora/page-kit";
import { controls } from "./controls";
import type { Editor } from "./Editor";
import { panelVisibility } from "./panel-rules";
import type { ElementRecord } from "./registry";
import type { SelectTool } from "../tools/select/SelectTool";
import { penCursor } from "../tools/pen/PenTool";

// What a tool offers the shared controls: its selected elements take the controls' values, and
// the first of them fills the controls.
export interface SelectionAware {
  applyToSelection(selected: readonly ElementRecord[]): void;
  syncSelection(selected: readonly ElementRecord[]): void;
}

const SECTIONS: [keyof ReturnType<typeof panelVisibility>, string][] = [
  ["text", "textProperties"],
  ["shape", "shapeProperties"],
  ["size", "sizeGroup"],
  ["emoji", "emojiPanel"],
  ["counter", "counterProperties"],
  ["watermark", "watermarkProperties"],
  ["crop", "cropProperties"],
  ["color", "colorGroup"],
];

export class DrawingTools {
  // In the order the controls are applied; selection sync runs in the order the tools were handed.
  private aware: SelectionAware[] = [];

  constructor(
    private readonly editor: Editor,
    private readonly select: SelectTool,
  ) {
    for (const button of document.querySelectorAll<HTMLButtonElement>(".tool-btn[data-tool]")) {
      button.addEventListener("click", () => this.choose(button.dataset.tool!));
    }
    const picker = document.getElementById("colorPicker") as HTMLInputElement | null;
    picker?.addEventListener("input", () => this.colorChanged());
    picker?.addEventListener("change", () => this.colorChanged());
    for (const swatch of document.querySelectorAll<HTMLElement>(".color-preset[data-color]")) {
      swatch.addEventListener("click", () => {
        controls.setColor(swatch.dataset.color!);
        setTimeout(() => this.colorChanged(), 10);
      });
    }
    const size = document.getElementById("brushSize") as HTMLInputElement | null;
    size?.addEventListener("input", () => {
      controls.setSize(Number(size.value));
      this.applyToSelection();
    });
    // A committed change of a selected element is one step, so undo and redo keep it.
    for (const id of ["colorPicker", "brushSize", "fillShape", "strokeShape"]) {
      document.getElementById(id)?.addEventListener("change", () => {
        if (id === "fillShape" || id === "strokeShape") this.applyToSelection();
        if (this.select.selected.length > 0) this.editor.saveState();
      });
    }
    select.onChange((selected) => {
      this.applyPanelRules(selected);
      for (const tool of this.aware) tool.syncSelection(selected);
    });
  }

  addTool(tool: SelectionAware): void {
    this.aware.push(tool);
  }

  choose(id: string): void {
    this.editor.switchTool(id);
    track("desktop_editor_tool_used", { tool: id });
    for (const button of document.querySelectorAll<HTMLElement>(".tool-btn[data-tool]")) {
      button.classList.toggle("active", button.dataset.tool === id);
    }
    this.applyPanelRules(this.select.selected);
    setTimeout(() => this.setCursor(), 10);
  }

  setCursor(): void {
    const own = this.editor.current();
    if (own?.cursor) return own.cursor();
    const tool = this.editor.tool;
    const cursor = tool === "pen" ? penCursor(controls.color()) : tool === "rectangle" || tool === "blur" || tool === "counter" ? "crosshair" : "default";
    this.editor.stage.container().style.cursor = cursor;
  }

  applyPanelRules(selected: readonly ElementRecord[]): void {
    const shown = panelVisibility(
      this.editor.tool,
      selected.map((r) => r.type),
    );
    for (const [key, id] of SECTIONS) {
      const section = document.getElementById(id);
      if (section) section.hidden = !shown[key];
    }
  }

  private colorChanged(): void {
    this.applyToSelection();
    if (this.editor.tool !== "emoji") this.setCursor();
  }

  private applyToSelection(): void {
    for (const tool of this.aware) tool.applyToSelection(this.select.selected);
    this.editor.annotations.batchDraw();
  }
}
