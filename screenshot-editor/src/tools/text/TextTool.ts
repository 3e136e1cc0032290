// Click-placed text, edited through the text group of the properties panel.
import Konva from "konva";
import { controls } from "../../editor/controls";
import type { Editor, Tool } from "../../editor/Editor";
import type { ElementRecord } from "../../editor/registry";
import type { SelectTool } from "../select/SelectTool";

const field = <T extends HTMLElement>(id: string) => document.getElementById(id) as T | null;

export class TextTool implements Tool {
  readonly id = "text";
  elements: Konva.Text[] = [];
  private editing: Konva.Text | null = null;

  constructor(
    private readonly editor: Editor,
    private readonly select: SelectTool,
    private readonly switchTool: (id: string) => void,
  ) {
    const content = field<HTMLTextAreaElement>("textContent");
    const size = field<HTMLInputElement>("fontSize");
    const family = field<HTMLSelectElement>("fontFamily");
    content?.addEventListener("input", () => this.restyle(true));
    content?.addEventListener("change", () => this.commit());
    size?.addEventListener("input", () => {
      const label = field("fontSizeValue");
      if (label) label.textContent = `${size.value}px`;
      this.restyle(false);
    });
    size?.addEventListener("change", () => this.commit());
    family?.addEventListener("change", () => {
      this.restyle(false);
      this.commit();
    });
    field("boldBtn")?.addEventListener("click", () => this.toggle("boldBtn", (t, on) => t.fontStyle(styleWith(t.fontStyle(), "bold", on))));
    field("italicBtn")?.addEventListener("click", () => this.toggle("italicBtn", (t, on) => t.fontStyle(styleWith(t.fontStyle(), "italic", on))));
    field("underlineBtn")?.addEventListener("click", () => this.toggle("underlineBtn", (t, on) => t.textDecoration(on ? "underline" : "")));
  }

  private selectedTexts(): Konva.Text[] {
    return this.select.selected.filter((r) => r.type === "text").map((r) => r.node as Konva.Text);
  }

  press(): void {
    const pointer = this.editor.pointer();
    if (!pointer) return;
    if (this.editing) this.endEdit();
    const hit = this.select.hitTest(pointer);
    if (hit?.type === "text") {
      this.startEdit(hit.node as Konva.Text);
      return;
    }
    const text = new Konva.Text({
      x: pointer.x,
      y: pointer.y,
      text: "Text content",
      fontSize: Number(field<HTMLInputElement>("fontSize")?.value ?? 24),
      fontFamily: field<HTMLSelectElement>("fontFamily")?.value ?? "Arial",
      fill: controls.color("#000000"),
      padding: 5,
      fontStyle: "normal",
      textDecoration: "",
    });
    this.editor.annotations.add(text);
    this.editor.registry.register(text, "text");
    this.elements.push(text);
    this.attach(text);
    this.startEdit(text);
    this.editor.annotations.batchDraw();
    this.editor.saveState();
  }

  // Double-click edits a text from any tool; the handler travels with copies and snapshots.
  private attach(text: Konva.Text): void {
    text.off("dblclick.edit dbltap.edit");
    text.on("dblclick.edit dbltap.edit", (e) => {
      if (this.editor.tool !== "select") this.switchTool("select");
      this.startEdit(e.currentTarget as Konva.Text);
    });
  }

  startEdit(text: Konva.Text): void {
    this.editing = text;
    const group = field("textProperties");
    if (group) group.hidden = false;
    const content = field<HTMLTextAreaElement>("textContent");
    const size = field<HTMLInputElement>("fontSize");
    const family = field<HTMLSelectElement>("fontFamily");
    if (size) size.value = String(text.fontSize());
    const label = field("fontSizeValue");
    if (label) label.textContent = `${text.fontSize()}px`;
    if (family) family.value = text.fontFamily();
    const words = text.fontStyle().split(" ");
    field("boldBtn")?.classList.toggle("active", words.includes("bold"));
    field("italicBtn")?.classList.toggle("active", words.includes("italic"));
    field("underlineBtn")?.classList.toggle("active", text.textDecoration().includes("underline"));
    this.select.selectOnly(text);
    if (content) {
      content.value = text.text();
      // After the press's own default action, which would take the focus back to the page.
      setTimeout(() => {
        content.focus();
        content.select();
      }, 0);
    }
  }

  endEdit(): void {
    const text = this.editing;
    if (!text) return;
    if (text.text().trim() === "") {
      this.editor.registry.unregister(text);
      this.elements = this.elements.filter((t) => t !== text);
      if (this.select.selected.some((r) => r.node === text)) this.select.clear();
      text.destroy();
      this.editor.annotations.batchDraw();
    }
    this.editing = null;
    this.editor.saveState();
  }

  private restyle(withContent: boolean): void {
    const content = field<HTMLTextAreaElement>("textContent")?.value ?? "";
    const fontSize = Number(field<HTMLInputElement>("fontSize")?.value ?? 24);
    const fontFamily = field<HTMLSelectElement>("fontFamily")?.value ?? "Arial";
    for (const text of this.selectedTexts()) {
      if (withContent) text.text(content);
      text.setAttrs({ fontSize, fontFamily, fill: controls.color("#000000") });
    }
    this.select.refresh();
    this.editor.annotations.batchDraw();
  }

  // One step for each committed change of a selected text.
  private commit(): void {
    if (this.selectedTexts().length > 0) this.editor.saveState();
  }

  private toggle(id: string, apply: (text: Konva.Text, on: boolean) => void): void {
    const texts = this.selectedTexts();
    if (texts.length === 0) return;
    const button = field(id);
    const on = !button?.classList.contains("active");
    button?.classList.toggle("active", on);
    for (const text of texts) apply(text, on);
    this.editor.annotations.batchDraw();
    this.editor.saveState();
  }

  applyToSelection(selected: readonly ElementRecord[]): void {
    for (const record of selected) if (record.type === "text") (record.node as Konva.Text).fill(controls.color("#000000"));
  }

  syncSelection(): void {}

  resync(): void {
    this.elements = this.editor.registry.nodesOf("text") as Konva.Text[];
    if (this.editing && !this.elements.includes(this.editing)) this.editing = null;
    for (const text of this.elements) this.attach(text);
  }
}

// A font style's words with one word added or taken out.
export function styleWith(style: string, word: string, on: boolean): string {
  const words = style.split(" ").filter((w) => w !== "" && w !== "normal" && w !== word);
  if (on) words.push(word);
  return words.length > 0 ? words.join(" ") : "normal";
}
