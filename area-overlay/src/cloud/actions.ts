// Upload, Excel and AI Text of the area overlay: the page hands in its selection, composition,
// loading state and closing; this module runs the requests, the processing cover and the dialog.
import { copyRichContent, escapeAngles, sanitizeHtml } from "@vexamora/page-kit";
import { marked } from "marked";
import { buildTextDialog, createProcessingCover, type ProcessingCover, type TextDialogParts } from "./dialog";
import {
  errorMessage,
  extractionFailureBody,
  imageAddress,
  imageFormula,
  isAbort,
  shareAddress,
  type CloudManager,
} from "./manager";

export type CloudAction = "upload" | "excel" | "extract_text";
export type Outcome = "success" | "failure" | "cancelled";

export interface CloudActionsHost {
  cloud: CloudManager;
  hasSelection(): boolean;
  getCompositedBlob(): Promise<Blob | null>;
  setButtonLoading(buttonId: string, isLoading: boolean): void;
  recordCaptureAction(action: CloudAction, source: "button", outcome: Outcome, startedAt: number, error?: unknown): void;
  markActionRecorded(): void;
  // Closes through the page's cancelSelection (upload success).
  cancelSelection(): void;
  // The dialog closes the overlay straight away.
  closeOverlayAndExit(): Promise<void>;
  notify(title: string, body: string): void;
  log(level: "debug" | "info" | "warn" | "error", message: string): void;
  report(error: unknown): void;
  now(): number;
  // The Markdown renderer; null shows the text as written. Default: GitHub-flavoured, a single
  // line break is no break.
  renderMarkdown?: ((markdown: string) => string) | null;
  copyRich?: (preview: Element, plain: string) => Promise<void>;
}

export interface CloudActions {
  handleCloudUpload(isExcel: boolean, buttonId: string): Promise<void>;
  uploadBlobAndCopyFormula(blob: Blob, buttonId: string, onClose: () => unknown): Promise<void>;
  extractText(): Promise<void>;
  cancelExtraction(): void;
  showResultModal(text: string): void;
  // For the overlay's reset: nothing of a previous showing stays up.
  hideAll(): void;
  readonly extracting: boolean;
}

export function createCloudActions(host: CloudActionsHost): CloudActions {
  let abort: AbortController | null = null;
  let cover: ProcessingCover | null = null;
  let dialog: TextDialogParts | null = null;
  let markdown = "";
  let dialogOpen = false;
  let copyListener: ((event: ClipboardEvent) => void) | null = null;
  // The rich copy's own copy command must carry the preview's markup, not the plain text.
  let richCopyRunning = false;
  const renderMarkdown =
    host.renderMarkdown === undefined ? (text: string) => marked.parse(text, { async: false, gfm: true, breaks: false }) : host.renderMarkdown;
  const copyRich = host.copyRich ?? ((preview: Element, plain: string) => copyRichContent(preview, plain));

  const processingCover = () => (cover ??= createProcessingCover(() => abort?.abort()));

  async function uploadBlobAndCopyFormula(blob: Blob, buttonId: string, onClose: () => unknown): Promise<void> {
    const reply = await host.cloud.uploadScreenshot(blob);
    const address = imageAddress(reply);
    if (!address) throw new Error("Upload succeeded but no URL returned");
    await host.cloud.copyToClipboard(imageFormula(address));
    host.setButtonLoading(buttonId, false);
    await onClose();
    host.notify("Success!", "Excel formula copied to clipboard");
  }

  async function handleCloudUpload(isExcel: boolean, buttonId: string): Promise<void> {
    if (!host.hasSelection()) return;
    const action: CloudAction = isExcel ? "excel" : "upload";
    const startedAt = host.now();
    host.setButtonLoading(buttonId, true);
    try {
      const image = await host.getCompositedBlob();
      if (!image) throw new Error("Failed to generate image data");
      if (isExcel) {
        host.markActionRecorded();
        await uploadBlobAndCopyFormula(image, buttonId, () => host.cancelSelection());
        host.recordCaptureAction(action, "button", "success", startedAt);
      } else {
        const reply = await host.cloud.uploadScreenshot(image);
        const link = shareAddress(reply);
        if (!link) throw new Error("Upload succeeded but no URL returned");
        await host.cloud.copyToClipboard(link);
        host.setButtonLoading(buttonId, false);
        host.recordCaptureAction(action, "button", "success", startedAt);
        host.cancelSelection();
        host.notify("Success!", "Link copied to clipboard");
      }
    } catch (error) {
      host.report(error);
      host.recordCaptureAction(action, "button", "failure", startedAt, error);
      host.log("error", `Cloud upload failed: ${errorMessage(error)}`);
      host.notify("Upload Failed", errorMessage(error) || "Failed to upload screenshot");
    } finally {
      host.setButtonLoading(buttonId, false);
    }
  }

  async function extractText(): Promise<void> {
    if (!host.hasSelection()) return;
    const controller = new AbortController();
    abort = controller;
    const startedAt = host.now();
    host.setButtonLoading("extract-text-btn", true);
    processingCover().show();
    try {
      const image = await host.getCompositedBlob();
      if (!image) throw new Error("Failed to generate image data");
      // A cancel while the image was composed ends here, before anything is sent.
      controller.signal.throwIfAborted();
      const reply = await host.cloud.extractText(image, controller.signal);
      showResultModal(typeof reply.formatted_text === "string" ? reply.formatted_text : "");
      host.notify("Text Extracted", "Text extracted successfully! Ready to copy.");
      host.recordCaptureAction("extract_text", "button", "success", startedAt);
    } catch (error) {
      if (isAbort(error) || controller.signal.aborted) {
        host.recordCaptureAction("extract_text", "button", "cancelled", startedAt);
        host.notify("Cancelled", "Text extraction cancelled.");
      } else {
        host.report(error);
        host.recordCaptureAction("extract_text", "button", "failure", startedAt, error);
        host.log("error", `Text extraction failed: ${errorMessage(error)}`);
        host.notify("Extraction Failed", extractionFailureBody(error));
      }
    } finally {
      host.setButtonLoading("extract-text-btn", false);
      cover?.hide();
      if (abort === controller) abort = null;
    }
  }

  function closeMenu(): void {
    if (dialog) dialog.menu.style.display = "none";
  }

  function hideDialog(): void {
    if (!dialog) return;
    dialogOpen = false;
    dialog.modal.style.display = "none";
    closeMenu();
    if (copyListener) document.removeEventListener("copy", copyListener, true);
    copyListener = null;
  }

  function closeDialogAndOverlay(): void {
    hideDialog();
    host.closeOverlayAndExit().catch((error) => {
      host.report(error);
      console.error("Failed to cancel:", error);
    });
  }

  // The text selected inside the preview, when it is more than white space.
  function previewSelection(): string | null {
    const selection = document.getSelection();
    if (!dialog || !selection || selection.rangeCount === 0) return null;
    const text = selection.toString();
    if (text.trim() === "") return null;
    return dialog.preview.contains(selection.anchorNode) && dialog.preview.contains(selection.focusNode) ? text : null;
  }

  function bindDialog(parts: TextDialogParts): void {
    parts.closeButton.addEventListener("click", closeDialogAndOverlay);
    parts.closeIcon.addEventListener("click", closeDialogAndOverlay);
    parts.modal.addEventListener("click", (event) => {
      if (event.target === parts.modal) closeDialogAndOverlay();
    });
    // Ahead of the page's own Escape: the dialog closes, and with it the overlay, once.
    window.addEventListener(
      "keydown",
      (event) => {
        if (!dialogOpen || event.key !== "Escape") return;
        event.preventDefault();
        event.stopImmediatePropagation();
        closeDialogAndOverlay();
      },
      true,
    );
    parts.copyButton.addEventListener("click", async () => {
      richCopyRunning = true;
      try {
        await copyRich(parts.preview, markdown);
        richCopyRunning = false;
        closeDialogAndOverlay();
        host.notify("Copied", "Text copied to clipboard!");
      } catch (error) {
        richCopyRunning = false;
        host.report(error);
        host.notify("Copy Failed", "Failed to copy. Please select and copy manually.");
        closeDialogAndOverlay();
      }
    });
    parts.modal.addEventListener("contextmenu", (event) => {
      event.preventDefault();
      event.stopPropagation();
      if (!parts.content.contains(event.target as Node)) return;
      parts.menu.style.left = `${event.clientX}px`;
      parts.menu.style.top = `${event.clientY}px`;
      parts.menu.style.display = "block";
    });
    parts.menuCopy.addEventListener("click", async (event) => {
      event.stopPropagation();
      const text = previewSelection() ?? markdown;
      closeMenu();
      try {
        await host.cloud.copyToClipboard(text);
      } catch (error) {
        host.report(error);
        host.notify("Copy Failed", "Failed to copy. Please try again.");
      }
    });
    document.addEventListener("click", (event) => {
      if (!parts.menu.contains(event.target as Node)) closeMenu();
    }, true);
    document.addEventListener("scroll", closeMenu, true);
  }

  function showResultModal(text: string): void {
    if (!dialog) {
      dialog = buildTextDialog();
      bindDialog(dialog);
    }
    markdown = text;
    dialog.formatted.value = text;
    let html: string | null = null;
    if (renderMarkdown) {
      try {
        html = sanitizeHtml(renderMarkdown(text));
      } catch (error) {
        host.report(error);
      }
    }
    if (html === null) {
      dialog.preview.replaceChildren();
      const pre = document.createElement("pre");
      pre.style.whiteSpace = "pre-wrap";
      pre.innerHTML = escapeAngles(text);
      dialog.preview.appendChild(pre);
    } else {
      dialog.preview.innerHTML = html;
    }
    dialog.modal.style.display = "flex";
    dialogOpen = true;
    if (copyListener) document.removeEventListener("copy", copyListener, true);
    copyListener = (event: ClipboardEvent) => {
      if (richCopyRunning) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      event.clipboardData?.setData("text/plain", previewSelection() ?? markdown);
    };
    document.addEventListener("copy", copyListener, true);
  }

  return {
    handleCloudUpload,
    uploadBlobAndCopyFormula,
    extractText,
    cancelExtraction: () => abort?.abort(),
    showResultModal,
    hideAll() {
      abort?.abort();
      cover?.hide();
      hideDialog();
    },
    get extracting() {
      return abort !== null;
    },
  };
}
