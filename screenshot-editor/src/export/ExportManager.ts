// One export at a time from the Export section: the running export's button waits, every outcome
// goes to analytics, and a success marks the page as exported.
import { captureException, track } from "@vexamora/page-kit";

declare global {
  interface Window {
    __editorExported?: boolean;
  }
}

export type ExportTarget = "clipboard" | "file" | "cloud" | "excel" | "extract_text";

export const FAILURE_LOG: Record<ExportTarget, string> = {
  clipboard: "Copy to clipboard failed:",
  file: "Save to file failed:",
  cloud: "Upload to cloud failed:",
  excel: "Copy as Excel formula failed:",
  extract_text: "Text extraction failed:",
};

export const BUTTONS: Record<ExportTarget, string> = {
  clipboard: "copyToClipboardBtn",
  file: "saveToFileBtn",
  cloud: "uploadToCloudBtn",
  excel: "copyAsExcelBtn",
  extract_text: "extractTextBtn",
};

// An export's own run: resolves on success, throws on failure (after its toast).
export type ExportRun = () => Promise<void>;

export function errorMessage(error: unknown): string {
  const text = error instanceof Error ? error.message : typeof error === "string" ? error : String(error);
  return text.slice(0, 200);
}

export class ExportManager {
  private busy = false;

  constructor(private readonly runs: Record<ExportTarget, ExportRun>) {
    for (const [target, id] of Object.entries(BUTTONS) as [ExportTarget, string][]) {
      document.getElementById(id)?.addEventListener("click", () => void this.run(target));
    }
  }

  get running(): boolean {
    return this.busy;
  }

  async run(target: ExportTarget): Promise<void> {
    if (this.busy) {
      console.warn("Export already in progress");
      return;
    }
    this.busy = true;
    const button = document.getElementById(BUTTONS[target]);
    button?.classList.add("exporting");
    button?.setAttribute("disabled", "");
    try {
      await this.runs[target]();
      window.__editorExported = true;
      track("desktop_editor_export", { target, outcome: "success" });
    } catch (error) {
      console.error(FAILURE_LOG[target], error);
      captureException(error);
      track("desktop_editor_export", { target, outcome: "failure", error_message: errorMessage(error) });
    } finally {
      this.busy = false;
      button?.classList.remove("exporting");
      button?.removeAttribute("disabled");
    }
  }
}
