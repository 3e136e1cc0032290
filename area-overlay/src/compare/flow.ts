// Compare on the overlay: the mode button and its list, the first capture with its label dialog,
// the second capture with its banner and preset selection, and delivering the stitched picture.
import { invoke } from "@vexamora/page-kit";
import { CompareStitcher, type StitchPicture } from "../CompareStitcher";
import type { CloudManager } from "../cloud";
import {
  bannerText,
  chosenLabel,
  COMPARE_MODE_META,
  getDefaultAfterLabel,
  getDefaultBeforeLabel,
  getStoredCompareMode,
  readCompareState,
  saveCompareMode,
  saveDefaultLabels,
  type CompareMode,
  type Store,
} from "./mode";

export interface CompareShowing {
  comparePending: boolean;
  firstImage: Blob | null;
  // The first image being decoded from the moment it arrives.
  firstDecoded: Promise<StitchPicture> | null;
  firstLabel: string;
  firstWidth: number;
  firstHeight: number;
  prefilled: boolean;
  prefilledWidth: number;
  prefilledHeight: number;
  compareCancelTaken: boolean;
  actionRecorded: boolean;
}

export interface CompareHost {
  showing(): CompareShowing;
  // Changes with every show and reset, so late replies of an old showing are recognised.
  showingId(): number;
  storage: Store | null;
  cloud: CloudManager;
  hasSelection(): boolean;
  cropSize(): { width: number; height: number } | null;
  prefillCompareSelection(width: number, height: number): boolean;
  getCompositedBlob(): Promise<Blob | null>;
  // The same picture before its encoding.
  getWatermarkedCanvas(): Promise<HTMLCanvasElement | null>;
  blobToBase64(blob: Blob): Promise<string>;
  // A picture the program decodes at once, in the quick encoding.
  canvasToPngBase64(canvas: HTMLCanvasElement): Promise<string>;
  setButtonLoading(buttonId: string, isLoading: boolean): void;
  closeOverlayAndExit(reason?: string): Promise<void>;
  cancelSelection(reason: string): void;
  uploadBlobAndCopyFormula(blob: Blob, buttonId: string, onClose: () => unknown): Promise<void>;
  notify(title: string, body: string): void;
  log(level: "debug" | "info" | "warn" | "error", message: string): void;
  report(error: unknown): void;
  track(name: string, extra: Record<string, unknown>): void;
  errorMessage(error: unknown): string;
}

const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T | null;

export function base64ToBlob(base64: string, type = "image/png"): Blob {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return new Blob([bytes], { type });
}

export interface CompareFlow {
  mode(): CompareMode;
  syncCompareModeUI(): void;
  // Show step for an ordinary capture: the stored mode, no banner.
  enterNormalCapture(): void;
  enterSecondCapture(): Promise<void>;
  executeCompare(before: Blob, after: Blob | HTMLCanvasElement, beforeLabel: string, afterLabel: string, description: string): Promise<void>;
  // Part of the page's reset.
  reset(): void;
  // A compare dialog is open and holds the focus.
  dialogHasFocus(): boolean;
}

export function createCompareFlow(host: CompareHost): CompareFlow {
  let mode: CompareMode = getStoredCompareMode(host.storage);

  const compareBtn = byId<HTMLButtonElement>("compare-btn");
  const arrowBtn = byId<HTMLButtonElement>("compare-arrow-btn");
  const dropdown = byId<HTMLDivElement>("compare-dropdown");
  const banner = byId<HTMLDivElement>("compare-mode-banner");
  const bannerLabel = byId<HTMLSpanElement>("compare-banner-text");
  const bannerCancel = byId<HTMLButtonElement>("compare-banner-cancel");
  const completeBtn = byId<HTMLButtonElement>("complete-compare-btn");
  const copyBtn = byId<HTMLButtonElement>("copy-btn");
  const firstModal = byId<HTMLDivElement>("compareFirstLabelModal");
  const beforeInput = byId<HTMLInputElement>("compareBeforeLabel");
  const captureFirstBtn = byId<HTMLButtonElement>("compareCaptureFirstBtn");
  const descModal = byId<HTMLDivElement>("compareDescriptionModal");
  const afterInput = byId<HTMLInputElement>("compareAfterLabel");
  const description = byId<HTMLTextAreaElement>("compareDescription");
  const confirmBtn = byId<HTMLButtonElement>("confirmCompareBtn");

  const show = (el: HTMLElement | null, on: boolean) => el?.classList.toggle("hidden", !on);
  const isOpen = (el: HTMLElement | null) => el !== null && !el.classList.contains("hidden");

  function syncCompareModeUI(): void {
    const meta = COMPARE_MODE_META[mode];
    const icon = byId("compare-btn-icon");
    const label = byId("compare-btn-label");
    if (icon) icon.textContent = meta.icon;
    if (label) label.textContent = meta.label;
    if (compareBtn) compareBtn.dataset.tooltip = meta.tooltip;
    dropdown?.querySelectorAll<HTMLElement>(".compare-option").forEach((option) => {
      option.classList.toggle("active", option.dataset.mode === mode);
    });
    if (confirmBtn) confirmBtn.textContent = meta.confirm;
  }

  // The list opens above the button; a click anywhere else closes it.
  arrowBtn?.addEventListener("click", (event) => {
    event.stopPropagation();
    show(dropdown, !isOpen(dropdown));
  });
  document.addEventListener("click", (event) => {
    if (isOpen(dropdown) && !dropdown!.contains(event.target as Node)) show(dropdown, false);
  });
  dropdown?.querySelectorAll<HTMLElement>(".compare-option").forEach((option) => {
    option.addEventListener("click", (event) => {
      event.stopPropagation();
      mode = saveCompareMode(host.storage, option.dataset.mode);
      syncCompareModeUI();
      show(dropdown, false);
    });
  });

  // --- first capture ---

  compareBtn?.addEventListener("click", () => {
    if (!host.hasSelection()) return;
    host.track("desktop_compare_started", { mode });
    show(firstModal, true);
    if (beforeInput) {
      beforeInput.value = getDefaultBeforeLabel(host.storage);
      beforeInput.focus();
      beforeInput.select();
    }
  });

  function cancelFirst(): void {
    show(firstModal, false);
    host.track("desktop_compare_cancelled", { stage: "first_modal", mode });
  }

  async function captureFirst(): Promise<void> {
    const label = chosenLabel(beforeInput?.value ?? "", getDefaultBeforeLabel(host.storage));
    saveDefaultLabels(host.storage, label, undefined);
    show(firstModal, false);
    host.setButtonLoading("compare-btn", true);
    try {
      const image = await host.getCompositedBlob();
      const size = host.cropSize();
      if (!image || !size) throw new Error("Failed to capture first screenshot");
      const base64Data = await host.blobToBase64(image);
      await invoke("store_compare_first_screenshot", { base64Data, label, width: size.width, height: size.height, mode });
      host.log("info", `First compare screenshot stored (${size.width}x${size.height})`);
      host.showing().actionRecorded = true;
      host.track("desktop_compare_first_captured", { mode, width: size.width, height: size.height });
      host.setButtonLoading("compare-btn", false);
      await host.closeOverlayAndExit();
      host.notify("First Screenshot Captured", "Take a screenshot of the area you want to compare with.");
    } catch (error) {
      host.report(error);
      host.setButtonLoading("compare-btn", false);
      host.log("error", `First compare capture failed: ${host.errorMessage(error)}`);
      host.notify("Capture Failed", host.errorMessage(error) || "Failed to capture first screenshot");
    }
  }

  captureFirstBtn?.addEventListener("click", () => void captureFirst());
  beforeInput?.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      event.stopPropagation();
      void captureFirst();
    } else if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      cancelFirst();
    }
  });
  firstModal?.querySelectorAll("[data-close]").forEach((b) => b.addEventListener("click", cancelFirst));

  // --- second capture ---

  function enterNormalCapture(): void {
    mode = getStoredCompareMode(host.storage);
    show(banner, false);
    show(completeBtn, false);
    show(copyBtn, true);
    syncCompareModeUI();
  }

  async function enterSecondCapture(): Promise<void> {
    const id = host.showingId();
    show(banner, true);
    if (bannerLabel) bannerLabel.textContent = bannerText(false);
    show(completeBtn, true);
    show(copyBtn, false);
    const showing = host.showing();
    try {
      const pending = readCompareState(await invoke("get_compare_state"), getDefaultBeforeLabel(host.storage));
      if (host.showingId() !== id) return;
      if (pending) {
        showing.firstImage = pending.firstBase64 ? base64ToBlob(pending.firstBase64) : null;
        showing.firstDecoded = showing.firstImage ? CompareStitcher.decode(showing.firstImage) : null;
        // A failed decode surfaces when the comparison is made.
        showing.firstDecoded?.catch(() => {});
        showing.firstLabel = pending.label;
        showing.firstWidth = pending.width;
        showing.firstHeight = pending.height;
        mode = pending.mode;
      }
    } catch (error) {
      if (host.showingId() !== id) return;
      host.report(error);
      host.log("error", `Failed to load compare state: ${host.errorMessage(error)}`);
    }
    let preset = false;
    if (showing.firstWidth > 0 && showing.firstHeight > 0) {
      preset = host.prefillCompareSelection(showing.firstWidth, showing.firstHeight);
    }
    if (bannerLabel) bannerLabel.textContent = bannerText(preset);
    syncCompareModeUI();
  }

  // --- completing ---

  completeBtn?.addEventListener("click", () => {
    if (!host.hasSelection() || !host.showing().firstImage) return;
    show(descModal, true);
    if (description) description.value = "";
    if (afterInput) {
      afterInput.value = getDefaultAfterLabel(host.storage);
      afterInput.focus();
      afterInput.select();
    }
  });

  function cancelDescription(): void {
    show(descModal, false);
    host.track("desktop_compare_cancelled", { stage: "desc_modal", mode });
  }

  async function confirmCompare(): Promise<void> {
    const showing = host.showing();
    const afterLabel = chosenLabel(afterInput?.value ?? "", getDefaultAfterLabel(host.storage));
    const text = (description?.value ?? "").trim();
    saveDefaultLabels(host.storage, undefined, afterLabel);
    show(descModal, false);
    host.setButtonLoading("complete-compare-btn", true);
    try {
      const second = await host.getWatermarkedCanvas();
      if (!second || !showing.firstImage) throw new Error("Failed to capture second screenshot");
      const size = host.cropSize();
      const resized = showing.prefilled && (size?.width !== showing.prefilledWidth || size?.height !== showing.prefilledHeight);
      host.track("desktop_compare_second_captured", { mode, used_prefilled_size: showing.prefilled, was_resized: resized });
      await executeCompare(showing.firstImage, second, showing.firstLabel, afterLabel, text);
    } catch (error) {
      host.report(error);
      showing.actionRecorded = true;
      host.track("desktop_compare_completed", { mode, outcome: "failure", error_message: host.errorMessage(error).slice(0, 200) });
      host.setButtonLoading("complete-compare-btn", false);
      host.log("error", `Compare flow failed: ${host.errorMessage(error)}`);
      host.notify("Compare Failed", host.errorMessage(error) || "Failed to complete comparison");
    }
    invoke("clear_compare_state").catch(() => {});
  }

  async function executeCompare(before: Blob, second: Blob | HTMLCanvasElement, beforeLabel: string, afterLabel: string, text: string): Promise<void> {
    const showing = host.showing();
    const done = () => {
      host.setButtonLoading("complete-compare-btn", false);
      showing.actionRecorded = true;
    };
    try {
      // The first capture as decoded while the second was selected; the upload sends it as it is.
      const firstPicture = async () => (showing.firstDecoded && showing.firstImage === before ? showing.firstDecoded : before);
      if (mode === "copy") {
        const picture = await CompareStitcher.stitchCanvas(await firstPicture(), second, beforeLabel, afterLabel, text);
        await invoke("copy_image_to_clipboard", { imageBase64: await host.canvasToPngBase64(picture) });
        done();
        host.track("desktop_compare_completed", { mode, outcome: "success" });
        host.cancelSelection("compare_done");
        host.notify("Comparison Copied", "Stitched comparison image copied to clipboard!");
      } else if (mode === "upload") {
        const first = await CompareStitcher.ensureUploadSize(before);
        const after = await CompareStitcher.ensureUploadSize(second instanceof Blob ? second : await CompareStitcher._canvasToBlob(second, "image/png"));
        const reply = await host.cloud.uploadComparison(first, after, text, beforeLabel, afterLabel);
        const link = typeof reply.share_url === "string" ? reply.share_url : "";
        if (link) await host.cloud.copyToClipboard(link);
        done();
        host.track("desktop_compare_completed", { mode, outcome: "success" });
        host.cancelSelection("compare_done");
        host.notify("Comparison Uploaded", link ? "Comparison link copied to clipboard!" : "Comparison uploaded successfully!");
      } else {
        const picture = await CompareStitcher.stitch(await firstPicture(), second, beforeLabel, afterLabel, text, { forUpload: true });
        showing.actionRecorded = true;
        await host.uploadBlobAndCopyFormula(picture, "complete-compare-btn", () => host.cancelSelection("compare_done"));
        host.track("desktop_compare_completed", { mode, outcome: "success" });
      }
    } catch (error) {
      host.setButtonLoading("complete-compare-btn", false);
      throw error;
    }
  }

  confirmBtn?.addEventListener("click", () => void confirmCompare());
  afterInput?.addEventListener("keydown", (event) => {
    if (event.key === "Enter" || event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      if (event.key === "Enter") void confirmCompare();
      else cancelDescription();
    }
  });
  description?.addEventListener("keydown", (event) => {
    if ((event.key === "Enter" && !event.shiftKey) || event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      if (event.key === "Enter") void confirmCompare();
      else cancelDescription();
    } else if (event.key === "Enter") {
      event.stopPropagation();
    }
  });
  descModal?.querySelectorAll("[data-close]").forEach((b) => b.addEventListener("click", cancelDescription));

  // --- cancelling from the banner ---

  bannerCancel?.addEventListener("click", async () => {
    const showing = host.showing();
    if (showing.compareCancelTaken) return;
    showing.compareCancelTaken = true;
    try {
      await invoke("clear_compare_state");
    } catch (error) {
      host.report(error);
      host.log("error", `clear_compare_state failed: ${host.errorMessage(error)}`);
    }
    host.cancelSelection("banner");
  });

  syncCompareModeUI();

  return {
    mode: () => mode,
    syncCompareModeUI,
    enterNormalCapture,
    enterSecondCapture,
    executeCompare,
    reset() {
      show(banner, false);
      show(completeBtn, false);
      show(copyBtn, true);
      show(dropdown, false);
      show(firstModal, false);
      show(descModal, false);
    },
    dialogHasFocus() {
      const focused = document.activeElement;
      return [firstModal, descModal].some((m) => isOpen(m) && m!.contains(focused));
    },
  };
}

