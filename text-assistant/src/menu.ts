// The text-assistant menu's document: draws the views that assistant.ts asks for and wires the
// window's input to it. No error reporting and no usage events here.
import { getInvoke, injectedApiBase, sanitizeHtml } from "@vexamora/page-kit";
import { marked } from "marked";
import { createMenu, readInputs, type Invoke, type MenuView } from "./assistant";
import "./menu.css";

declare global {
  interface Window {
    __initTextAssistant?: () => void;
    __ACCESS_TOKEN__?: unknown;
    __selectedText?: unknown;
    __selectedTextMarkdown?: unknown;
    __selectedTextHtml?: unknown;
  }
}

const byId = (id: string) => document.getElementById(id)!;
const header = byId("header");
const back = byId("back");
const title = byId("title");
const preview = byId("preview");
const body = byId("body");
const actions = byId("actions");

const GLYPHS = {
  translate:
    '<path d="M5 8l6 6"/><path d="M4 14l6-6 2-3"/><path d="M2 5h12"/><path d="M7 2h1"/><path d="M22 22l-5-10-5 10"/><path d="M14 18h6"/>',
  pen: '<path d="M12 20h9"/><path d="M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4z"/>',
  check: '<path d="M20 6L9 17l-5-5"/>',
  chevron: '<path d="M9 18l6-6-6-6"/>',
};

function svg(paths: string, className: string): SVGSVGElement {
  const el = document.createElementNS("http://www.w3.org/2000/svg", "svg");
  el.setAttribute("viewBox", "0 0 24 24");
  el.setAttribute("fill", "none");
  el.setAttribute("stroke", "currentColor");
  el.setAttribute("stroke-width", "2");
  el.setAttribute("stroke-linecap", "round");
  el.setAttribute("stroke-linejoin", "round");
  el.setAttribute("class", className);
  el.innerHTML = paths;
  return el;
}

function button(className: string, text: string, onClick: () => void): HTMLButtonElement {
  const b = document.createElement("button");
  b.type = "button";
  b.className = className;
  b.textContent = text;
  b.addEventListener("click", onClick);
  return b;
}

function show(...children: Node[]): void {
  actions.hidden = true;
  body.replaceChildren(...children);
}

function row(glyph: string, label: string, chevron: boolean, onClick: () => void): HTMLButtonElement {
  const b = button("row", "", onClick);
  const text = document.createElement("span");
  text.className = "label";
  text.textContent = label;
  b.append(svg(glyph, "glyph"), text);
  if (chevron) b.append(svg(GLYPHS.chevron, "chevron"));
  return b;
}

function chips(entries: { key: string; label: string }[], onPick: (key: string) => void): HTMLElement {
  const box = document.createElement("div");
  box.className = "chips";
  for (const { key, label } of entries) box.append(button("chip", label, () => void onPick(key)));
  return box;
}

let invoke: Invoke | null = getInvoke();

const view: MenuView = {
  header(text, withBack) {
    title.textContent = text;
    back.hidden = !withBack;
  },
  preview(text) {
    preview.textContent = text;
  },
  main() {
    show(
      row(GLYPHS.translate, "Translate", true, () => menu.showLanguages()),
      row(GLYPHS.pen, "Writing style", true, () => menu.showStyles()),
      row(GLYPHS.check, "Fix spelling & grammar", false, () => void menu.fixGrammar()),
    );
  },
  languages(names) {
    show(chips(names.map((n) => ({ key: n, label: n })), (n) => menu.translate(n)));
  },
  styles(styles) {
    show(chips(styles.map((s) => ({ key: s.id, label: s.label })), (id) => menu.rewrite(id)));
  },
  working() {
    const box = document.createElement("div");
    box.className = "working";
    const spinner = document.createElement("div");
    spinner.className = "spinner";
    const text = document.createElement("div");
    text.textContent = "Working…";
    box.append(spinner, text);
    show(box);
  },
  result(rendered, lang) {
    const box = document.createElement("div");
    box.className = rendered.rich ? "result rich" : "result plain";
    box.dir = "auto";
    if (lang) box.lang = lang;
    // Sanitised or escaped by now.
    box.innerHTML = rendered.html;
    show(box);
    actions.hidden = false;
  },
  error(message) {
    const box = document.createElement("div");
    box.className = "error";
    const text = document.createElement("div");
    text.className = "message";
    text.textContent = message;
    box.append(text, button("plain-button", "Back", () => menu.showMain()));
    show(box);
  },
};

const menu = createMenu({
  view,
  inputs: () => readInputs(window as unknown as Record<string, unknown>),
  token: () => (typeof window.__ACCESS_TOKEN__ === "string" ? window.__ACCESS_TOKEN__ : ""),
  apiBase: () => injectedApiBase(),
  fetch: (url, init) => fetch(url, init),
  renderers: {
    markdown: (text) => marked.parse(text, { async: false, gfm: true, breaks: true }) as string,
    sanitize: (html) => sanitizeHtml(html),
  },
  invoke: () => invoke,
});

back.addEventListener("click", () => menu.showMain());
byId("close").addEventListener("click", () => menu.close());
byId("copy").addEventListener("click", () => menu.copy());

const replace = byId("replace");
if (/windows/i.test(navigator.userAgent)) {
  // There the press would take the focus back from the target before a click could land.
  replace.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    menu.replace();
  });
} else {
  replace.addEventListener("click", () => menu.replace());
}

header.addEventListener("mousedown", (event) => {
  if (event.button !== 0) return;
  if ((event.target as Element | null)?.closest("button")) return;
  invoke = getInvoke();
  menu.drag();
});

window.addEventListener("keydown", (event) => {
  if (event.key === "Escape") menu.close();
});

// Defined while the script first runs: the program calls it only when it exists.
window.__initTextAssistant = () => menu.init();
if (window.__selectedText !== undefined) menu.init();
else menu.showMain();
