// Counter labels: bijective base 26 (A = 1 … Z = 26, AA = 27), and the label colour that reads
// on a badge of a given colour.

export function toLetters(n: number): string {
  let label = "";
  for (let rest = Math.floor(n); rest > 0; rest = Math.floor((rest - 1) / 26)) {
    label = String.fromCharCode(65 + ((rest - 1) % 26)) + label;
  }
  return label;
}

// The number a letter label stands for, letters in either case; 0 for anything else.
export function fromLetters(label: string): number {
  if (!/^[a-z]+$/i.test(label)) return 0;
  let n = 0;
  for (const c of label.toUpperCase()) n = n * 26 + (c.charCodeAt(0) - 64);
  return n;
}

export const nextLetters = (label: string): string => toLetters(fromLetters(label) + 1);

// The labels to continue from, given the labels on the canvas.
export function nextCounters(labels: readonly string[]): { number: number; letters: string } {
  let number = 0;
  let letters = 0;
  for (const label of labels) {
    if (/^\d+$/.test(label)) number = Math.max(number, Number(label));
    else letters = Math.max(letters, fromLetters(label));
  }
  return { number: number + 1, letters: toLetters(letters + 1) };
}

export function contrastColor(hex: string): string {
  const m = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  if (!m) return "#ffffff";
  const [r, g, b] = m.slice(1).map((h) => parseInt(h, 16));
  return (299 * r + 587 * g + 114 * b) / 1000 > 128 ? "#000000" : "#ffffff";
}
