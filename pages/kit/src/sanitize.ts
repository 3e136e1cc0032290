// The allow-list sanitiser for service text shown as HTML (extracted text, the editor's extraction
// dialog, the text-assistant menu): the service's Markdown or HTML is never trusted to run anything.

export const ALLOWED_TAGS: ReadonlySet<string> = new Set([
  "P", "BR", "STRONG", "EM", "B", "I", "U", "DEL", "S", "CODE", "PRE", "BLOCKQUOTE", "UL", "OL", "LI",
  "H1", "H2", "H3", "H4", "H5", "H6", "HR", "A", "TABLE", "THEAD", "TBODY", "TR", "TH", "TD",
]);

const SAFE_HREF = /^(https?|mailto):/i;

// Parsed into a detached document, where nothing runs and nothing loads; an element off the list
// becomes its plain text, every attribute goes but href and title on links, and a link keeps its
// href only for http:, https: and mailto:.
export function sanitizeHtml(html: string, parser: DOMParser = new DOMParser()): string {
  const doc = parser.parseFromString(`<div>${html}</div>`, "text/html");
  const root = doc.body.firstElementChild;
  if (!root) return "";
  cleanChildren(root, doc);
  return root.innerHTML;
}

function cleanChildren(parent: Element, doc: Document): void {
  for (const child of Array.from(parent.children)) {
    if (!ALLOWED_TAGS.has(child.tagName.toUpperCase())) {
      // Bare before it goes: a parsed image still fails to load later, and its error handler
      // attribute would then be tried (and refused by the policy) even on the detached element.
      for (const inner of [child, ...Array.from(child.querySelectorAll("*"))]) {
        for (const name of inner.getAttributeNames()) inner.removeAttribute(name);
      }
      child.replaceWith(doc.createTextNode(child.textContent ?? ""));
      continue;
    }
    const isLink = child.tagName.toUpperCase() === "A";
    for (const name of child.getAttributeNames()) {
      if (!(isLink && (name === "href" || name === "title"))) child.removeAttribute(name);
    }
    if (isLink) {
      const href = child.getAttribute("href");
      if (href !== null && !SAFE_HREF.test(href)) child.removeAttribute("href");
    }
    cleanChildren(child, doc);
  }
}

// The fallback view of text that could not be rendered: shown as written, markup inert.
export function escapeAngles(text: string): string {
  return text.replace(/</g, "&lt;").replace(/>/g, "&gt;");
}
