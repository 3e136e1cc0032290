// What a tool needs from the drawing editor, and what the tool switch needs from a tool.
import type Konva from "konva";

export interface Point {
  x: number;
  y: number;
}

export interface ToolContext {
  // The editor's current tool: a tool reacts to the stage only while it is this one.
  activeTool(): string | null;
  getCurrentColor(): string;
  getCurrentBrushSize(): number;
  getCurrentBlurRadius(): number;
  saveState(): void;
  // The screenshot under a rectangle of the stage, as a PNG data address, or null.
  getScreenshotCrop(x: number, y: number, width: number, height: number): string | null;
}

export interface Tool {
  readonly name: string;
  init(stage: Konva.Stage, layer: Konva.Layer): void;
  activate(): void;
  deactivate(): void;
  // Ends a shape in progress; the page calls it for a release anywhere in the window, which the
  // stage does not see when it happens outside it.
  finish(): void;
}
