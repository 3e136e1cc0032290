// The exports: clipboard, file, cloud link or spreadsheet formula.
import { captureException, injectedApiBase, invoke } from "@vexamora/page-kit";
import type { Editor } from "../editor/Editor";
import type { SelectTool } from "../tools/select/SelectTool";
import { showToast } from "../ui/toast";
import type { ExportRun, ExportTarget } from "./ExportManager";
import { imageFormula, savedPath, uploadFailureMessage, uploadFailureToast, uploadFileName } from "./names";
import { base64Blob, dataUrlParts, renderPicture, renderPictureForClipboard } from "./picture";
import { serviceFetch } from "./service";

export const SAVE_CANCELLED = "Save cancelled by user";

interface Format {
  format: "png" | "jpg";
  mimeType: string;
  quality: number;
}

export function chosenFormat(): Format {
  const jpg = (document.querySelector('input[name="exportFormat"]:checked') as HTMLInputElement | null)?.value === "jpg";
  if (!jpg) return { format: "png", mimeType: "image/png", quality: 1 };
  const quality = Number((document.getElementById("jpgQuality") as HTMLInputElement | null)?.value ?? 100) / 100;
  return { format: "jpg", mimeType: "image/jpeg", quality };
}

async function readJson(response: Response): Promise<Record<string, unknown>> {
  try {
    const body = await response.json();
    return body !== null && typeof body === "object" ? (body as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

const text = (value: unknown) => (typeof value === "string" && value !== "" ? value : undefined);

export function exporters(editor: Editor, select: SelectTool, now: () => Date = () => new Date()): Record<Exclude<ExportTarget, "extract_text">, ExportRun> {
  const clipboard: ExportRun = async () => {
    const base64 = await renderPictureForClipboard(editor, select);
    try {
      await invoke("copy_image_to_clipboard", { imageBase64: base64 });
    } catch (error) {
      showToast("Failed to copy to clipboard", "error");
      throw error;
    }
    showToast("✓ Copied to clipboard!", "success");
  };

  const file: ExportRun = async () => {
    const { format, mimeType, quality } = chosenFormat();
    const { base64 } = dataUrlParts(await renderPicture(editor, select, mimeType, quality));
    let reply: unknown;
    try {
      reply = await invoke("save_screenshot_with_dialog", { base64Data: base64, format });
    } catch (error) {
      if (error === SAVE_CANCELLED || (error instanceof Error && error.message === SAVE_CANCELLED)) return;
      showToast("Failed to save file", "error");
      throw error;
    }
    showToast(`✓ Saved to ${savedPath(reply)}`, "success");
  };

  const upload = (formula: boolean): ExportRun => async () => {
    showToast(formula ? "Preparing Excel formula..." : "Uploading to cloud...", "info");
    const { format, mimeType, quality } = chosenFormat();
    const { base64 } = dataUrlParts(await renderPicture(editor, select, mimeType, quality));
    const name = uploadFileName(now(), format);
    let reply: Record<string, unknown>;
    try {
      const base = injectedApiBase();
      const health = await readJson(await serviceFetch(`${base}/upload/health`));
      if (health.r2_configured !== true) throw new Error("Cloud storage is not configured on the server.");
      const form = new FormData();
      form.append("user_id", typeof window.user_id === "string" ? window.user_id : "");
      form.append("file", base64Blob(base64, mimeType), name);
      const response = await serviceFetch(`${base}/upload/screenshot`, { method: "POST", body: form, headers: { Accept: "application/json" } });
      reply = await readJson(response);
      if (!response.ok) {
        throw new Error(text(reply.detail) ?? text(reply.error) ?? `Upload failed with status ${response.status}`);
      }
    } catch (error) {
      captureException(error);
      const message = uploadFailureMessage(error);
      const [kind, toast] = uploadFailureToast(message);
      showToast(toast, kind);
      throw new Error(message);
    }
    const secure = text(reply.secure_url);
    const share = text(reply.share_url);
    const image = text(reply.image_url);
    if (!secure && !share && !image) {
      showToast("✓ Uploaded to cloud successfully!", "success");
      return;
    }
    let copied: string;
    try {
      if (formula) {
        showToast("Generating Excel formula...", "info");
        await new Promise((resolve) => setTimeout(resolve, 500));
        copied = imageFormula((image ?? secure)!);
      } else {
        copied = (share ?? secure)!;
      }
      await invoke("copy_text_to_clipboard", { text: copied });
    } catch (error) {
      captureException(error);
      showToast(formula ? "✓ Upload successful, but failed to copy formula" : "✓ Upload successful, but failed to copy URL", "success");
      return;
    }
    showToast(formula ? "✓ Excel formula ready to paste!" : "✓ Uploaded to cloud and copied to clipboard!", "success");
  };

  return { clipboard, file, cloud: upload(false), excel: upload(true) };
}
