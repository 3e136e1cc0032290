// Which groups of the properties panel show, from the current tool and the selected elements' types.

export interface PanelVisibility {
  text: boolean;
  shape: boolean;
  size: boolean;
  emoji: boolean;
  counter: boolean;
  watermark: boolean;
  crop: boolean;
  color: boolean;
}

const SHAPE_TOOLS = ["rectangle", "circle", "triangle", "star"];
const SIZED_TOOLS = [...SHAPE_TOOLS, "pen", "line", "arrow"];
const SIZED_TYPES = [...SHAPE_TOOLS, "stroke", "line", "arrow"];
const UNSIZED = ["text", "blur", "counter", "emoji", "watermark"];

export function panelVisibility(tool: string, selectedTypes: readonly string[]): PanelVisibility {
  const selected = (...types: string[]) => selectedTypes.some((t) => types.includes(t));
  const is = (...tools: string[]) => tools.includes(tool);
  return {
    text: is("text") || selected("text"),
    shape: (is(...SHAPE_TOOLS) || selected(...SHAPE_TOOLS)) && !is("blur") && !selected("blur"),
    size: (is(...SIZED_TOOLS) || selected(...SIZED_TYPES)) && !is(...UNSIZED) && !selected(...UNSIZED),
    emoji: is("emoji") || selected("emoji"),
    counter: is("counter") || selected("counter"),
    watermark: is("watermark") || selected("watermark"),
    crop: is("crop"),
    color: !is("blur", "emoji", "watermark", "crop") && !selected("blur", "emoji", "watermark"),
  };
}
