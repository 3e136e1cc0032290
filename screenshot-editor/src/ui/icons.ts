// The page's icons: lucide's outlines, bundled with the page so nothing is fetched at run time.
// Markup names an icon with `data-icon`; only the icons listed here end up in the bundle.
import {
  ArrowDown,
  ArrowDownLeft,
  ArrowDownRight,
  ArrowLeft,
  ArrowRight,
  ArrowUp,
  ArrowUpLeft,
  ArrowUpRight,
  CircleDot,
  BringToFront,
  Circle,
  ClipboardCopy,
  Copy,
  Crop,
  Droplet,
  Hash,
  Maximize,
  Menu,
  Minus,
  MousePointer2,
  Pen,
  Redo2,
  ScanText,
  SendToBack,
  Sheet,
  SlidersHorizontal,
  Smile,
  Square,
  Stamp,
  Star,
  Trash2,
  Triangle,
  Type,
  Undo2,
  Download,
  CloudUpload,
  X,
  ZoomIn,
  ZoomOut,
  createElement,
  type IconNode,
} from "lucide";

export const ICONS = {
  select: MousePointer2,
  pen: Pen,
  rectangle: Square,
  circle: Circle,
  arrow: ArrowUpRight,
  line: Minus,
  triangle: Triangle,
  star: Star,
  text: Type,
  blur: Droplet,
  emoji: Smile,
  counter: Hash,
  watermark: Stamp,
  crop: Crop,
  undo: Undo2,
  redo: Redo2,
  "zoom-out": ZoomOut,
  "zoom-in": ZoomIn,
  fit: Maximize,
  bars: Menu,
  sliders: SlidersHorizontal,
  times: X,
  clipboard: ClipboardCopy,
  save: Download,
  upload: CloudUpload,
  sheet: Sheet,
  extract: ScanText,
  delete: Trash2,
  duplicate: Copy,
  "to-front": BringToFront,
  "to-back": SendToBack,
  // The watermark's nine places, named by their position ids.
  "top-left": ArrowUpLeft,
  "top-center": ArrowUp,
  "top-right": ArrowUpRight,
  "middle-left": ArrowLeft,
  center: CircleDot,
  "middle-right": ArrowRight,
  "bottom-left": ArrowDownLeft,
  "bottom-center": ArrowDown,
  "bottom-right": ArrowDownRight,
} satisfies Record<string, IconNode>;

export type IconName = keyof typeof ICONS;

export function isIconName(name: string): name is IconName {
  return Object.hasOwn(ICONS, name);
}

// Puts the named icon into `host` in place of what it showed; an unknown name leaves it as it is.
export function setIcon(host: Element, name: string): void {
  if (!isIconName(name)) return;
  const svg = createElement(ICONS[name], { class: "icon", "aria-hidden": "true", focusable: "false" });
  host.replaceChildren(svg);
  host.setAttribute("data-icon", name);
}

// Fills every `[data-icon]` element under `root`.
export function placeIcons(root: ParentNode): void {
  for (const host of root.querySelectorAll("[data-icon]")) setIcon(host, host.getAttribute("data-icon") ?? "");
}
