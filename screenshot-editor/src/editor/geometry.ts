// The drag tools' geometry and paint rules, apart from the canvas library so they can be checked alone.

export interface Point {
  x: number;
  y: number;
}

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

// A box between two corners, whichever way the drag went.
export function boxBetween(a: Point, b: Point): Box {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(b.x - a.x), height: Math.abs(b.y - a.y) };
}

export function distance(a: Point, b: Point): number {
  return Math.hypot(b.x - a.x, b.y - a.y);
}

// A triangle's rotation in degrees so one vertex (drawn pointing up) points at the pointer.
export function pointingRotation(start: Point, pointer: Point): number {
  return (Math.atan2(pointer.y - start.y, pointer.x - start.x) * 180) / Math.PI + 90;
}

export const STAR_INNER_RATIO = 0.4;

// Whether a finished drag leaves its element, by the tool's minimum.
export type Extent =
  | { kind: "pen" }
  | { kind: "rectangle"; width: number; height: number }
  | { kind: "circle" | "triangle" | "star"; radius: number }
  | { kind: "line" | "arrow"; length: number };

export function keepsElement(extent: Extent): boolean {
  switch (extent.kind) {
    case "pen":
      return true;
    case "rectangle":
      return extent.width > 2 && extent.height > 2;
    case "circle":
      return extent.radius > 2;
    case "triangle":
    case "star":
      return extent.radius > 5;
    case "line":
    case "arrow":
      return extent.length > 5;
  }
}

export const TRANSPARENT = "transparent";

export interface Paint {
  fill: string;
  stroke: string;
}

// Rectangles, triangles and stars: always outlined; filled when asked or when the outline is off.
export function outlinedPaint(color: string, fill: boolean, stroke: boolean): Paint {
  return { stroke: color, fill: fill || !stroke ? color : TRANSPARENT };
}

// Circles: fill and outline each follow their own box, so both off leaves an invisible circle.
export function independentPaint(color: string, fill: boolean, stroke: boolean): Paint {
  return { fill: fill ? color : TRANSPARENT, stroke: stroke ? color : TRANSPARENT };
}

export function isVisibleColor(color: unknown): boolean {
  return typeof color === "string" && color !== "" && color !== TRANSPARENT;
}
