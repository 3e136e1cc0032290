// The shared property controls as the tools read and fill them; a missing control reads as its default.

const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T | null;

export const controls = {
  color(fallback = "#ff0000"): string {
    return byId<HTMLInputElement>("colorPicker")?.value || fallback;
  },
  size(): number {
    const value = Number(byId<HTMLInputElement>("brushSize")?.value);
    return Number.isFinite(value) && value > 0 ? value : 3;
  },
  fill(): boolean {
    return byId<HTMLInputElement>("fillShape")?.checked ?? false;
  },
  stroke(): boolean {
    return byId<HTMLInputElement>("strokeShape")?.checked ?? true;
  },
  setColor(color: string): void {
    const picker = byId<HTMLInputElement>("colorPicker");
    if (picker && /^#[0-9a-f]{6}$/i.test(color)) picker.value = color;
  },
  setSize(size: number): void {
    const slider = byId<HTMLInputElement>("brushSize");
    if (slider) slider.value = String(Math.round(size));
    const label = byId("sizeValue");
    if (label) label.textContent = `${slider?.value ?? Math.round(size)}px`;
  },
  setFill(on: boolean): void {
    const box = byId<HTMLInputElement>("fillShape");
    if (box) box.checked = on;
  },
  setStroke(on: boolean): void {
    const box = byId<HTMLInputElement>("strokeShape");
    if (box) box.checked = on;
  },
};
