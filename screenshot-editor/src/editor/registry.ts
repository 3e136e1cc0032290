// The element registry: every element a tool made, found by id or type, selectable by the select tool.
import type Konva from "konva";
import { IdCounter } from "./ids";

export interface ElementRecord {
  id: string;
  node: Konva.Node;
  type: string;
}

export class Registry {
  private records = new Map<string, ElementRecord>();
  private ids = new IdCounter();

  register(node: Konva.Node, type: string): ElementRecord {
    const id = this.ids.take(node.getAttr("selectId"));
    node.setAttr("selectId", id);
    node.setAttr("elementType", type);
    const record = { id, node, type };
    this.records.set(id, record);
    return record;
  }

  // A copy of a registered element gets an id of its own before it is registered.
  registerCopy(node: Konva.Node, type: string): ElementRecord {
    node.setAttr("selectId", this.ids.fresh());
    return this.register(node, type);
  }

  unregister(node: Konva.Node): void {
    const id = node.getAttr("selectId");
    if (typeof id === "string" && this.records.get(id)?.node === node) this.records.delete(id);
    node.setAttr("selectId", undefined);
  }

  recordOf(node: Konva.Node): ElementRecord | undefined {
    const id = node.getAttr("selectId");
    const record = typeof id === "string" ? this.records.get(id) : undefined;
    return record?.node === node ? record : undefined;
  }

  nodesOf(type: string): Konva.Node[] {
    return [...this.records.values()].filter((r) => r.type === type).map((r) => r.node);
  }

  all(): ElementRecord[] {
    return [...this.records.values()];
  }

  // After a restore: the layer's nodes are new copies, registered again under their own ids.
  rebuild(layer: Konva.Layer): void {
    this.records.clear();
    for (const node of layer.getChildren() as Konva.Node[]) {
      const type = node.getAttr("elementType");
      if (typeof type === "string" && type !== "") this.register(node, type);
    }
  }
}
