// One picture of a comparison: both captures side by side on a dark card, each under a label badge,
// with the description wrapped into a header band. Built once at full resolution; only an upload
// above the size limit becomes a JPEG, so a copy stays lossless.

export interface TextMeasure {
  font: string;
  measureText(text: string): { width: number };
}

export interface StitchLayout {
  width: number;
  height: number;
  header: number;
  before: { x: number; y: number };
  after: { x: number; y: number };
  badgeY: number;
}

export interface StitchOptions {
  forUpload?: boolean;
}

// A decoded capture and its size.
export interface StitchPicture {
  image: CanvasImageSource;
  width: number;
  height: number;
}

// A capture as a PNG file, already drawn on a canvas (the second one: it skips an encode and a
// decode), or decoded ahead (the first one, while the second is being selected).
export type StitchSource = Blob | HTMLCanvasElement | StitchPicture;

export class CompareStitcher {
  static readonly PADDING = 36;
  static readonly LABEL_HEIGHT = 56;
  static readonly IMG_RADIUS = 8;
  static readonly LABEL_BADGE_RADIUS = 8;
  static readonly BG_COLOR = "#1a1a1e";
  static readonly HEADER_TEXT = "#ffffff";
  static readonly LABEL_TEXT = "#e4e4e7";
  static readonly LABEL_BG = "#2d2d33";
  static readonly FONT = '700 20px "Lexend Deca", -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif';
  static readonly DESC_LINE_HEIGHT = 26;
  static readonly DESC_VPAD = 24;
  static readonly MAX_UPLOAD_PNG_BYTES = 20 * 1024 * 1024;
  static readonly JPEG_QUALITY = 0.92;

  // The description's lines; none for a description of white space only.
  static descriptionLines(ctx: TextMeasure, description: string | undefined, width: number): string[] {
    if (!description || description.trim() === "") return [];
    const maxWidth = width - 4 * CompareStitcher.PADDING;
    return description
      .trim()
      .split("\n")
      .flatMap((paragraph) => CompareStitcher._wrapText(ctx, paragraph, maxWidth, CompareStitcher.FONT));
  }

  static layout(before: { width: number; height: number }, after: { width: number; height: number }, lineCount: number): StitchLayout {
    const { PADDING, LABEL_HEIGHT, DESC_LINE_HEIGHT, DESC_VPAD } = CompareStitcher;
    const tallest = Math.max(before.height, after.height);
    const header = lineCount > 0 ? lineCount * DESC_LINE_HEIGHT + 2 * DESC_VPAD : 0;
    const band = header + LABEL_HEIGHT;
    return {
      width: before.width + after.width + 3 * PADDING,
      height: header + LABEL_HEIGHT + tallest + 2 * PADDING,
      header,
      before: { x: PADDING, y: band + (tallest - before.height) / 2 },
      after: { x: PADDING + before.width + PADDING, y: band + (tallest - after.height) / 2 },
      badgeY: header + LABEL_HEIGHT / 2,
    };
  }

  static async stitch(
    before: StitchSource,
    after: StitchSource,
    beforeLabel: string,
    afterLabel: string,
    description: string,
    opts: StitchOptions = {},
  ): Promise<Blob> {
    const S = CompareStitcher;
    const canvas = await S.stitchCanvas(before, after, beforeLabel, afterLabel, description);
    const png = await S._canvasToBlob(canvas, "image/png");
    if (opts.forUpload && png.size > S.MAX_UPLOAD_PNG_BYTES) {
      console.log(`Stitched PNG is ${(png.size / (1024 * 1024)).toFixed(2)}MB, converting to JPEG`);
      return S._canvasToBlob(canvas, "image/jpeg", S.JPEG_QUALITY);
    }
    return png;
  }

  // The comparison drawn at full resolution, before any encoding.
  static async stitchCanvas(
    beforeSource: StitchSource,
    afterSource: StitchSource,
    beforeLabel: string,
    afterLabel: string,
    description: string,
  ): Promise<HTMLCanvasElement> {
    const S = CompareStitcher;
    await document.fonts.ready;
    const [before, after] = await Promise.all([S._picture(beforeSource), S._picture(afterSource)]);
    const bw = before.width;
    const aw = after.width;
    const canvas = document.createElement("canvas");
    // Encoded at once: a canvas kept in main memory gives its pixels back several times faster.
    const ctx = canvas.getContext("2d", { willReadFrequently: true })!;
    ctx.font = S.FONT;
    const lines = S.descriptionLines(ctx, description, bw + aw + 3 * S.PADDING);
    const layout = S.layout({ width: bw, height: before.height }, { width: aw, height: after.height }, lines.length);
    canvas.width = layout.width;
    canvas.height = layout.height;
    ctx.fillStyle = S.BG_COLOR;
    ctx.fillRect(0, 0, layout.width, layout.height);

    if (layout.header > 0) {
      const gradient = ctx.createLinearGradient(0, 0, layout.width, layout.header);
      gradient.addColorStop(0, "#0f0d1a");
      gradient.addColorStop(0.5, "#1a1740");
      gradient.addColorStop(1, "#252050");
      ctx.fillStyle = gradient;
      ctx.fillRect(0, 0, layout.width, layout.header);
      ctx.font = S.FONT;
      ctx.fillStyle = S.HEADER_TEXT;
      ctx.textAlign = "center";
      ctx.textBaseline = "middle";
      lines.forEach((line, i) => {
        ctx.fillText(line, layout.width / 2, S.DESC_VPAD + S.DESC_LINE_HEIGHT / 2 + i * S.DESC_LINE_HEIGHT);
      });
    }

    S._drawLabelBadge(ctx, beforeLabel || "Before", layout.before.x + bw / 2, layout.badgeY);
    S._drawLabelBadge(ctx, afterLabel || "After", layout.after.x + aw / 2, layout.badgeY);
    ctx.imageSmoothingEnabled = false;
    S._drawRoundedImage(ctx, before, layout.before.x, layout.before.y);
    S._drawRoundedImage(ctx, after, layout.after.x, layout.after.y);
    return canvas;
  }

  // Into pixels now: an image element would be decoded only when first drawn, inside the stitch.
  static async decode(blob: Blob): Promise<StitchPicture> {
    let image: ImageBitmap;
    try {
      image = await createImageBitmap(blob);
    } catch {
      throw new Error("Failed to load image for comparison");
    }
    return { image, width: image.width, height: image.height };
  }

  static async _picture(source: StitchSource): Promise<StitchPicture> {
    if (source instanceof Blob) return CompareStitcher.decode(source);
    if (source instanceof HTMLCanvasElement) return { image: source, width: source.width, height: source.height };
    return source;
  }

  // An image at most the limit goes unchanged; a larger one becomes a JPEG of the same pixels.
  static async ensureUploadSize(blob: Blob, toJpeg: (blob: Blob) => Promise<Blob> = CompareStitcher._toJpeg): Promise<Blob> {
    if (blob.size <= CompareStitcher.MAX_UPLOAD_PNG_BYTES) return blob;
    const jpeg = await toJpeg(blob);
    const mb = (n: number) => (n / (1024 * 1024)).toFixed(2);
    console.log(`Converted large PNG (${mb(blob.size)}MB) to JPEG (${mb(jpeg.size)}MB)`);
    return jpeg;
  }

  static async _toJpeg(blob: Blob): Promise<Blob> {
    const image = await CompareStitcher._loadImage(blob);
    const canvas = document.createElement("canvas");
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const ctx = canvas.getContext("2d")!;
    ctx.imageSmoothingEnabled = false;
    ctx.drawImage(image, 0, 0);
    return CompareStitcher._canvasToBlob(canvas, "image/jpeg", CompareStitcher.JPEG_QUALITY);
  }

  // Splits at single spaces (two spaces keep an extra space); a word wider than the line is cut
  // into the longest pieces that fit, each on a line of its own; an empty paragraph gives no line.
  static _wrapText(ctx: TextMeasure, text: string, maxWidth: number, font: string): string[] {
    ctx.font = font;
    const fits = (s: string) => ctx.measureText(s).width <= maxWidth;
    const lines: string[] = [];
    let line = "";
    for (const word of text.split(" ")) {
      if (!fits(word)) {
        if (line) lines.push(line);
        line = "";
        const chars = Array.from(word);
        let piece = "";
        for (const ch of chars) {
          if (piece && !fits(piece + ch)) {
            lines.push(piece);
            piece = "";
          }
          piece += ch;
        }
        if (piece) lines.push(piece);
        continue;
      }
      const tried = line ? `${line} ${word}` : word;
      if (!fits(tried) && line) {
        lines.push(line);
        line = word;
      } else {
        line = tried;
      }
    }
    if (line) lines.push(line);
    return lines;
  }

  static _drawLabelBadge(ctx: CanvasRenderingContext2D, text: string, cx: number, cy: number): void {
    const S = CompareStitcher;
    ctx.font = S.FONT;
    const width = ctx.measureText(text).width + 32;
    const height = 40;
    ctx.fillStyle = S.LABEL_BG;
    S._fillRoundRect(ctx, cx - width / 2, cy - height / 2, width, height, S.LABEL_BADGE_RADIUS);
    ctx.fillStyle = S.LABEL_TEXT;
    ctx.textAlign = "center";
    ctx.textBaseline = "middle";
    ctx.fillText(text, cx, cy);
  }

  static _drawRoundedImage(ctx: CanvasRenderingContext2D, picture: StitchPicture, x: number, y: number): void {
    const S = CompareStitcher;
    const w = picture.width;
    const h = picture.height;
    ctx.save();
    S._roundRectPath(ctx, x, y, w, h, S.IMG_RADIUS);
    ctx.clip();
    ctx.drawImage(picture.image, x, y, w, h);
    ctx.restore();
    ctx.strokeStyle = "#3d3d42";
    ctx.lineWidth = 1;
    S._strokeRoundRect(ctx, x, y, w, h, S.IMG_RADIUS);
  }

  static _fillRoundRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number): void {
    CompareStitcher._roundRectPath(ctx, x, y, w, h, r);
    ctx.fill();
  }

  static _strokeRoundRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number): void {
    CompareStitcher._roundRectPath(ctx, x, y, w, h, r);
    ctx.stroke();
  }

  static _roundRectPath(ctx: CanvasPath & { beginPath(): void }, x: number, y: number, w: number, h: number, r: number): void {
    ctx.beginPath();
    ctx.moveTo(x + r, y);
    ctx.lineTo(x + w - r, y);
    ctx.quadraticCurveTo(x + w, y, x + w, y + r);
    ctx.lineTo(x + w, y + h - r);
    ctx.quadraticCurveTo(x + w, y + h, x + w - r, y + h);
    ctx.lineTo(x + r, y + h);
    ctx.quadraticCurveTo(x, y + h, x, y + h - r);
    ctx.lineTo(x, y + r);
    ctx.quadraticCurveTo(x, y, x + r, y);
    ctx.closePath();
  }

  static _loadImage(blob: Blob): Promise<HTMLImageElement> {
    return new Promise((resolve, reject) => {
      const url = URL.createObjectURL(blob);
      const image = new Image();
      image.onload = () => {
        URL.revokeObjectURL(url);
        resolve(image);
      };
      image.onerror = () => {
        URL.revokeObjectURL(url);
        reject(new Error("Failed to load image for comparison"));
      };
      image.src = url;
    });
  }

  static _canvasToBlob(canvas: HTMLCanvasElement, type: string, quality?: number): Promise<Blob> {
    return new Promise((resolve, reject) => {
      canvas.toBlob((blob) => (blob ? resolve(blob) : reject(new Error(`Failed to encode ${type}`))), type, quality);
    });
  }
}
