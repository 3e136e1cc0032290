// Copying rendered text out of a page: HTML with the Markdown as its plain alternative where the
// web clipboard takes items, else the document's copy command over the preview, else plain text.
import { captureException } from "./reporting";

export interface RichCopyHost {
  clipboard?: Pick<Clipboard, "write" | "writeText"> | null;
  makeItem?: (parts: Record<string, Blob>) => ClipboardItem;
  document?: Pick<Document, "createRange" | "execCommand"> & { getSelection(): Selection | null };
  report?: (error: unknown) => void;
}

function defaultHost(): Required<RichCopyHost> {
  const g = globalThis as typeof globalThis & { ClipboardItem?: typeof ClipboardItem };
  return {
    clipboard: globalThis.navigator?.clipboard ?? null,
    makeItem: (parts) => new g.ClipboardItem!(parts),
    document: globalThis.document,
    report: captureException,
  };
}

// Resolves once one way worked; rejects only when the plain-text write fails too.
export async function copyRichContent(previewEl: Element, plainText: string, host: RichCopyHost = {}): Promise<void> {
  const h = { ...defaultHost(), ...host };
  const canWriteItems =
    typeof h.clipboard?.write === "function" &&
    (host.makeItem !== undefined || typeof (globalThis as { ClipboardItem?: unknown }).ClipboardItem === "function");
  if (canWriteItems) {
    try {
      const item = h.makeItem({
        "text/html": new Blob([previewEl.innerHTML], { type: "text/html" }),
        "text/plain": new Blob([plainText], { type: "text/plain" }),
      });
      await h.clipboard!.write([item]);
      return;
    } catch (error) {
      h.report(error);
    }
  }
  try {
    const selection = h.document.getSelection();
    const range = h.document.createRange();
    range.selectNodeContents(previewEl);
    selection?.removeAllRanges();
    selection?.addRange(range);
    const copied = h.document.execCommand("copy");
    selection?.removeAllRanges();
    if (copied) return;
  } catch (error) {
    h.report(error);
  }
  if (typeof h.clipboard?.writeText !== "function") throw new Error("Clipboard is not available");
  await h.clipboard.writeText(plainText);
}
