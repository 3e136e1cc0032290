// Blurs a band of rows off the page's thread, so a large region never stalls the page.
import { blurRows } from "./blur";
import { type Band, bandPixels } from "./blur-pieces";

type BandMessage = Band & { id: number };

self.onmessage = (event: MessageEvent<BandMessage>) => {
  const { id, width, height, first, from, to } = event.data;
  const out = blurRows(bandPixels(event.data), width, height, first, from, to);
  (self as unknown as Worker).postMessage({ id, pixels: out }, [out.buffer]);
};
