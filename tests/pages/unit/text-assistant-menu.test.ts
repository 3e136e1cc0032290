import { marked } from "marked";
import { describe, expect, it } from "vitest";
import {
  createMenu,
  previewOf,
  readInputs,
  renderResult,
  requestBody,
  requestHeaders,
  resultArgs,
  emptyState,
  type Invoke,
  type MenuHost,
  type MenuInputs,
  type Renderers,
} from "../../../text-assistant/src/assistant";

const markdown = (text: string) => marked.parse(text, { async: false, gfm: true, breaks: true }) as string;
// Marks what went through it, so a test sees which HTML was sanitised.
const renderers: Renderers = { markdown, sanitize: (html) => `[clean]${html}` };

describe("the preview", () => {
  const a80 = "a".repeat(80);
  it.each([
    ["", ""],
    ["short", "short"],
    [a80, a80],
    [a80 + "b", a80 + "…"],
    // 80 emoji are 160 UTF-16 units and still shown whole; the cut never splits a pair.
    ["😀".repeat(80), "😀".repeat(80)],
    ["😀".repeat(81), "😀".repeat(80) + "…"],
  ])("of %j is %j", (text, shown) => expect(previewOf(text)).toBe(shown));
});

describe("the request", () => {
  const inputs = (markdownForm = "", html = ""): MenuInputs => ({ text: " we ship today ", markdown: markdownForm, html });
  it.each<[string, MenuInputs, Parameters<typeof requestBody>[1], Parameters<typeof requestBody>[2], Record<string, string>]>([
    [
      "a translation sends the language name",
      inputs(),
      "translate",
      { targetLang: "Chinese (Simplified)" },
      { text: " we ship today ", action: "translate", target_language: "Chinese (Simplified)" },
    ],
    ["a rewrite sends the style id", inputs(), "rewrite", { style: "professional" }, { text: " we ship today ", action: "rewrite", style: "professional" }],
    ["a grammar fix sends neither", inputs(), "fix_grammar", {}, { text: " we ship today ", action: "fix_grammar" }],
    [
      "the source forms go with it when they are not empty",
      inputs("we *ship*", "<p>we <b>ship</b></p>"),
      "fix_grammar",
      {},
      { text: " we ship today ", action: "fix_grammar", source_markdown: "we *ship*", source_html: "<p>we <b>ship</b></p>" },
    ],
  ])("%s, and leaves absent fields out", (_name, given, action, choice, expected) => {
    // Through JSON: a field sent as null would show here.
    expect(JSON.parse(JSON.stringify(requestBody(given, action, choice)))).toStrictEqual(expected);
  });

  it.each([
    ["tok-1", "Bearer tok-1"],
    ["", ""],
  ])("with token %j the Authorization header is %j", (token, auth) => {
    expect(requestHeaders(token)).toStrictEqual({ "Content-Type": "application/json", Accept: "application/json", Authorization: auth });
  });

  it("reads only string inputs; null or any other value is absent", () => {
    expect(readInputs({ __selectedText: "x", __selectedTextMarkdown: null, __selectedTextHtml: 7 })).toStrictEqual({ text: "x", markdown: "", html: "" });
    expect(readInputs({})).toStrictEqual({ text: "", markdown: "", html: "" });
  });
});

describe("rendering a result", () => {
  const forms = (result: string, resultMarkdown = "", resultHtml = "") => ({ result, resultMarkdown, resultHtml });
  it.each<[string, ReturnType<typeof forms>, Renderers, { html: string; rich: boolean }]>([
    ["the HTML form first, sanitised", forms("plain", "**md**", "<p>html</p>"), renderers, { html: "[clean]<p>html</p>", rich: true }],
    ["blank HTML gives way to the trimmed Markdown", forms("plain", "  **md**  ", " \n "), renderers, { html: "[clean]<p><strong>md</strong></p>\n", rich: true }],
    ["plain text with markers is rendered too", forms("# Title\n- one"), renderers, { html: "[clean]<h1>Title</h1>\n<ul>\n<li>one</li>\n</ul>\n", rich: true }],
    ["a single line break becomes a break", forms("one\ntwo"), renderers, { html: "[clean]<p>one<br>two</p>\n", rich: true }],
    ["GitHub tables are on", forms("|a|\n|-|\n|1|"), renderers, { html: expect.stringContaining("<table>") as unknown as string, rich: true }],
    ["blank text is escaped plain text", forms("  "), renderers, { html: "  ", rich: false }],
    [
      "without a renderer the text is escaped, all five characters",
      forms(`a & <b> "c" 'd'`, "**md**"),
      { markdown: null, sanitize: renderers.sanitize },
      { html: "a &amp; &lt;b&gt; &quot;c&quot; &#39;d&#39;", rich: false },
    ],
    ["without a renderer HTML is still shown rich", forms("x", "", "<em>y</em>"), { markdown: null, sanitize: renderers.sanitize }, { html: "[clean]<em>y</em>", rich: true }],
  ])("%s", (_name, given, r, expected) => expect(renderResult(given, r)).toEqual(expected));

  it.each([
    [{ result: "t", resultMarkdown: "", resultHtml: "", renderedHtml: "<p>t</p>" }, { text: "t", markdown: null, html: "<p>t</p>" }],
    [{ result: "t", resultMarkdown: "m", resultHtml: "<b>h</b>", renderedHtml: "<b>h</b>!" }, { text: "t", markdown: "m", html: "<b>h</b>" }],
    [{ result: "t", resultMarkdown: "", resultHtml: "", renderedHtml: "" }, { text: "t", markdown: null, html: null }],
  ])("the result commands get %j as %j", (forms, args) => {
    expect(resultArgs({ ...emptyState(), ...forms })).toStrictEqual(args);
  });
});

// A menu over a fake view (every drawing written down), a fake network whose replies the test
// settles one at a time, and a fake program.
function fakeMenu(selected: Partial<MenuInputs> = { text: "we ship today" }, overrides: Partial<MenuHost> = {}) {
  const drawn: string[] = [];
  const requests: { url: string; headers: Record<string, string>; body: unknown; settle: (reply: Reply | Error) => void }[] = [];
  const commands: { cmd: string; args?: Record<string, unknown> }[] = [];
  type Reply = { status: number; body?: unknown; text?: string };
  let invoke: Invoke | null = async (cmd, args) => {
    commands.push(args === undefined ? { cmd } : { cmd, args });
    return null;
  };
  const host: MenuHost = {
    view: {
      header: (title, back) => drawn.push(`header ${title}${back ? " +back" : ""}`),
      preview: (text) => drawn.push(`preview ${text}`),
      main: () => drawn.push("main"),
      languages: (names) => drawn.push(`languages ${names.length}`),
      styles: (styles) => drawn.push(`styles ${styles.map((s) => s.label).join(",")}`),
      working: () => drawn.push("working"),
      result: (r, lang) => drawn.push(`result ${r.rich ? "rich" : "plain"} ${lang ?? "-"} ${r.html}`),
      error: (message) => drawn.push(`error ${message}`),
    },
    inputs: () => ({ text: "", markdown: "", html: "", ...selected }),
    token: () => "tok",
    apiBase: () => "http://svc/api/v1",
    fetch: (url, init) =>
      new Promise((resolve, reject) =>
        requests.push({
          url,
          headers: init.headers,
          body: JSON.parse(init.body),
          settle: (reply) => {
            if (reply instanceof Error) return reject(reply);
            resolve({
              status: reply.status,
              ok: reply.status >= 200 && reply.status < 300,
              json: async () => (reply.text !== undefined ? JSON.parse(reply.text) : reply.body),
            });
          },
        }),
      ),
    renderers,
    invoke: () => invoke,
    ...overrides,
  };
  const menu = createMenu(host);
  const flush = () => new Promise((done) => setTimeout(done, 0));
  return { menu, drawn, requests, commands, flush, setInvoke: (f: Invoke | null) => (invoke = f) };
}

describe("the menu", () => {
  it("goes main menu → languages → working → a translation marked with its language code", async () => {
    const m = fakeMenu();
    m.menu.init();
    m.menu.showLanguages();
    const done = m.menu.translate("Chinese (Simplified)");
    expect(m.requests.map((r) => [r.url, r.headers.Authorization, r.body])).toStrictEqual([
      ["http://svc/api/v1/text-assistant/transform", "Bearer tok", { text: "we ship today", action: "translate", target_language: "Chinese (Simplified)" }],
    ]);
    m.requests[0].settle({ status: 200, body: { result: "[zh-Hans] we ship today" } });
    await done;
    expect(m.drawn).toStrictEqual([
      "preview we ship today",
      "header AI Assistant",
      "main",
      "header Translate to… +back",
      "languages 15",
      "header Translate to Chinese (Simplified) +back",
      "working",
      "header Translate to Chinese (Simplified) +back",
      "result rich zh-Hans [clean]<p>[zh-Hans] we ship today</p>\n",
    ]);
    expect(m.menu.state()).toMatchObject({ action: "translate", targetLang: "Chinese (Simplified)", style: "", styleLabel: "" });
  });

  it("shows a rewrite under its label and keeps every form of the reply for the commands", async () => {
    const m = fakeMenu();
    m.menu.init();
    m.menu.showStyles();
    const done = m.menu.rewrite("professional");
    m.requests[0].settle({ status: 200, body: { result: "We ship today.", result_markdown: "We *ship* today.", result_html: "<p>We ship today.</p>" } });
    await done;
    expect(m.drawn.slice(-4)).toStrictEqual([
      "header Writing style: Professional +back",
      "working",
      "header Writing style: Professional +back",
      "result rich - [clean]<p>We ship today.</p>",
    ]);
    m.menu.copy();
    m.menu.replace();
    const args = { text: "We ship today.", markdown: "We *ship* today.", html: "<p>We ship today.</p>" };
    expect(m.commands).toStrictEqual([
      { cmd: "copy_text_assistant_result", args },
      { cmd: "replace_selected_text", args },
    ]);
  });

  it.each<[string, { status: number; body?: unknown; text?: string } | Error, string]>([
    ["a 401", { status: 401, body: { detail: "no" } }, "error Request failed (401)"],
    ["a 500", { status: 500, body: {} }, "error Request failed (500)"],
    ["a 200 without a result", { status: 200, body: { detail: "" } }, "error Could not reach the server"],
    ["a 200 whose result is not a string", { status: 200, body: { result: 5 } }, "error Could not reach the server"],
    ["a 200 of null", { status: 200, body: null }, "error Could not reach the server"],
    ["a body that is not JSON", { status: 200, text: "<html>" }, "error Could not reach the server"],
    ["no connection", new TypeError("Failed to fetch"), "error Could not reach the server"],
  ])("after %s shows %j under the action's title, with no action row", async (_name, reply, shown) => {
    const m = fakeMenu();
    m.menu.init();
    const done = m.menu.fixGrammar();
    m.requests[0].settle(reply);
    await done;
    expect(m.drawn.slice(-3)).toStrictEqual(["header Fix spelling & grammar +back", "working", shown]);
  });

  it("shows the unreachable message when showing the result fails", async () => {
    const m = fakeMenu(undefined, {
      renderers: {
        markdown: () => {
          throw new Error("renderer broke");
        },
        sanitize: (h) => h,
      },
    });
    m.menu.init();
    const done = m.menu.fixGrammar();
    m.requests[0].settle({ status: 200, body: { result: "x" } });
    await done;
    expect(m.drawn.at(-1)).toBe("error Could not reach the server");
  });

  it.each(["", "  \n\t "])("with the selection %j shows No text selected, asks nothing and leaves the header", async (text) => {
    const m = fakeMenu({ text });
    m.menu.init();
    m.menu.showStyles();
    await m.menu.rewrite("casual");
    expect(m.requests).toHaveLength(0);
    expect(m.drawn.slice(-3)).toStrictEqual(["header Writing style +back", "styles Professional,Casual,Social,Polite,Emojify", "error No text selected"]);
  });

  // A reply that arrives after the user went on belongs to a view that is gone.
  it.each<[string, (m: ReturnType<typeof fakeMenu>) => void]>([
    ["went back", (m) => m.menu.showMain()],
    ["closed the menu", (m) => m.menu.close()],
    ["was shown the menu again", (m) => m.menu.init()],
    ["started another transform", (m) => void m.menu.translate("German")],
  ])("drops a reply that comes after the user %s", async (_name, step) => {
    const m = fakeMenu();
    m.menu.init();
    const first = m.menu.fixGrammar();
    step(m);
    const before = [...m.drawn];
    m.requests[0].settle({ status: 200, body: { result: "late" } });
    await first;
    expect(m.drawn).toStrictEqual(before);
    expect(m.menu.state().result).toBe("");
  });

  it("drops a late failure the same way, and the newer reply still shows", async () => {
    const m = fakeMenu();
    m.menu.init();
    const first = m.menu.fixGrammar();
    const second = m.menu.translate("Spanish");
    m.requests[1].settle({ status: 200, body: { result: "[es] we ship today" } });
    await second;
    m.requests[0].settle(new TypeError("Failed to fetch"));
    await first;
    expect(m.drawn.at(-1)).toBe("result rich es [clean]<p>[es] we ship today</p>\n");
  });

  it("init empties the state and previews the new selection", async () => {
    const selected = { text: "first" };
    const m = fakeMenu(selected);
    m.menu.init();
    const done = m.menu.fixGrammar();
    m.requests[0].settle({ status: 200, body: { result: "First." } });
    await done;
    selected.text = "b".repeat(81);
    m.menu.init();
    expect(m.menu.state()).toStrictEqual(emptyState());
    expect(m.drawn.slice(-3)).toStrictEqual([`preview ${"b".repeat(80)}…`, "header AI Assistant", "main"]);
  });

  it.each<[string, Invoke | null]>([
    ["no call function", null],
    ["a call function that throws", () => {
      throw new Error("gone");
    }],
    ["a call function that rejects", () => Promise.reject("menu window not found")],
  ])("with %s every command is dropped without a sound", async (_name, invoke) => {
    const m = fakeMenu();
    m.setInvoke(invoke);
    m.menu.init();
    m.menu.copy();
    m.menu.replace();
    m.menu.close();
    m.menu.drag();
    await m.flush();
    expect(m.drawn.at(-1)).toBe("main");
  });

  it("names each command as the program knows it; the header's press asks only for the drag", () => {
    const m = fakeMenu();
    m.menu.init();
    m.menu.drag();
    m.menu.close();
    expect(m.commands).toStrictEqual([{ cmd: "drag_text_assistant_menu" }, { cmd: "hide_text_assistant" }]);
  });
});
