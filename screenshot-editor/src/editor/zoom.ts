// Zoom is a CSS scale of the canvas host: the stage and exports keep the image's own pixels.

export const ZOOM_MAX = 5.0;
export const ZOOM_MIN = 0.1;

export const zoomIn = (level: number): number => Math.min(level * 1.1, ZOOM_MAX);
export const zoomOut = (level: number): number => Math.max(level * 0.9, ZOOM_MIN);
export const zoomLabel = (level: number): string => `${Math.round(level * 100)}%`;
