// Blurs off the page's thread, so a large region never stalls the page.
import { blurPixels } from "./blur";

self.onmessage = (event: MessageEvent<{ id: number; pixels: Uint8ClampedArray; width: number; height: number }>) => {
  const { id, pixels, width, height } = event.data;
  const out = blurPixels(pixels, width, height);
  (self as unknown as Worker).postMessage({ id, pixels: out }, [out.buffer]);
};
