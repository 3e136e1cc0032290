// The right-click menu of the select tool: delete, duplicate and restacking of the selection.
import type { Editor } from "../../editor/Editor";
import type { SelectTool } from "./SelectTool";

const ITEMS: [string, string][] = [
  ["deleteSelected", "Delete"],
  ["duplicateSelected", "Duplicate"],
  ["bringToFront", "Bring to Front"],
  ["sendToBack", "Send to Back"],
];

export class CanvasContextMenu {
  private readonly menu: HTMLElement;

  constructor(editor: Editor, select: SelectTool) {
    this.menu = document.getElementById("contextMenu") ?? this.build();
    const actions: Record<string, () => void> = {
      deleteSelected: () => select.deleteSelected(),
      duplicateSelected: () => select.duplicateSelected(),
      bringToFront: () => select.restack(true),
      sendToBack: () => select.restack(false),
    };
    for (const [id, action] of Object.entries(actions)) {
      this.menu.querySelector(`#${id}`)?.addEventListener("click", () => {
        this.close();
        action();
      });
    }
    editor.stage.on("contextmenu", (e) => {
      e.evt.preventDefault();
      if (editor.tool === "select" && select.selected.length > 0) this.open(e.evt.clientX, e.evt.clientY);
    });
    document.addEventListener("click", (e) => {
      if (!this.menu.contains(e.target as Node)) this.close();
    });
    document.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && this.isOpen()) this.close();
    });
  }

  private build(): HTMLElement {
    const menu = document.createElement("div");
    menu.id = "contextMenu";
    menu.className = "context-menu";
    menu.hidden = true;
    for (const [id, label] of ITEMS) {
      const item = document.createElement("div");
      item.id = id;
      item.className = "context-menu-item";
      item.textContent = label;
      menu.append(item);
    }
    document.body.append(menu);
    return menu;
  }

  isOpen(): boolean {
    return !this.menu.hidden;
  }

  // At the pointer, moved back inside the window when it would pass the right or bottom edge.
  open(x: number, y: number): void {
    this.menu.hidden = false;
    const { width, height } = this.menu.getBoundingClientRect();
    this.menu.style.left = `${x + width > window.innerWidth ? x - width : x}px`;
    this.menu.style.top = `${y + height > window.innerHeight ? y - height : y}px`;
  }

  close(): void {
    this.menu.hidden = true;
  }
}
