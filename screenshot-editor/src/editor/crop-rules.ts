// The crop area's rules: the minimum size, keeping a dragged handle's box in the stage, preset
// ratios, and which elements an area leaves out.
import type { Box } from "./geometry";

export const MIN_CROP = 50;

// Preset ratios as the buttons give them (not 4/3 and 16/9).
export const RATIOS: Record<string, number | null> = { free: null, "1:1": 1, "4:3": 1.333, "16:9": 1.777 };

// A handle step's new box, or the previous one when it would get smaller than the minimum.
export function resizedBox<B extends Box>(previous: B, next: B, stage: { width: number; height: number }): B {
  if (next.width < MIN_CROP || next.height < MIN_CROP) return previous;
  let { x, y, width, height } = next;
  if (x < 0) {
    width += x;
    x = 0;
  }
  if (y < 0) {
    height += y;
    y = 0;
  }
  width = Math.min(width, stage.width - x);
  height = Math.min(height, stage.height - y);
  return { ...next, x, y, width, height };
}

// The largest area of a ratio that fits the present width (or the stage height), centred.
export function ratioBox(ratio: number, areaWidth: number, stage: { width: number; height: number }): Box {
  let width = areaWidth;
  let height = areaWidth / ratio;
  if (height > stage.height) {
    height = stage.height;
    width = height * ratio;
  }
  return { x: (stage.width - width) / 2, y: (stage.height - height) / 2, width, height };
}

// Touching the area counts as inside.
export function outsideArea(box: Box, area: Box): boolean {
  return box.x + box.width < area.x || box.x > area.x + area.width || box.y + box.height < area.y || box.y > area.y + area.height;
}
