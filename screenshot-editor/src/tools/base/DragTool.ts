// The press-drag-release family: one element grows from the press point and is kept on release when
// it reaches the tool's minimum. Every release records a step, a discarded click too.
import type Konva from "konva";
import type { Editor, Tool } from "../../editor/Editor";
import type { Extent, Point } from "../../editor/geometry";
import { keepsElement } from "../../editor/geometry";
import type { ElementRecord } from "../../editor/registry";

export abstract class DragTool<N extends Konva.Shape> implements Tool {
  abstract readonly id: string;
  abstract readonly type: string;
  elements: N[] = [];
  private drawing: N | null = null;
  private start: Point = { x: 0, y: 0 };

  constructor(protected readonly editor: Editor) {}

  protected abstract create(start: Point): N;
  protected abstract update(node: N, start: Point, pointer: Point): void;
  protected abstract extent(node: N): Extent;
  // The shared controls' values onto one of this tool's elements.
  abstract applyTo(node: N): void;
  // One of this tool's elements into the shared controls.
  abstract fillControls(node: N): void;

  press(event: Konva.KonvaEventObject<MouseEvent | TouchEvent>): void {
    if (this.drawing || ("button" in event.evt && event.evt.button !== 0)) return;
    const pointer = this.editor.pointer();
    if (!pointer) return;
    this.start = pointer;
    this.drawing = this.create(pointer);
    // Nothing is hit while an element grows: each move's redraw then skips the layer's full-size
    // hit canvas. The release turns hits back on.
    this.editor.annotations.listening(false);
    this.editor.annotations.add(this.drawing);
    this.editor.annotations.batchDraw();
  }

  move(): void {
    if (!this.drawing) return;
    const pointer = this.editor.pointer();
    if (!pointer) return;
    this.update(this.drawing, this.start, pointer);
    this.editor.annotations.batchDraw();
  }

  release(): void {
    const node = this.drawing;
    if (!node) return;
    this.drawing = null;
    this.editor.annotations.listening(true);
    if (keepsElement(this.extent(node))) {
      this.elements.push(node);
      this.editor.registry.register(node, this.type);
    } else {
      node.destroy();
    }
    this.editor.annotations.batchDraw();
    this.editor.saveState();
  }

  get inProgress(): boolean {
    return this.drawing !== null;
  }

  resync(): void {
    this.elements = this.editor.registry.nodesOf(this.type) as N[];
  }

  applyToSelection(selected: readonly ElementRecord[]): void {
    for (const record of selected) if (record.type === this.type) this.applyTo(record.node as N);
  }

  syncSelection(selected: readonly ElementRecord[]): void {
    const first = selected.find((r) => r.type === this.type);
    if (first) this.fillControls(first.node as N);
  }
}
