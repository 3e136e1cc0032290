// The undo history: whole-scene snapshots up to a limit, an index into them, and the rule that a
// new step after an undo cuts the steps that could have been redone.

export const HISTORY_LIMIT = 50;

export class History<T> {
  private entries: T[] = [];
  private index = -1;

  constructor(private readonly limit = HISTORY_LIMIT) {}

  push(entry: T): void {
    this.entries.splice(this.index + 1);
    this.entries.push(entry);
    this.index = this.entries.length - 1;
    if (this.entries.length > this.limit) {
      this.entries.shift();
      this.index -= 1;
    }
  }

  canUndo(): boolean {
    return this.index > 0;
  }

  canRedo(): boolean {
    return this.index < this.entries.length - 1;
  }

  // The entry to restore, or null when the move is not possible.
  undo(): T | null {
    if (!this.canUndo()) return null;
    this.index -= 1;
    return this.entries[this.index];
  }

  redo(): T | null {
    if (!this.canRedo()) return null;
    this.index += 1;
    return this.entries[this.index];
  }

  get size(): number {
    return this.entries.length;
  }

  get position(): number {
    return this.index;
  }
}
