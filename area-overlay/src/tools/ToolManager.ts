// The tool switch: one active tool at a time, and the drawing container takes the pointer only
// while one is active, so the selection gestures work underneath otherwise.
import type { Tool } from "./base/Tool";

export interface ToolHost {
  setCurrentTool(name: string | null): void;
}

export class ToolManager {
  private readonly tools = new Map<string, Tool>();
  private active: Tool | null = null;

  constructor(
    private readonly host: ToolHost,
    private readonly container: HTMLElement | null,
  ) {}

  registerTool(name: string, tool: Tool): void {
    this.tools.set(name, tool);
  }

  // Answers the tool now active; the active tool's own name turns it off.
  setTool(name: string | null): string | null {
    if (name !== null && name !== this.active?.name && !this.tools.has(name)) return null;
    this.active?.deactivate();
    if (name === null || name === this.active?.name) {
      this.active = null;
      this.host.setCurrentTool(null);
      this.setPointer(false);
      return null;
    }
    const tool = this.tools.get(name)!;
    this.active = tool;
    this.host.setCurrentTool(name);
    tool.activate();
    this.setPointer(true);
    return name;
  }

  getActiveToolName(): string | null {
    return this.active?.name ?? null;
  }

  // A release anywhere in the window ends the shape in progress.
  finishActive(): void {
    this.active?.finish();
  }

  private setPointer(on: boolean): void {
    if (this.container) this.container.style.pointerEvents = on ? "auto" : "none";
  }
}
