// The selection frame's rotate handle: a white disc with a blue ring and a circular arrow inside.
// Kept free of the canvas library so its geometry can be checked on its own.
import type { Point } from "../../editor/geometry";

export const ROTATE_HANDLE = {
  color: "#007bff",
  radius: 12,
  ringWidth: 2,
  arcRadius: 8,
  arcWidth: 2.5,
  // Degrees on the canvas, clockwise from the positive x axis.
  arcFrom: -30,
  arcTo: 324,
  headLength: 5,
  headSpread: 30,
} as const;

const rad = (degrees: number) => (degrees * Math.PI) / 180;

export interface RotateArrow {
  // The arc's end, where the arrowhead's two strokes start.
  tip: Point;
  // The far ends of the arrowhead's two strokes.
  barbs: [Point, Point];
}

// The arrow of a handle centred on (cx, cy). The arc runs clockwise, so at its end it heads 90°
// past its own angle; each barb points back from the tip, 30° to either side of that heading.
export function rotateArrow(cx: number, cy: number): RotateArrow {
  const { arcRadius, arcTo, headLength, headSpread } = ROTATE_HANDLE;
  const tip = { x: cx + arcRadius * Math.cos(rad(arcTo)), y: cy + arcRadius * Math.sin(rad(arcTo)) };
  const back = arcTo + 90 + 180;
  const barb = (spread: number) => ({
    x: tip.x + headLength * Math.cos(rad(back + spread)),
    y: tip.y + headLength * Math.sin(rad(back + spread)),
  });
  return { tip, barbs: [barb(-headSpread), barb(headSpread)] };
}

// The part of a 2D context the drawing uses.
export type HandleContext = Pick<
  CanvasRenderingContext2D,
  "beginPath" | "arc" | "moveTo" | "lineTo" | "closePath" | "fill" | "stroke" | "save" | "restore"
> & {
  fillStyle: CanvasRenderingContext2D["fillStyle"];
  strokeStyle: CanvasRenderingContext2D["strokeStyle"];
  lineWidth: number;
  lineCap: CanvasLineCap;
  lineJoin: CanvasLineJoin;
};

export function drawRotateHandle(ctx: HandleContext, cx: number, cy: number): void {
  const h = ROTATE_HANDLE;
  ctx.save();
  ctx.beginPath();
  ctx.arc(cx, cy, h.radius, 0, Math.PI * 2);
  ctx.closePath();
  ctx.fillStyle = "white";
  ctx.fill();
  ctx.strokeStyle = h.color;
  ctx.lineWidth = h.ringWidth;
  ctx.stroke();

  ctx.beginPath();
  ctx.arc(cx, cy, h.arcRadius, rad(h.arcFrom), rad(h.arcTo));
  ctx.lineWidth = h.arcWidth;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  ctx.stroke();

  const { tip, barbs } = rotateArrow(cx, cy);
  ctx.beginPath();
  for (const barb of barbs) {
    ctx.moveTo(tip.x, tip.y);
    ctx.lineTo(barb.x, barb.y);
  }
  ctx.stroke();
  ctx.restore();
}
