// Saved watermarks: local records, the one queue for the local store, the page-storage cache and the
// card wording.
import { describe, expect, it } from "vitest";
import {
  cachedImage,
  cacheImage,
  forgetImage,
  IMAGE_CACHE_LIMIT,
  localRecord,
  LocalStoreQueue,
  nearestPosition,
  NO_IMAGE,
  positionWords,
  REFUSE_CLEAR_ALL,
} from "../../../screenshot-editor/src/tools/watermark/rules";

const saved = { id: "w1", name: "Logo", position: "center", size: 1.5, opacity: 0.25, enabled: true, image_url: " ", imageUrl: "https://cdn/x.png" };

// A native store that refuses a write while another is still running, as two whole-file rewrites would clash.
function strictStore() {
  let busy = false;
  const calls: string[] = [];
  const call = async (cmd: string, args: Record<string, unknown>) => {
    if (busy) throw new Error("overlapping write");
    busy = true;
    calls.push(`${cmd} ${JSON.stringify(args.watermarkId ?? (args.watermarkData as { id: string }).id)}`);
    await new Promise((r) => setTimeout(r, 1));
    busy = false;
  };
  return { call, calls };
}

describe("local watermark store", () => {
  it("builds the record the native side takes, the image address from either field", () => {
    expect(localRecord(saved, "u1")).toEqual({ id: "w1", user_id: "u1", name: "Logo", position: "center", size: 1.5, opacity: 0.25, enabled: true, image_url: "https://cdn/x.png" });
    expect(localRecord({ ...saved, imageUrl: null }, "u1", "data:image/png;base64,AA").image_url).toBe("");
    expect(localRecord(saved, "u1", "data:image/png;base64,AA").image_data).toBe("data:image/png;base64,AA");
  });

  it("runs every call one after another, a failure not stopping the next", async () => {
    const store = strictStore();
    const queue = new LocalStoreQueue(store.call);
    const results = await Promise.allSettled([
      queue.cache(localRecord(saved, "u")),
      queue.remove("w2"),
      queue.save({ ...localRecord({ ...saved, id: "w3" }, "u"), image_data: "data:image/png;base64,AA" }),
      queue.cache(localRecord({ ...saved, id: "w4", imageUrl: "" }, "u")),
      queue.remove("w5"),
    ]);
    expect(results.map((r) => r.status)).toEqual(["fulfilled", "fulfilled", "fulfilled", "rejected", "fulfilled"]);
    expect((results[3] as PromiseRejectedResult).reason.message).toBe(NO_IMAGE);
    expect(store.calls).toEqual(['cache_watermark_locally "w1"', 'delete_watermark_locally "w2"', 'save_watermark_locally "w3"', 'delete_watermark_locally "w5"']);
  });

  it.each([undefined, null, ""])("refuses to delete without an id (%j)", async (id) => {
    const store = strictStore();
    await expect(new LocalStoreQueue(store.call).remove(id)).rejects.toThrow(REFUSE_CLEAR_ALL);
    expect(store.calls).toEqual([]);
  });
});

describe("page-storage image cache", () => {
  function memory() {
    const map = new Map<string, string>();
    return {
      map,
      getItem: (k: string) => map.get(k) ?? null,
      setItem: (k: string, v: string) => void map.set(k, v),
      removeItem: (k: string) => void map.delete(k),
    };
  }
  const small = "data:image/png;base64,AAAA";

  it("keeps a small image for its address only, and forgets it", () => {
    const store = memory();
    cacheImage(store, "w1", small, "https://a/1.png");
    expect(cachedImage(store, "w1", "https://a/1.png")).toBe(small);
    expect(cachedImage(store, "w1", "https://a/2.png")).toBeNull();
    forgetImage(store, "w1");
    expect(cachedImage(store, "w1", "https://a/1.png")).toBeNull();
    expect(store.map.size).toBe(0);
  });

  it.each([
    ["too large", `data:image/png;base64,${"A".repeat(IMAGE_CACHE_LIMIT)}`],
    ["not an image", "https://a/1.png"],
  ])("skips an image that is %s", (_name, data) => {
    const store = memory();
    cacheImage(store, "w1", data, null);
    expect(store.map.size).toBe(0);
  });

  it("survives a storage that refuses", () => {
    const full = { getItem: () => { throw new Error("denied"); }, setItem: () => { throw new Error("full"); }, removeItem: () => {} };
    expect(() => cacheImage(full, "w", small, null)).not.toThrow();
    expect(cachedImage(full, "w", null)).toBeNull();
  });
});

describe("card wording and presets", () => {
  it.each([
    ["bottom-right", "Bottom Right"],
    ["center", "Center"],
    ["middle-left", "Middle Left"],
  ])("%s reads %s", (id, words) => {
    expect(positionWords(id)).toBe(words);
  });

  it.each([
    [{ x: 1839, y: 1039.5 }, "bottom-right"],
    [{ x: 960, y: 540 }, "center"],
    [{ x: 500, y: 40.5 }, "top-left"],
    [{ x: 960, y: 100 }, "top-center"],
  ])("an element centred at %j is nearest %s", (centre, position) => {
    expect(nearestPosition(centre, { width: 162, height: 81 }, { width: 1920, height: 1080 })).toBe(position);
  });

  it("gives a tie to the first listed preset", () => {
    // Halfway between the top-left and top-center centres.
    expect(nearestPosition({ x: 125, y: 10 }, { width: 20, height: 20 }, { width: 480, height: 300 })).toBe("top-left");
  });
});
