// Encodes one band of a picture for the parallel PNG encoder (png-pool.ts): the band's IDAT chunk in
// base64, RGB when the band is opaque unless the caller asks for RGBA. The pixels go back to the
// caller with the reply, for a second pass when another band turned out translucent, and for the
// caller to reuse. Decodes one band of a banded PNG the other way.
import { base64Bytes, bytesToBase64, decodePngBand, encodePngBand, isOpaque } from "./png";

export interface BandRequest {
  id: number;
  pixels: ArrayBuffer;
  width: number;
  rows: number;
  first: boolean;
  channels?: 3 | 4;
}

export interface DecodeRequest {
  id: number;
  decode: string; // base64 that holds the band's deflate bytes
  skip: number; // where they start in what it decodes to
  size: number;
  width: number;
  rows: number;
  channels: 3 | 4;
  first: boolean;
}

export interface BandReply {
  id: number;
  pixels: ArrayBuffer; // a decoded band: straight RGBA
  base64?: string;
  adler?: number;
  length?: number;
  rows?: number;
  deflated?: number;
  channels?: 3 | 4;
  error?: string;
}

const scope = self as unknown as {
  onmessage: ((event: MessageEvent<BandRequest | DecodeRequest>) => void) | null;
  postMessage(message: BandReply, transfer: Transferable[]): void;
};

function failure(error: unknown): string {
  return String((error as { message?: unknown })?.message ?? error);
}

scope.onmessage = (event) => {
  const request = event.data;
  if ("decode" in request) {
    const { id, decode, skip, size, width, rows, channels, first } = request;
    try {
      const pixels = decodePngBand(base64Bytes(decode, skip, size), width, rows, channels, first).buffer as ArrayBuffer;
      scope.postMessage({ id, pixels }, [pixels]);
    } catch (error) {
      scope.postMessage({ id, pixels: new ArrayBuffer(0), error: failure(error) }, []);
    }
    return;
  }
  const { id, pixels, width, rows, first } = request;
  try {
    // The buffer may be larger than the band: a spare one the page reuses.
    const rgba = new Uint8Array(pixels, 0, width * rows * 4);
    const channels = request.channels ?? (isOpaque(rgba) ? 3 : 4);
    const band = encodePngBand(rgba, width, rows, channels, first);
    const reply = { id, pixels, base64: bytesToBase64(band.chunk), adler: band.adler, length: band.length, rows, deflated: band.deflated, channels };
    scope.postMessage(reply, [pixels]);
  } catch (error) {
    scope.postMessage({ id, pixels, error: failure(error) }, [pixels]);
  }
};
