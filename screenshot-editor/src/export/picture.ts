// The picture an export sends: the stage without selection frames, with the enabled local
// watermarks on top for a moment, rendered at the image's own resolution.
import { captureException, invoke } from "@vexamora/page-kit";
import { encodeCanvasPngBase64 } from "@vexamora/page-kit/png-pool";
import Konva from "konva";
import { SceneCanvas } from "konva/lib/Canvas";
import type { Editor } from "../editor/Editor";
import { baseSize, watermarkCentre, watermarkSize } from "../editor/watermark-geometry";
import type { SelectTool } from "../tools/select/SelectTool";

export interface LocalWatermark {
  id: string;
  position: string;
  size: number;
  opacity: number;
  enabled: boolean;
  image_data?: string | null;
}

function decode(src: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error("Failed to decode watermark image"));
    image.src = src;
  });
}

async function addWatermarks(editor: Editor): Promise<Konva.Group[]> {
  let records: LocalWatermark[];
  try {
    const reply = await invoke<LocalWatermark[]>("get_all_watermarks_locally");
    records = Array.isArray(reply) ? reply : [];
  } catch (error) {
    console.warn("Could not read local watermarks:", error);
    captureException(error);
    return [];
  }
  // A saved watermark already on the canvas keeps its id there and is not added a second time.
  const onCanvas = new Set(editor.registry.nodesOf("watermark").map((n) => n.getAttr("watermarkId")));
  const groups: Konva.Group[] = [];
  for (const record of records) {
    if (!record.enabled || typeof record.image_data !== "string" || !record.image_data.startsWith("data:image/")) continue;
    if (onCanvas.has(record.id)) continue;
    try {
      const image = await decode(record.image_data);
      const stage = { width: editor.width, height: editor.height };
      const size = watermarkSize(baseSize(stage.width, stage.height), image.width / image.height, record.size);
      const centre = watermarkCentre(record.position, size, stage, false);
      const group = new Konva.Group({ ...centre, name: `temp-watermark-${record.id}` });
      group.add(new Konva.Image({ image, ...size, offsetX: size.width / 2, offsetY: size.height / 2, opacity: record.opacity }));
      editor.annotations.add(group);
      groups.push(group);
    } catch (error) {
      captureException(error);
    }
  }
  return groups;
}

// Runs `take` on the stage as an export shows it: no selection frames, no crop dimming, and the
// enabled local watermarks on top.
async function withExportedStage<T>(editor: Editor, select: SelectTool, withWatermarks: boolean, take: () => T | PromiseLike<T>): Promise<T> {
  select.clear();
  editor.redraw();
  const temporary = withWatermarks ? await addWatermarks(editor) : [];
  // An export while cropping shows the picture, not the dimming and frame.
  const cropping = editor.crop.visible();
  editor.crop.visible(false);
  try {
    // `take` draws the stage afresh on canvases of its own; the screen catches up at the redraw below.
    return take();
  } finally {
    for (const group of temporary) group.destroy();
    editor.crop.visible(cropping);
    editor.redraw();
  }
}

// The stage as one picture, on canvases kept in memory. The engine keeps its usual canvases on the
// GPU, and reading a frame-sized one back (for a PNG or a data URL) costs a few hundred milliseconds
// under software GL; drawn here layer by layer as the stage's own export does, the reads are copies.
export function stageToReadableCanvas(stage: Konva.Stage): HTMLCanvasElement {
  const width = stage.width();
  const height = stage.height();
  const picture = new SceneCanvas({ width, height, pixelRatio: 1, willReadFrequently: true });
  const context = picture.getContext()._context;
  // Each layer on a canvas of its own first, so a composite operation inside one stays within it;
  // one such canvas serves every layer in turn.
  const layerCanvas = new SceneCanvas({ width, height, pixelRatio: 1, willReadFrequently: true });
  for (const layer of stage.getLayers()) {
    if (!layer.isVisible()) continue;
    layerCanvas.getContext().clear();
    layer.drawScene(layerCanvas);
    context.drawImage(layerCanvas._canvas, 0, 0, width, height);
  }
  Konva.Util.releaseCanvas(layerCanvas._canvas);
  return picture._canvas;
}

export function renderPicture(
  editor: Editor,
  select: SelectTool,
  mimeType: string,
  quality: number,
  withWatermarks = true,
): Promise<string> {
  return withExportedStage(editor, select, withWatermarks, () => stageToReadableCanvas(editor.stage).toDataURL(mimeType, quality));
}

// The picture as base64 PNG for the clipboard, which decodes it again at once: the quick encoder.
export function renderPictureForClipboard(editor: Editor, select: SelectTool): Promise<string> {
  return withExportedStage(editor, select, true, () => encodeCanvasPngBase64(stageToReadableCanvas(editor.stage)));
}

export function dataUrlParts(dataUrl: string): { type: string; base64: string } {
  const match = /^data:([^;,]+)[^,]*,(.*)$/s.exec(dataUrl);
  return match ? { type: match[1], base64: match[2] } : { type: "", base64: "" };
}

export function base64Blob(base64: string, type: string): Blob {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  return new Blob([bytes], { type });
}
