// Snapshot history of the drawing layer: a bounded list with a cursor. The first snapshot is the
// empty layer, so undo can always go back to no drawing.

export class SnapshotHistory<T> {
  private list: T[] = [];
  private at = -1;

  constructor(readonly maxSize = 50) {}

  get index(): number {
    return this.at;
  }

  get length(): number {
    return this.list.length;
  }

  // Drops what was undone, appends, and forgets the oldest past the limit.
  push(snapshot: T): void {
    this.list = this.list.slice(0, this.at + 1);
    this.list.push(snapshot);
    this.at++;
    if (this.list.length > this.maxSize) {
      this.list.shift();
      this.at--;
    }
  }

  clear(): void {
    this.list = [];
    this.at = -1;
  }

  canUndo(): boolean {
    return this.at > 0;
  }

  canRedo(): boolean {
    return this.at < this.list.length - 1;
  }

  // The snapshot to restore, or null when there is no step.
  undo(): T | null {
    if (!this.canUndo()) return null;
    return this.list[--this.at];
  }

  redo(): T | null {
    if (!this.canRedo()) return null;
    return this.list[++this.at];
  }

  current(): T | null {
    return this.at >= 0 ? this.list[this.at] : null;
  }
}

// Restores finish when their image has loaded, in any order: only the latest request may apply,
// so two quick undos end on the second one's picture, and a restore never lands after a newer one.
export class LatestOnly {
  private latest = 0;

  begin(): number {
    return ++this.latest;
  }

  cancel(): void {
    this.latest++;
  }

  isLatest(ticket: number): boolean {
    return ticket === this.latest;
  }
}
