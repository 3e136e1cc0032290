// Element ids: "element_<n>" from a counter that a re-registered id raises past, so ids never repeat.

export const ID_PREFIX = "element_";

export class IdCounter {
  private next = 0;

  // Keeps an existing id (raising the counter past it) or makes a new one.
  take(existing: unknown): string {
    if (typeof existing === "string" && existing.startsWith(ID_PREFIX)) {
      const n = Number(existing.slice(ID_PREFIX.length));
      if (Number.isInteger(n) && n >= 0) this.next = Math.max(this.next, n + 1);
      return existing;
    }
    return `${ID_PREFIX}${this.next++}`;
  }

  fresh(): string {
    return `${ID_PREFIX}${this.next++}`;
  }
}
