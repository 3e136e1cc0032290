// The default tool: selects by click, Ctrl-click or a rubber band, moves with the pointer or the
// arrow keys, rotates through one frame per selected element, and deletes.
import Konva from "konva";
import type { Editor, PointerEvent, Tool } from "../../editor/Editor";
import { typingInField } from "../../editor/focus";
import type { Box, Point } from "../../editor/geometry";
import { boxBetween } from "../../editor/geometry";
import type { ElementRecord } from "../../editor/registry";
import { drawRotateHandle, ROTATE_HANDLE } from "./rotate-handle";

export const NUDGE_SETTLE_MS = 300;
const SNAPS = [0, 45, 90, 135, 180, 225, 270, 315];

type SelectionListener = (selected: readonly ElementRecord[]) => void;

const inside = (box: Box, p: Point) => p.x >= box.x && p.x <= box.x + box.width && p.y >= box.y && p.y <= box.y + box.height;

// The library draws its anchors as squares: the rotate handle gets its own look, and the disc
// alone is what the pointer can grab.
function styleRotateHandle(anchor: Konva.Rect): void {
  if (!anchor.hasName("rotater")) return;
  anchor.sceneFunc((ctx, shape) => drawRotateHandle(ctx._context, shape.width() / 2, shape.height() / 2));
  anchor.hitFunc((ctx, shape) => {
    ctx.beginPath();
    ctx.arc(shape.width() / 2, shape.height() / 2, ROTATE_HANDLE.radius, 0, Math.PI * 2);
    ctx.closePath();
    ctx.fillStrokeShape(shape);
  });
}

export class SelectTool implements Tool {
  readonly id = "select";
  selected: ElementRecord[] = [];
  private frames: Konva.Transformer[] = [];
  private moving = false;
  private moved = false;
  private last: Point = { x: 0, y: 0 };
  private band: Konva.Rect | null = null;
  private bandStart: Point = { x: 0, y: 0 };
  private nudgeTimer: ReturnType<typeof setTimeout> | null = null;
  private changeListeners: SelectionListener[] = [];
  private moveEndListeners: SelectionListener[] = [];

  constructor(private readonly editor: Editor) {
    document.addEventListener("keydown", (e) => this.key(e));
  }

  onChange(listener: SelectionListener): void {
    this.changeListeners.push(listener);
  }

  onMoveEnd(listener: SelectionListener): void {
    this.moveEndListeners.push(listener);
  }

  activate(): void {
    this.setPointer("default");
  }

  deactivate(): void {
    this.clear();
    this.setPointer("default");
  }

  private setPointer(value: string): void {
    this.editor.stage.container().style.cursor = value;
  }

  private box(node: Konva.Node): Box {
    return node.getClientRect({ relativeTo: this.editor.annotations });
  }

  // The topmost registered element whose bounding box holds the point, edges included.
  hitTest(point: Point): ElementRecord | undefined {
    const children = this.editor.annotations.getChildren();
    for (let i = children.length - 1; i >= 0; i--) {
      const record = this.editor.registry.recordOf(children[i]);
      if (record && inside(this.box(record.node), point)) return record;
    }
    return undefined;
  }

  private isSelected(record: ElementRecord): boolean {
    return this.selected.some((r) => r.node === record.node);
  }

  press(event: PointerEvent): void {
    const pointer = this.editor.pointer();
    if (!pointer) return;
    if (event.target.name().includes("rotater")) return;
    const additive = event.evt.ctrlKey || event.evt.metaKey;
    const hit = this.hitTest(pointer);
    if (hit) {
      if (additive) {
        this.selected = this.isSelected(hit) ? this.selected.filter((r) => r.node !== hit.node) : [...this.selected, hit];
      } else if (!this.isSelected(hit)) {
        this.selected = [hit];
      }
      this.refresh();
      this.moving = true;
      this.moved = false;
      this.last = pointer;
      this.setPointer("grabbing");
      return;
    }
    this.bandStart = pointer;
    this.band = new Konva.Rect({
      ...pointer,
      width: 0,
      height: 0,
      stroke: "#007bff",
      strokeWidth: 1,
      dash: [5, 5],
      fill: "rgba(0, 123, 255, 0.1)",
      listening: false,
    });
    this.editor.selection.add(this.band);
    if (!additive) this.clear();
    else this.editor.selection.batchDraw();
  }

  move(): void {
    const pointer = this.editor.pointer();
    if (!pointer) return;
    if (this.moving) {
      const dx = pointer.x - this.last.x;
      const dy = pointer.y - this.last.y;
      if (dx !== 0 || dy !== 0) this.moved = true;
      for (const { node } of this.selected) node.position({ x: node.x() + dx, y: node.y() + dy });
      this.last = pointer;
      this.editor.annotations.batchDraw();
      for (const frame of this.frames) frame.forceUpdate();
      this.editor.selection.batchDraw();
      return;
    }
    if (this.band) {
      this.band.setAttrs(boxBetween(this.bandStart, pointer));
      this.editor.selection.batchDraw();
      return;
    }
    const overSelected = this.selected.some((r) => inside(this.box(r.node), pointer));
    this.setPointer(overSelected ? "grab" : this.hitTest(pointer) ? "pointer" : "default");
  }

  release(): void {
    if (this.band) {
      const band = boxBetween(this.bandStart, this.editor.pointer() ?? this.bandStart);
      this.band.destroy();
      this.band = null;
      for (const record of this.editor.registry.all()) {
        const box = this.box(record.node);
        const centre = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
        if (inside(band, centre) && !this.isSelected(record)) this.selected.push(record);
      }
    }
    if (this.moving && this.moved && this.selected.length > 0) {
      for (const listener of this.moveEndListeners) listener(this.selected);
      this.editor.saveState();
    }
    this.moving = false;
    this.moved = false;
    this.setPointer("default");
    this.refresh();
  }

  clear(): void {
    this.selected = [];
    this.refresh();
  }

  selectOnly(node: Konva.Node): void {
    const record = this.editor.registry.recordOf(node);
    this.selected = record ? [record] : [];
    this.refresh();
  }

  // One frame per selected element: no resize anchors, a rotate handle that snaps.
  refresh(): void {
    for (const frame of this.frames) frame.destroy();
    this.frames = this.selected.map((record) => {
      const frame = new Konva.Transformer({
        nodes: [record.node],
        resizeEnabled: false,
        rotateEnabled: true,
        rotateAnchorOffset: 40,
        rotateAnchorCursor: "pointer",
        rotationSnaps: SNAPS,
        borderStroke: "#007bff",
        borderStrokeWidth: 2,
        borderDash: [5, 5],
        anchorStroke: "#007bff",
        anchorFill: "white",
        anchorSize: 14,
        padding: 5,
        shouldOverdrawWholeArea: true,
        anchorStyleFunc: styleRotateHandle,
      });
      frame.on("transformend", () => this.editor.saveState());
      this.editor.selection.add(frame);
      return frame;
    });
    this.editor.selection.batchDraw();
    for (const listener of this.changeListeners) listener(this.selected);
  }

  deleteSelected(): void {
    for (const { node } of this.selected) {
      this.editor.registry.unregister(node);
      node.destroy();
    }
    this.selected = [];
    this.refresh();
    this.editor.annotations.batchDraw();
    this.editor.saveState();
  }

  // Every copy is whole (rotation, dash, padding and all) under a new id, 10 px down and right.
  duplicateSelected(): void {
    const copies: ElementRecord[] = [];
    for (const { node, type } of this.selected) {
      const copy = node.clone({ x: node.x() + 10, y: node.y() + 10 }) as Konva.Shape | Konva.Group;
      this.editor.annotations.add(copy);
      copies.push(this.editor.registry.registerCopy(copy, type));
    }
    this.selected = copies;
    this.refresh();
    this.editor.annotations.batchDraw();
    this.editor.saveState();
  }

  restack(toFront: boolean): void {
    for (const { node } of this.selected) {
      if (toFront) node.moveToTop();
      else node.moveToBottom();
    }
    this.editor.annotations.batchDraw();
    this.editor.saveState();
  }

  private key(e: KeyboardEvent): void {
    if (this.editor.tool !== "select" || this.selected.length === 0 || typingInField(e.target)) return;
    const arrows: Record<string, Point> = { ArrowLeft: { x: -1, y: 0 }, ArrowRight: { x: 1, y: 0 }, ArrowUp: { x: 0, y: -1 }, ArrowDown: { x: 0, y: 1 } };
    if (e.key === "Delete" || e.key === "Backspace") {
      e.preventDefault();
      this.deleteSelected();
    } else if (e.key === "Escape") {
      e.preventDefault();
      this.clear();
    } else if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "a") {
      e.preventDefault();
      this.selected = this.editor.registry.all();
      this.refresh();
    } else if (e.key in arrows) {
      e.preventDefault();
      const step = e.shiftKey ? 10 : 1;
      const { x, y } = arrows[e.key];
      for (const { node } of this.selected) node.position({ x: node.x() + x * step, y: node.y() + y * step });
      this.editor.annotations.batchDraw();
      for (const frame of this.frames) frame.forceUpdate();
      this.editor.selection.batchDraw();
      if (this.nudgeTimer !== null) clearTimeout(this.nudgeTimer);
      this.nudgeTimer = setTimeout(() => {
        this.nudgeTimer = null;
        this.editor.saveState();
      }, NUDGE_SETTLE_MS);
    }
  }
}
