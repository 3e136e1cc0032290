// Encodes one band of a picture for the parallel PNG encoder (png-pool.ts): the band's IDAT chunk in
// base64, RGB when the band is opaque unless the caller asks for RGBA. The pixels go back to the
// caller with the reply, for a second pass when another band turned out translucent.
import { bytesToBase64, encodePngBand, isOpaque } from "./png";

export interface BandRequest {
  id: number;
  pixels: ArrayBuffer;
  width: number;
  rows: number;
  first: boolean;
  channels?: 3 | 4;
}

export interface BandReply {
  id: number;
  pixels: ArrayBuffer;
  base64?: string;
  adler?: number;
  length?: number;
  channels?: 3 | 4;
  error?: string;
}

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<BandRequest>) => void) | null;
  postMessage(message: BandReply, transfer: Transferable[]): void;
};

scope.onmessage = (event) => {
  const { id, pixels, width, rows, first } = event.data;
  try {
    const rgba = new Uint8Array(pixels);
    const channels = event.data.channels ?? (isOpaque(rgba) ? 3 : 4);
    const band = encodePngBand(rgba, width, rows, channels, first);
    scope.postMessage({ id, pixels, base64: bytesToBase64(band.chunk), adler: band.adler, length: band.length, channels }, [pixels]);
  } catch (error) {
    scope.postMessage({ id, pixels, error: String((error as { message?: unknown })?.message ?? error) }, [pixels]);
  }
};
