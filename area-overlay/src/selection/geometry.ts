// The selection's geometry in screenshot pixels, and how it maps to the window. Pure, so the
// gesture rules are tested by tables.

export interface Point {
  x: number;
  y: number;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface CropRect {
  cropX: number;
  cropY: number;
  cropW: number;
  cropH: number;
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export type Handle = "tl" | "tr" | "bl" | "br" | "t" | "r" | "b" | "l";
export const HANDLES: readonly Handle[] = ["tl", "tr", "bl", "br", "t", "r", "b", "l"];

export const MIN_RESIZE = 20;
// A new selection reveals the toolbar only when it is larger than this in both directions.
export const MIN_REVEAL = 5;

// One integer rectangle for the cut-out, frame, handles, stage and every image, so they agree to
// the pixel: the origin floored, the far edge ceiled.
export function getSelectionCropRect(selection: Rect): CropRect {
  const cropX = Math.floor(selection.x);
  const cropY = Math.floor(selection.y);
  return {
    cropX,
    cropY,
    cropW: Math.ceil(selection.x + selection.width) - cropX,
    cropH: Math.ceil(selection.y + selection.height) - cropY,
  };
}

export function pointToPixels(clientX: number, clientY: number, box: Box, pixelWidth: number, pixelHeight: number): Point {
  return {
    x: ((clientX - box.left) * pixelWidth) / box.width,
    y: ((clientY - box.top) * pixelHeight) / box.height,
  };
}

export function contains(selection: Rect | null, point: Point): boolean {
  if (!selection) return false;
  return (
    selection.x <= point.x &&
    point.x <= selection.x + selection.width &&
    selection.y <= point.y &&
    point.y <= selection.y + selection.height
  );
}

export function spanSelection(start: Point, current: Point): Rect {
  return {
    x: Math.min(start.x, current.x),
    y: Math.min(start.y, current.y),
    width: Math.abs(current.x - start.x),
    height: Math.abs(current.y - start.y),
  };
}

export function revealsToolbar(selection: Rect | null): boolean {
  return selection !== null && selection.width > MIN_REVEAL && selection.height > MIN_REVEAL;
}

const clamp = (value: number, low: number, high: number) => Math.min(Math.max(value, low), high);

// Moving keeps the size and stops at the edges.
export function moveSelection(selection: Rect, point: Point, offset: Point, pixelWidth: number, pixelHeight: number): Rect {
  return {
    x: clamp(point.x - offset.x, 0, pixelWidth - selection.width),
    y: clamp(point.y - offset.y, 0, pixelHeight - selection.height),
    width: selection.width,
    height: selection.height,
  };
}

// Which of x, y, width, height a handle changes, by +1 or −1 times the pointer's delta.
const RESIZE: Record<Handle, { x: number; y: number; w: number; h: number }> = {
  tl: { x: 1, y: 1, w: -1, h: -1 },
  tr: { x: 0, y: 1, w: 1, h: -1 },
  bl: { x: 1, y: 0, w: -1, h: 1 },
  br: { x: 0, y: 0, w: 1, h: 1 },
  t: { x: 0, y: 1, w: 0, h: -1 },
  r: { x: 0, y: 0, w: 1, h: 0 },
  b: { x: 0, y: 0, w: 0, h: 1 },
  l: { x: 1, y: 0, w: -1, h: 0 },
};

// The selection never flips: past the opposite edge it stays MIN_RESIZE wide, pinned there.
export function resizeSelection(
  handle: Handle,
  start: Rect,
  delta: Point,
  pixelWidth: number,
  pixelHeight: number,
): Rect {
  const rule = RESIZE[handle];
  let x = start.x + rule.x * delta.x;
  let y = start.y + rule.y * delta.y;
  let width = start.width + rule.w * delta.x;
  let height = start.height + rule.h * delta.y;
  if (width < MIN_RESIZE) {
    width = MIN_RESIZE;
    if (rule.x) x = start.x + start.width - MIN_RESIZE;
  }
  if (height < MIN_RESIZE) {
    height = MIN_RESIZE;
    if (rule.y) y = start.y + start.height - MIN_RESIZE;
  }
  // An edge dragged past the screen's left or top stops there; the opposite edge stays put.
  if (x < 0) {
    if (rule.x) width += x;
    x = 0;
  }
  if (y < 0) {
    if (rule.y) height += y;
    y = 0;
  }
  return { x, y, width: Math.min(width, pixelWidth - x), height: Math.min(height, pixelHeight - y) };
}

// The crop rectangle in window units, fractional: rounding width and height apart would skew the
// aspect against the crop.
export function cropToWindow(crop: CropRect, box: Box, scaleX: number, scaleY: number): Box {
  return {
    left: box.left + crop.cropX * scaleX,
    top: box.top + crop.cropY * scaleY,
    width: crop.cropW * scaleX,
    height: crop.cropH * scaleY,
  };
}

// Covers the window except the rectangle.
export function dimmingClipPath(r: Box): string {
  const L = `${r.left}px`;
  const T = `${r.top}px`;
  const R = `${r.left + r.width}px`;
  const B = `${r.top + r.height}px`;
  return `polygon(0% 0%, 0% 100%, ${L} 100%, ${L} ${T}, ${R} ${T}, ${R} ${B}, ${L} ${B}, ${L} 100%, 100% 100%, 100% 0%)`;
}

// Top-left of each handle: corners centred on the corners, edge bars centred on the edges.
export function handlePositions(r: Box): Record<Handle, Point> {
  const right = r.left + r.width;
  const bottom = r.top + r.height;
  const midX = r.left + r.width / 2 - 20;
  const midY = r.top + r.height / 2 - 20;
  return {
    tl: { x: r.left - 4, y: r.top - 4 },
    tr: { x: right - 4, y: r.top - 4 },
    bl: { x: r.left - 4, y: bottom - 4 },
    br: { x: right - 4, y: bottom - 4 },
    t: { x: midX, y: r.top - 3 },
    b: { x: midX, y: bottom - 3 },
    l: { x: r.left - 3, y: midY },
    r: { x: right - 3, y: midY },
  };
}

// The size label shows the selection (not the crop) in window units.
export function sizeLabel(
  selection: Rect,
  windowWidth: number,
  windowHeight: number,
  pixelWidth: number,
  pixelHeight: number,
): { size: string; position: string } {
  const sx = windowWidth / pixelWidth;
  const sy = windowHeight / pixelHeight;
  return {
    size: `${Math.round(selection.width * sx)} × ${Math.round(selection.height * sy)}`,
    position: `${Math.round(selection.x * sx)}, ${Math.round(selection.y * sy)}`,
  };
}

// The second capture of a comparison starts with a centred selection of the first one's size,
// unless that size is too small to show a toolbar.
export function prefillRect(width: number, height: number, canvasWidth: number, canvasHeight: number): Rect | null {
  const w = Math.min(Math.round(width), canvasWidth);
  const h = Math.min(Math.round(height), canvasHeight);
  if (!(w > MIN_REVEAL && h > MIN_REVEAL)) return null;
  return {
    x: Math.max(0, Math.round((canvasWidth - w) / 2)),
    y: Math.max(0, Math.round((canvasHeight - h) / 2)),
    width: w,
    height: h,
  };
}
