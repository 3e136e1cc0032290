// Where and how large a watermark sits on a stage: a base size from the stage's shorter side, the
// image's aspect, a scale, and one of nine positions.

export const POSITIONS: Record<string, [number, number]> = {
  "top-left": [0, 0],
  "top-center": [0.5, 0],
  "top-right": [1, 0],
  "middle-left": [0, 0.5],
  center: [0.5, 0.5],
  "middle-right": [1, 0.5],
  "bottom-left": [0, 1],
  "bottom-center": [0.5, 1],
  "bottom-right": [1, 1],
};

export function baseSize(stageWidth: number, stageHeight: number): number {
  const m = Math.min(stageWidth, stageHeight);
  return m > 1200 ? m * 0.1 : m > 600 ? m * 0.15 : m * 0.2;
}

// The element's size for an image of the given aspect (width / height) at a scale.
export function watermarkSize(base: number, aspect: number, scale: number): { width: number; height: number } {
  return aspect > 1 ? { width: base * scale, height: (base / aspect) * scale } : { width: base * aspect * scale, height: base * scale };
}

const along = (factor: number, size: number, extent: number) => (factor === 0 ? size / 2 : factor === 0.5 ? extent / 2 : extent - size / 2);

// The centre for a position; kept inside the stage unless `clamp` is off. Unknown ids are bottom-right.
export function watermarkCentre(
  position: string,
  size: { width: number; height: number },
  stage: { width: number; height: number },
  clamp = true,
): { x: number; y: number } {
  const [fx, fy] = POSITIONS[position] ?? POSITIONS["bottom-right"];
  let x = along(fx, size.width, stage.width);
  let y = along(fy, size.height, stage.height);
  if (clamp) {
    x = Math.min(Math.max(x, size.width / 2), stage.width - size.width / 2);
    y = Math.min(Math.max(y, size.height / 2), stage.height - size.height / 2);
  }
  return { x, y };
}
