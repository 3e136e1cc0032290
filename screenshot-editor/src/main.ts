import { captureException, emit, initReporting, invoke, logToTerminal, track } from "@vexamora/page-kit";
import { decodeBandedPngToCanvas, encodeOpaqueRegionPngBase64, warmPngWorkers } from "@vexamora/page-kit/png-pool";
import { CanvasInfo } from "./editor/CanvasInfo";
import { DrawerManager } from "./editor/DrawerManager";
import { DrawingTools } from "./editor/DrawingTools";
import { Editor } from "./editor/Editor";
import { UIHandlers } from "./editor/UIHandlers";
import { ExportManager } from "./export/ExportManager";
import { exporters } from "./export/exporters";
import { ExtractedTextDialog, extractor } from "./export/extraction";
import {
  DATA_READY_EVENT,
  dataUrlBlob,
  imageSource,
  PAGE_READY_EVENT,
  TIMEOUT_MESSAGE,
  usableData,
  waitForScreenshotData,
} from "./intake";
import { ArrowTool } from "./tools/arrow/ArrowTool";
import { CircleTool } from "./tools/circle/CircleTool";
import { LineTool } from "./tools/line/LineTool";
import { PenTool } from "./tools/pen/PenTool";
import { RectangleTool } from "./tools/rectangle/RectangleTool";
import { BlurTool } from "./tools/blur/BlurTool";
import { CounterTool } from "./tools/counter/CounterTool";
import { CropTool } from "./tools/crop/CropTool";
import { EmojiTool } from "./tools/emoji/EmojiTool";
import { CanvasContextMenu } from "./tools/select/ContextMenu";
import { SelectTool } from "./tools/select/SelectTool";
import { StarTool } from "./tools/star/StarTool";
import { TextTool } from "./tools/text/TextTool";
import { WatermarkTool } from "./tools/watermark/WatermarkTool";
import { placeIcons } from "./ui/icons";
import { TriangleTool } from "./tools/triangle/TriangleTool";
import "./index.css";

initReporting("editor");
placeIcons(document);

declare global {
  interface Window {
    __SCREENSHOT_DATA__?: unknown;
    __EDITOR_BUILT_AHEAD__?: unknown;
  }
}

// The program built this window hidden, ahead of its first use; it shows it with an image.
const builtAhead = window.__EDITOR_BUILT_AHEAD__ === true;
// The first image came, or the wait gave up.
let handedOver = false;

const root = document.getElementById("root")!;

function decodeImage(source: string): Promise<HTMLImageElement> {
  const blob = dataUrlBlob(source);
  const address = blob ? URL.createObjectURL(blob) : source;
  return new Promise<HTMLImageElement>((resolve, reject) => {
    const image = new Image();
    // Decoded off the page's thread before it is drawn: the first draw would otherwise decode it.
    image.onload = () => image.decode().then(() => resolve(image), () => resolve(image));
    image.onerror = () => reject(new Error("Failed to load screenshot image"));
    image.src = address;
  }).finally(() => {
    // The loaded image keeps its bytes; the address is not needed again.
    if (blob) URL.revokeObjectURL(address);
  });
}

// Performance entries for profiling and the benchmark: the hand-over's event, from it to the frame
// that draws the picture, and the end of the warm-up of an editor built ahead.
const READY_MARK = "screenshot-data-ready";
const SHOWN_MEASURE = "editor-image-shown";
const WARMED_MARK = "editor-warmed";
window.addEventListener(DATA_READY_EVENT, () => performance.mark(READY_MARK));

// The program's own PNGs list their bands, which the workers decode in parallel, each from its
// part of the text; the engine decodes anything else.
const PNG_DATA_URL = "data:image/png;base64,";

async function decodePicture(source: string): Promise<HTMLImageElement | HTMLCanvasElement> {
  const png = source.slice(0, PNG_DATA_URL.length).toLowerCase() === PNG_DATA_URL;
  const banded = png ? decodeBandedPngToCanvas(source.slice(PNG_DATA_URL.length)) : null;
  if (banded) {
    try {
      return await banded;
    } catch (error) {
      console.warn("Decoding the screenshot's bands failed:", error);
    }
  }
  return decodeImage(source);
}

// An editor built ahead runs a blank screen-sized picture through the decoding and the stage once,
// so that the first screenshot is shown as quickly as the later ones.
async function warmForScreen(editor: Editor): Promise<void> {
  const width = Math.round(screen.width * devicePixelRatio);
  const height = Math.round(screen.height * devicePixelRatio);
  if (!(width > 0 && height > 0)) return;
  const blank = await encodeOpaqueRegionPngBase64(new Uint8Array(width * height * 4).fill(255), width, { x: 0, y: 0, width, height });
  const picture = blank ? await decodeBandedPngToCanvas(blank) : null;
  if (!picture || handedOver) return;
  editor.warm(picture);
  picture.width = picture.height = 0;
  performance.mark(WARMED_MARK);
}

async function show(editor: Editor, value: string): Promise<void> {
  const source = await imageSource(value, (url) => invoke<string>("fetch_remote_image_data_uri", { url }));
  editor.showImage(await decodePicture(source));
  const ready = performance.getEntriesByName(READY_MARK, "mark").at(-1);
  // After the layer's own frame callback, which draws the picture.
  if (ready) requestAnimationFrame(() => performance.measure(SHOWN_MEASURE, { start: ready.startTime }));
  document.querySelector<HTMLElement>(".editor-status")?.setAttribute("hidden", "");
  root.setAttribute("data-state", "image");
}

// Waits for the first screenshot; without one the editor works on its placeholder.
async function intake(editor: Editor): Promise<void> {
  const outcome = await waitForScreenshotData({
    read: () => window.__SCREENSHOT_DATA__,
    listen(ready) {
      window.addEventListener(DATA_READY_EVENT, ready);
      return () => window.removeEventListener(DATA_READY_EVENT, ready);
    },
    every(ms, tick) {
      const id = window.setInterval(tick, ms);
      return () => window.clearInterval(id);
    },
    after(ms, fire) {
      const id = window.setTimeout(fire, ms);
      return () => window.clearTimeout(id);
    },
  }, { builtAhead });
  handedOver = true;
  // The program hands a later capture over the same way: it replaces the picture.
  let shown = outcome.kind === "data" ? outcome.value : null;
  window.addEventListener(DATA_READY_EVENT, () => {
    const value = usableData(window.__SCREENSHOT_DATA__);
    if (value === null || value === shown) return;
    shown = value;
    void show(editor, value).catch((error) => {
      console.warn("Failed to load screenshot:", error);
      captureException(error);
    });
  });
  try {
    if (outcome.kind === "timeout") throw new Error(TIMEOUT_MESSAGE);
    await show(editor, outcome.value);
  } catch (error) {
    console.warn("Failed to load screenshot:", error);
    captureException(error);
    const message = error instanceof Error ? error.message : String(error);
    if (outcome.kind === "timeout") void logToTerminal("warn", TIMEOUT_MESSAGE);
    const status = document.querySelector<HTMLElement>(".editor-status");
    if (status) {
      status.textContent = message;
      status.hidden = false;
    }
    editor.showPlaceholder();
    root.setAttribute("data-state", outcome.kind === "timeout" ? "timeout" : "failed");
  }
}

async function start(): Promise<void> {
  try {
    const editor = new Editor(document.getElementById("stageHost")!);
    const select = new SelectTool(editor);
    editor.addTool(select);
    new CanvasContextMenu(editor, select);
    const drawing = [
      new PenTool(editor),
      new RectangleTool(editor),
      new CircleTool(editor),
      new ArrowTool(editor),
      new LineTool(editor),
      new TriangleTool(editor),
      new StarTool(editor),
    ];
    let tools: DrawingTools | null = null;
    const text = new TextTool(editor, select, (id) => tools?.choose(id));
    const blur = new BlurTool(editor, select);
    const counter = new CounterTool(editor);
    const emoji = new EmojiTool(editor);
    const watermark = new WatermarkTool(editor, select);
    const crop = new CropTool(editor, select);
    for (const tool of [...drawing, text, blur, counter, emoji, watermark, crop]) editor.addTool(tool);
    const loaded = intake(editor);
    new CanvasInfo(editor);
    tools = new DrawingTools(editor, select);
    for (const tool of [text, ...drawing, counter, emoji, watermark]) tools.addTool(tool);
    const dialog = new ExtractedTextDialog();
    const manager = new ExportManager({ ...exporters(editor, select), extract_text: extractor(editor, select, dialog) });
    new UIHandlers(editor, () => void manager.run("file"));
    new DrawerManager();
    // The window's close asks the page first (beforeunload), while its messages still reach the
    // program; a plain unload only has pagehide. Whichever comes first says it, once.
    let closingTold = false;
    const closing = () => {
      // A window built ahead and never shown goes with the program, unseen.
      if (closingTold || (builtAhead && !handedOver)) return;
      closingTold = true;
      if (window.__editorExported !== true) track("desktop_editor_closed_without_export");
    };
    window.addEventListener("beforeunload", closing);
    window.addEventListener("pagehide", closing);
    // The first copy is as quick as the later ones: the encoder's workers start now.
    warmPngWorkers();
    if (builtAhead) warmForScreen(editor).catch((error) => console.warn("Warming the editor failed:", error));
    // Everything is in place: the program may hand images over at once.
    emit(PAGE_READY_EVENT).catch(() => {});
    await loaded;
    track("desktop_editor_opened");
  } catch (error) {
    console.error("Failed to initialize screenshot editor:", error);
    captureException(error);
  }
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => void start(), { once: true });
} else {
  void start();
}
