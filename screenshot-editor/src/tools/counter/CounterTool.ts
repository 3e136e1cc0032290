// Numbered or lettered badges that count up by themselves.
import Konva from "konva";
import { controls } from "../../editor/controls";
import type { Editor, Tool } from "../../editor/Editor";
import { contrastColor, nextCounters, nextLetters } from "../../editor/letters";
import type { ElementRecord } from "../../editor/registry";

type CounterType = "numeric" | "alphabetic";

const SECTION = `
  <h3>Counter Properties</h3>
  <div class="property-group">
    <label for="counterSize">Size</label>
    <input type="range" id="counterSize" min="15" max="100" value="35" />
    <span id="counterSizeValue">35px</span>
  </div>
  <div class="property-group counter-types">
    <label>Type</label>
    <label class="counter-type"><input type="radio" name="counterType" value="numeric" checked /> Numeric (1, 2, 3...)</label>
    <label class="counter-type"><input type="radio" name="counterType" value="alphabetic" /> Alphabetic (A, B, C...)</label>
  </div>
  <button type="button" id="resetCounterBtn" class="panel-btn">Reset Counter</button>`;

// The badge's parts for a size, colour and label, centred on the group's origin.
function dress(group: Konva.Group, size: number, color: string, label: string): void {
  const contrast = contrastColor(color);
  group.destroyChildren();
  group.add(
    new Konva.Circle({
      radius: size / 2,
      fill: color,
      stroke: contrast,
      strokeWidth: 2,
      shadowColor: "rgba(0, 0, 0, 0.3)",
      shadowBlur: 4,
      shadowOffset: { x: 2, y: 2 },
      shadowOpacity: 0.5,
    }),
  );
  const text = new Konva.Text({ text: label, fontSize: Math.floor(size * 0.6), fontFamily: "Arial, sans-serif", fontStyle: "bold", fill: contrast });
  text.offset({ x: text.width() / 2, y: text.height() / 2 });
  group.add(text);
}

const labelOf = (group: Konva.Group) => (group.findOne("Text") as Konva.Text | undefined)?.text() ?? "";

export class CounterTool implements Tool {
  readonly id = "counter";
  elements: Konva.Group[] = [];
  private next = 1;
  private nextLetter = "A";
  private type: CounterType = "numeric";
  private pending: Konva.Group | null = null;
  private readonly section: HTMLElement;

  constructor(private readonly editor: Editor) {
    this.section = document.createElement("section");
    this.section.id = "counterProperties";
    this.section.className = "panel-section";
    this.section.hidden = true;
    this.section.innerHTML = SECTION;
    document.getElementById("emojiPanel")?.after(this.section);
    const slider = this.slider();
    slider.addEventListener("input", () => {
      document.getElementById("counterSizeValue")!.textContent = `${slider.value}px`;
      this.applyToSelection(this.selected);
      this.preview();
    });
    slider.addEventListener("change", () => {
      if (this.selected.some((r) => r.type === "counter")) editor.saveState();
    });
    for (const radio of this.radios()) {
      radio.addEventListener("change", () => {
        if (!radio.checked) return;
        this.type = radio.value as CounterType;
        this.reset();
      });
    }
    document.getElementById("resetCounterBtn")!.addEventListener("click", () => this.reset());
    editor.stage.on("mouseenter", () => {
      if (editor.tool === "counter") this.preview();
    });
  }

  private selected: readonly ElementRecord[] = [];

  private slider(): HTMLInputElement {
    return document.getElementById("counterSize") as HTMLInputElement;
  }

  private radios(): HTMLInputElement[] {
    return [...this.section.querySelectorAll<HTMLInputElement>('input[name="counterType"]')];
  }

  private size(): number {
    return Number(this.slider().value);
  }

  private label(): string {
    return this.type === "numeric" ? String(this.next) : this.nextLetter;
  }

  private reset(): void {
    this.next = 1;
    this.nextLetter = "A";
    this.preview();
  }

  activate(): void {
    this.editor.stage.container().style.cursor = "pointer";
  }

  press(): void {
    const pointer = this.editor.pointer();
    if (!pointer || this.pending) return;
    this.pending = new Konva.Group({ x: pointer.x, y: pointer.y });
    dress(this.pending, this.size(), controls.color(), this.label());
    this.editor.annotations.add(this.pending);
    this.editor.annotations.batchDraw();
  }

  release(): void {
    const group = this.pending;
    if (!group) return;
    this.pending = null;
    this.editor.registry.register(group, "counter");
    this.elements.push(group);
    if (this.type === "numeric") this.next += 1;
    else this.nextLetter = nextLetters(this.nextLetter);
    this.preview();
    this.editor.saveState();
  }

  // Continues from the labels on the canvas after an undo or redo.
  resync(): void {
    this.elements = this.editor.registry.nodesOf("counter") as Konva.Group[];
    const next = nextCounters(this.elements.map(labelOf));
    this.next = next.number;
    this.nextLetter = next.letters;
  }

  applyToSelection(selected: readonly ElementRecord[]): void {
    for (const record of selected) {
      if (record.type === "counter") dress(record.node as Konva.Group, this.size(), controls.color(), labelOf(record.node as Konva.Group));
    }
    this.editor.annotations.batchDraw();
  }

  syncSelection(selected: readonly ElementRecord[]): void {
    this.selected = selected;
    const first = selected.find((r) => r.type === "counter")?.node as Konva.Group | undefined;
    const reset = document.getElementById("resetCounterBtn")!;
    for (const radio of this.radios()) {
      radio.disabled = first !== undefined;
      radio.parentElement?.classList.toggle("locked", first !== undefined);
    }
    reset.hidden = first !== undefined;
    if (!first) return;
    const circle = first.findOne("Circle") as Konva.Circle;
    controls.setColor(circle.fill() as string);
    this.slider().value = String(Math.round(circle.radius() * 2));
    document.getElementById("counterSizeValue")!.textContent = `${this.slider().value}px`;
    const numeric = /^\d+$/.test(labelOf(first));
    for (const radio of this.radios()) radio.checked = radio.value === (numeric ? "numeric" : "alphabetic");
  }

  // The next badge under the pointer, faint.
  preview(): void {
    if (this.editor.tool !== "counter") return;
    const size = this.size();
    const color = controls.color();
    const contrast = contrastColor(color);
    const side = Math.max(size * 1.2, 32);
    const c = side / 2;
    const svg =
      `<svg xmlns="http://www.w3.org/2000/svg" width="${side}" height="${side}">` +
      `<circle cx="${c}" cy="${c}" r="${size / 2}" fill="${color}" fill-opacity="0.4" stroke="${contrast}" stroke-width="1"/>` +
      `<text x="${c}" y="${c}" text-anchor="middle" dominant-baseline="central" font-family="Arial, sans-serif" font-weight="bold" font-size="${Math.floor(size * 0.6)}" fill="${contrast}">${this.label()}</text></svg>`;
    this.editor.stage.container().style.cursor = `url("data:image/svg+xml;utf8,${encodeURIComponent(svg)}") ${c} ${c}, crosshair`;
  }
}
