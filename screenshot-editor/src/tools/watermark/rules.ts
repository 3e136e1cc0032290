// Saved watermarks as the page keeps them: their local records, the one queue through which every
// local-store call goes, the page-storage image cache, and the words the cards show.
import { POSITIONS, watermarkCentre } from "../../editor/watermark-geometry";

export interface SavedWatermark {
  id: string;
  name: string;
  position: string;
  size: number;
  opacity: number;
  enabled: boolean;
  image_url?: string | null;
  imageUrl?: string | null;
}

export interface LocalRecord {
  id: string;
  user_id: string;
  name: string;
  position: string;
  size: number;
  opacity: number;
  enabled: boolean;
  image_url: string;
  image_data?: string;
}

export function imageAddress(w: SavedWatermark): string | null {
  const address = [w.image_url, w.imageUrl].find((a) => typeof a === "string" && a.trim() !== "");
  return address ?? null;
}

export function localRecord(w: SavedWatermark, userId: string, imageData?: string): LocalRecord {
  return {
    id: w.id,
    user_id: String(userId),
    name: w.name,
    position: w.position,
    size: Number(w.size),
    opacity: Number(w.opacity),
    enabled: w.enabled,
    image_url: imageAddress(w) ?? "",
    ...(imageData !== undefined ? { image_data: imageData } : {}),
  };
}

export const REFUSE_CLEAR_ALL = "Refusing to clear every watermark without an id.";
export const NO_IMAGE = "This watermark has no image to download.";

// Each native call rewrites the whole local store: calls run one after another, never together.
export class LocalStoreQueue {
  private tail: Promise<unknown> = Promise.resolve();

  constructor(private readonly call: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {}

  private run(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const next = this.tail.then(() => this.call(cmd, args));
    this.tail = next.catch(() => undefined);
    return next;
  }

  save(record: LocalRecord & { image_data: string }): Promise<unknown> {
    return this.run("save_watermark_locally", { watermarkData: record });
  }

  cache(record: LocalRecord): Promise<unknown> {
    if (record.image_url === "") return Promise.reject(new Error(NO_IMAGE));
    return this.run("cache_watermark_locally", { watermarkData: record });
  }

  // Without an id the native side would empty the whole store.
  remove(id: string | null | undefined): Promise<unknown> {
    if (typeof id !== "string" || id === "") return Promise.reject(new Error(REFUSE_CLEAR_ALL));
    return this.run("delete_watermark_locally", { watermarkId: id });
  }
}

// The storage all pages share takes only small images, and only for the address they came from.
export const IMAGE_CACHE_LIMIT = 512 * 1024;
const imageKey = (id: string) => `watermark_image_${id}`;
const sourceKey = (id: string) => `watermark_image_${id}_source`;

type Store = Pick<Storage, "getItem" | "setItem" | "removeItem">;

export function cachedImage(store: Store, id: string, source: string | null): string | null {
  try {
    const data = store.getItem(imageKey(id));
    if (!data?.startsWith("data:image/") || store.getItem(sourceKey(id)) !== (source ?? "")) return null;
    return data;
  } catch {
    return null;
  }
}

export function cacheImage(store: Store, id: string, data: string, source: string | null): void {
  if (!data.startsWith("data:image/") || data.length > IMAGE_CACHE_LIMIT) return;
  try {
    store.setItem(imageKey(id), data);
    store.setItem(sourceKey(id), source ?? "");
  } catch {
    // full storage: the image is fetched again next time
  }
}

export function forgetImage(store: Store, id: string): void {
  try {
    store.removeItem(imageKey(id));
    store.removeItem(sourceKey(id));
  } catch {
    // nothing to forget
  }
}

export const positionWords = (id: string): string =>
  id
    .split("-")
    .map((w) => w.charAt(0).toUpperCase() + w.slice(1))
    .join(" ");

// The preset whose centre lies nearest the element's, the first listed winning ties.
export function nearestPosition(centre: { x: number; y: number }, size: { width: number; height: number }, stage: { width: number; height: number }): string {
  let best = "";
  let bestDistance = Infinity;
  for (const id of Object.keys(POSITIONS)) {
    const c = watermarkCentre(id, size, stage);
    const d = Math.hypot(c.x - centre.x, c.y - centre.y);
    if (d < bestDistance) {
      best = id;
      bestDistance = d;
    }
  }
  return best;
}
