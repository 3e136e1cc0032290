// Text extraction: the picture (without watermarks) to the service, its Markdown shown rendered and
// sanitised in a dialog, and copied as HTML with the Markdown beside it.
import { captureException, copyRichContent, escapeAngles, injectedApiBase, sanitizeHtml } from "@vexamora/page-kit";
import { marked } from "marked";
import type { Editor } from "../editor/Editor";
import type { SelectTool } from "../tools/select/SelectTool";
import { showToast } from "../ui/toast";
import type { ExportRun } from "./ExportManager";
import { extractionFailureToast, extractionFileName } from "./names";
import { base64Blob, dataUrlParts, renderPicture } from "./picture";
import { serviceFetch } from "./service";

// GitHub-flavoured, and a single line break stays inside its paragraph.
export function renderMarkdown(markdown: string): string {
  try {
    return sanitizeHtml(marked.parse(markdown, { gfm: true, breaks: false, async: false }) as string);
  } catch {
    return `<pre>${escapeAngles(markdown)}</pre>`;
  }
}

export class ExtractedTextDialog {
  private readonly modal = document.getElementById("aiTextModal")!;
  private readonly preview = document.getElementById("aiFormattedPreview")!;
  private readonly raw = document.getElementById("aiFormattedText") as HTMLTextAreaElement;
  private wired = false;

  show(markdown: string): void {
    this.raw.value = markdown;
    this.preview.innerHTML = renderMarkdown(markdown);
    if (!this.wired) this.wire();
    this.modal.hidden = false;
  }

  isOpen(): boolean {
    return !this.modal.hidden;
  }

  close(): void {
    this.modal.hidden = true;
  }

  private wire(): void {
    this.wired = true;
    for (const el of this.modal.querySelectorAll("[data-close]")) el.addEventListener("click", () => this.close());
    this.modal.addEventListener("click", (e) => {
      if (e.target === this.modal) this.close();
    });
    document.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && this.isOpen()) this.close();
    });
    document.getElementById("aiCopyTextBtn")?.addEventListener("click", async () => {
      try {
        await copyRichContent(this.preview, this.raw.value);
        showToast("✓ Text copied to clipboard!", "success");
      } catch (error) {
        captureException(error);
        showToast("Failed to copy. Select and press Ctrl/Cmd+C.", "warning");
      }
    });
  }
}

const text = (value: unknown) => (typeof value === "string" && value !== "" ? value : undefined);

export function extractor(editor: Editor, select: SelectTool, dialog: ExtractedTextDialog, now: () => Date = () => new Date()): ExportRun {
  return async () => {
    const overlay = document.getElementById("aiProcessingOverlay");
    if (overlay) overlay.hidden = false;
    try {
      const { base64 } = dataUrlParts(await renderPicture(editor, select, "image/png", 1, false));
      const form = new FormData();
      form.append("file", base64Blob(base64, "image/png"), extractionFileName(now()));
      const response = await serviceFetch(`${injectedApiBase()}/text/extract`, { method: "POST", body: form, headers: { Accept: "application/json" } });
      let reply: Record<string, unknown> = {};
      try {
        reply = (await response.json()) ?? {};
      } catch {
        // a body that is not JSON reads as empty
      }
      if (!response.ok) {
        throw new Error(text(reply.detail) ?? text(reply.error) ?? `Text extraction failed with status ${response.status}`);
      }
      dialog.show(typeof reply.formatted_text === "string" ? reply.formatted_text : "");
      showToast("✓ Text extracted! Ready to copy.", "success");
    } catch (error) {
      const [kind, message] = extractionFailureToast(error instanceof Error ? error.message : String(error));
      showToast(message, kind);
      throw error;
    } finally {
      if (overlay) overlay.hidden = true;
    }
  };
}
