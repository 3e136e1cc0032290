// Draws the user's enabled watermarks on a composed image: size from the crop's shorter side,
// place from one of nine positions touching the named edges, opacity per watermark.
import { captureException, invoke, logToTerminal } from "@vexamora/page-kit";

export interface WatermarkSetting {
  id?: string;
  name?: string;
  image_data?: string | null;
  position?: string;
  size?: number;
  opacity?: number;
  enabled?: boolean;
}

export interface Size {
  width: number;
  height: number;
}

export const POSITION_PRESETS: Record<string, { fx: number; fy: number }> = {
  "top-left": { fx: 0, fy: 0 },
  "top-center": { fx: 0.5, fy: 0 },
  "top-right": { fx: 1, fy: 0 },
  "middle-left": { fx: 0, fy: 0.5 },
  center: { fx: 0.5, fy: 0.5 },
  "middle-right": { fx: 1, fy: 0.5 },
  "bottom-left": { fx: 0, fy: 1 },
  "bottom-center": { fx: 0.5, fy: 1 },
  "bottom-right": { fx: 1, fy: 1 },
};

export function baseFraction(shorterSide: number): number {
  if (shorterSide > 1200) return 0.1;
  if (shorterSide > 600) return 0.15;
  return 0.2;
}

// The longer side of the image becomes base × size; the aspect ratio is kept; no rounding.
export function calculateSize(canvas: Size, watermark: Pick<WatermarkSetting, "size">, image: Size): Size {
  const m = Math.min(canvas.width, canvas.height);
  const base = m * baseFraction(m);
  const factor = watermark.size ?? 1;
  const aspect = image.width / image.height;
  if (aspect > 1) return { width: base * factor, height: (base / aspect) * factor };
  return { width: base * aspect * factor, height: base * factor };
}

// The watermark's centre point.
export function calculatePosition(
  canvas: Size,
  watermark: Pick<WatermarkSetting, "position">,
  width: number,
  height: number,
): { cx: number; cy: number } {
  const preset = POSITION_PRESETS[watermark.position ?? ""] ?? POSITION_PRESETS["bottom-right"];
  const along = (f: number, extent: number, size: number) => (f === 0 ? size / 2 : f === 0.5 ? extent / 2 : extent - size / 2);
  return { cx: along(preset.fx, canvas.width, width), cy: along(preset.fy, canvas.height, height) };
}

export function isApplicable(watermark: WatermarkSetting): boolean {
  return watermark.enabled === true && typeof watermark.image_data === "string" && watermark.image_data.startsWith("data:image/");
}

export type ImageLoader = (src: string) => Promise<HTMLImageElement>;

export const loadImage: ImageLoader = (src) =>
  new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error("Failed to load watermark image"));
    image.src = src;
  });

export class WatermarkManager {
  private readonly cache = new Map<string, Promise<HTMLImageElement>>();

  constructor(
    readonly userId: string,
    private readonly fetchList: () => Promise<unknown> = () => invoke("get_all_watermarks_locally"),
    private readonly load: ImageLoader = loadImage,
  ) {
    void logToTerminal("info", `WatermarkManager initialized with userId: ${userId}`);
  }

  async getEnabledWatermarks(): Promise<WatermarkSetting[]> {
    try {
      const list = await this.fetchList();
      return Array.isArray(list) ? (list as WatermarkSetting[]).filter(isApplicable) : [];
    } catch (error) {
      captureException(error);
      return [];
    }
  }

  // Every image is loaded first, so one that fails leaves the canvas untouched.
  async applyWatermarksToCanvas(canvas: HTMLCanvasElement, watermarks: WatermarkSetting[]): Promise<void> {
    try {
      const context = canvas.getContext("2d")!;
      context.imageSmoothingEnabled = true;
      context.imageSmoothingQuality = "high";
      const images = await Promise.all(watermarks.map((w) => this.image(w.image_data!)));
      watermarks.forEach((watermark, i) => {
        const image = images[i];
        const { width, height } = calculateSize(canvas, watermark, { width: image.naturalWidth, height: image.naturalHeight });
        const { cx, cy } = calculatePosition(canvas, watermark, width, height);
        context.save();
        context.globalAlpha = watermark.opacity ?? 1;
        context.drawImage(image, cx - width / 2, cy - height / 2, width, height);
        context.restore();
      });
    } catch (error) {
      captureException(error);
      console.error("Failed to apply watermarks:", error);
      throw error;
    }
  }

  private image(src: string): Promise<HTMLImageElement> {
    let loaded = this.cache.get(src);
    if (!loaded) {
      loaded = this.load(src);
      this.cache.set(src, loaded);
    }
    return loaded;
  }
}
