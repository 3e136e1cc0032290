// What the text-assistant menu does, apart from the document: its views in order, the request it
// sends, how a reply becomes what is shown, and the arguments of its commands. The page's script
// (menu.ts) hands it a view that draws and a host that reaches the window, the network and the
// program.

export const LANGUAGES = [
  "English", "Spanish", "French", "German", "Portuguese", "Italian", "Dutch", "Russian", "Arabic", "Hindi",
  "Bengali", "Chinese (Simplified)", "Japanese", "Korean", "Turkish",
] as const;

// Only marks the language of a shown translation; the request sends the name.
export const LANG_CODES: Readonly<Record<string, string>> = {
  English: "en", Spanish: "es", French: "fr", German: "de", Portuguese: "pt", Italian: "it", Dutch: "nl",
  Russian: "ru", Arabic: "ar", Hindi: "hi", Bengali: "bn", "Chinese (Simplified)": "zh-Hans", Japanese: "ja",
  Korean: "ko", Turkish: "tr",
};

export const STYLES: readonly { id: string; label: string }[] = [
  { id: "professional", label: "Professional" },
  { id: "casual", label: "Casual" },
  { id: "social", label: "Social" },
  { id: "polite", label: "Polite" },
  { id: "emojify", label: "Emojify" },
];

export type Action = "translate" | "rewrite" | "fix_grammar";

export const MAIN_TITLE = "AI Assistant";
export const LANGUAGES_TITLE = "Translate to…";
export const STYLES_TITLE = "Writing style";
export const NO_TEXT = "No text selected";
export const UNREACHABLE = "Could not reach the server";
export const PREVIEW_LIMIT = 80;

export interface MenuState {
  result: string;
  resultMarkdown: string;
  resultHtml: string;
  renderedHtml: string;
  action: string;
  targetLang: string;
  style: string;
  styleLabel: string;
}

export function emptyState(): MenuState {
  return { result: "", resultMarkdown: "", resultHtml: "", renderedHtml: "", action: "", targetLang: "", style: "", styleLabel: "" };
}

// What the program set before this use; anything that is not a string counts as absent.
export interface MenuInputs {
  text: string;
  markdown: string;
  html: string;
}

export function readInputs(host: Record<string, unknown>): MenuInputs {
  const text = (name: string) => (typeof host[name] === "string" ? (host[name] as string) : "");
  return { text: text("__selectedText"), markdown: text("__selectedTextMarkdown"), html: text("__selectedTextHtml") };
}

// Counted in code points, so a cut never splits a surrogate pair.
export function previewOf(text: string): string {
  const chars = Array.from(text);
  return chars.length <= PREVIEW_LIMIT ? text : chars.slice(0, PREVIEW_LIMIT).join("") + "…";
}

export function actionTitle(state: Pick<MenuState, "action" | "targetLang" | "styleLabel">): string {
  if (state.action === "translate") return "Translate to " + state.targetLang;
  if (state.action === "rewrite") return "Writing style: " + state.styleLabel;
  return "Fix spelling & grammar";
}

// Fields the page has no value for are left out, never sent as null.
export function requestBody(
  inputs: MenuInputs,
  action: Action,
  choice: { targetLang?: string; style?: string } = {},
): Record<string, string> {
  const body: Record<string, string> = { text: inputs.text, action };
  if (action === "translate" && choice.targetLang) body.target_language = choice.targetLang;
  if (action === "rewrite" && choice.style) body.style = choice.style;
  if (inputs.markdown !== "") body.source_markdown = inputs.markdown;
  if (inputs.html !== "") body.source_html = inputs.html;
  return body;
}

export function requestHeaders(token: string): Record<string, string> {
  return {
    "Content-Type": "application/json",
    Accept: "application/json",
    Authorization: token === "" ? "" : "Bearer " + token,
  };
}

export function escapeHtml(text: string): string {
  return text
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

export interface Renderers {
  // Absent when the page has no Markdown renderer: results are then shown as escaped text.
  markdown: ((text: string) => string) | null;
  sanitize: (html: string) => string;
}

export interface Rendered {
  html: string;
  rich: boolean;
}

// The service's HTML first, then its Markdown (else the plain text) through the renderer, else
// the plain text escaped. Everything rich goes through the sanitiser.
export function renderResult(forms: { result: string; resultMarkdown: string; resultHtml: string }, r: Renderers): Rendered {
  if (forms.resultHtml.trim() !== "") return { html: r.sanitize(forms.resultHtml), rich: true };
  const markdown = forms.resultMarkdown.trim();
  const chosen = markdown !== "" ? markdown : forms.result;
  if (r.markdown && chosen.trim() !== "") return { html: r.sanitize(r.markdown(chosen)), rich: true };
  return { html: escapeHtml(forms.result), rich: false };
}

export function resultArgs(state: MenuState): { text: string; markdown: string | null; html: string | null } {
  return {
    text: state.result,
    markdown: state.resultMarkdown === "" ? null : state.resultMarkdown,
    html: state.resultHtml !== "" ? state.resultHtml : state.renderedHtml !== "" ? state.renderedHtml : null,
  };
}

export interface MenuView {
  header(title: string, back: boolean): void;
  preview(text: string): void;
  main(): void;
  languages(names: readonly string[]): void;
  styles(styles: readonly { id: string; label: string }[]): void;
  working(): void;
  // The action row shows with a result and only then.
  result(rendered: Rendered, lang: string | null): void;
  // Leaves the header as it is.
  error(message: string): void;
}

export type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface MenuHost {
  view: MenuView;
  inputs(): MenuInputs;
  token(): string;
  apiBase(): string;
  fetch(url: string, init: { method: string; headers: Record<string, string>; body: string }): Promise<{
    status: number;
    ok: boolean;
    json(): Promise<unknown>;
  }>;
  renderers: Renderers;
  // The current call function: found at load and again at each header press.
  invoke(): Invoke | null;
}

export function createMenu(host: MenuHost) {
  const { view } = host;
  let state = emptyState();
  // A reply counts only while no later navigation, transform or use has begun since it was asked.
  let generation = 0;

  function call(cmd: string, args?: Record<string, unknown>): void {
    const invoke = host.invoke();
    if (!invoke) return;
    try {
      Promise.resolve(args === undefined ? invoke(cmd) : invoke(cmd, args)).catch(() => {});
    } catch {
      // A failing command shows nothing.
    }
  }

  function showMain(): void {
    generation += 1;
    view.header(MAIN_TITLE, false);
    view.main();
  }

  function showError(message: string): void {
    view.error(message);
  }

  function showResult(result: string, resultMarkdown: string, resultHtml: string): void {
    state.result = result;
    state.resultMarkdown = resultMarkdown;
    state.resultHtml = resultHtml;
    view.header(actionTitle(state), true);
    const rendered = renderResult(state, host.renderers);
    state.renderedHtml = rendered.html;
    view.result(rendered, state.action === "translate" ? (LANG_CODES[state.targetLang] ?? null) : null);
  }

  async function transform(action: Action, choice: { targetLang?: string; style?: string } = {}): Promise<void> {
    const inputs = host.inputs();
    if (inputs.text.trim() === "") {
      generation += 1;
      showError(NO_TEXT);
      return;
    }
    const label = STYLES.find((s) => s.id === choice.style)?.label ?? "";
    state.action = action;
    state.targetLang = action === "translate" ? (choice.targetLang ?? "") : "";
    state.style = action === "rewrite" ? (choice.style ?? "") : "";
    state.styleLabel = action === "rewrite" ? label : "";
    const mine = ++generation;
    view.header(actionTitle(state), true);
    view.working();
    let message: string | null = null;
    try {
      const reply = await host.fetch(host.apiBase() + "/text-assistant/transform", {
        method: "POST",
        headers: requestHeaders(host.token()),
        body: JSON.stringify(requestBody(inputs, action, choice)),
      });
      if (mine !== generation) return;
      if (reply.status < 200 || reply.status > 299) {
        message = `Request failed (${reply.status})`;
      } else {
        const data = (await reply.json()) as Record<string, unknown> | null;
        if (mine !== generation) return;
        const text = (key: string) => (data && typeof data[key] === "string" ? (data[key] as string) : "");
        // A success without a result would leave the spinner turning for good.
        if (!data || typeof data.result !== "string") message = UNREACHABLE;
        else showResult(data.result, text("result_markdown"), text("result_html"));
      }
    } catch {
      if (mine !== generation) return;
      message = UNREACHABLE;
    }
    if (message !== null) showError(message);
  }

  return {
    state: (): MenuState => ({ ...state }),
    init(): void {
      state = emptyState();
      view.preview(previewOf(host.inputs().text));
      showMain();
    },
    showMain,
    showLanguages(): void {
      generation += 1;
      view.header(LANGUAGES_TITLE, true);
      view.languages(LANGUAGES);
    },
    showStyles(): void {
      generation += 1;
      view.header(STYLES_TITLE, true);
      view.styles(STYLES);
    },
    translate: (language: string) => transform("translate", { targetLang: language }),
    rewrite: (style: string) => transform("rewrite", { style }),
    fixGrammar: () => transform("fix_grammar"),
    copy: () => call("copy_text_assistant_result", resultArgs(state)),
    replace: () => call("replace_selected_text", resultArgs(state)),
    close(): void {
      generation += 1;
      call("hide_text_assistant");
    },
    // The header's press (the host has looked the call function up again): the program moves the
    // window itself, so nothing else is asked for.
    drag: () => call("drag_text_assistant_menu"),
  };
}

export type Menu = ReturnType<typeof createMenu>;
