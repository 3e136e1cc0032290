// The compare modes, their faces, and what the overlay keeps in the pages' shared storage.

export type CompareMode = "copy" | "upload" | "excel";

export interface CompareModeMeta {
  icon: string;
  label: string;
  tooltip: string;
  entryIcon: string;
  entryLabel: string;
  confirm: string;
}

export const COMPARE_MODE_META: Record<CompareMode, CompareModeMeta> = {
  copy: {
    icon: "🔀",
    label: "Compare",
    tooltip: "Compare before & after side by side, copy to clipboard",
    entryIcon: "🔀",
    entryLabel: "Copy to clipboard",
    confirm: "Copy to Clipboard",
  },
  upload: {
    icon: "☁️",
    label: "Compare",
    tooltip: "Compare before & after side by side, upload and copy link",
    entryIcon: "☁️",
    entryLabel: "Upload and copy link",
    confirm: "Upload & Copy Link",
  },
  excel: {
    icon: "📊",
    label: "Compare",
    tooltip: "Compare before & after side by side, copy for Excel/Sheets",
    entryIcon: "📊",
    entryLabel: "Copy for Excel / Sheets",
    confirm: "Copy for Excel",
  },
};

export const COMPARE_MODE_KEY = "vexamora_compare_mode";
export const BEFORE_LABEL_KEY = "vexamora_compare_before_label";
export const AFTER_LABEL_KEY = "vexamora_compare_after_label";

export function normalizeCompareMode(mode: unknown): CompareMode {
  return mode === "copy" || mode === "upload" || mode === "excel" ? mode : "copy";
}

export type Store = Pick<Storage, "getItem" | "setItem">;

function read(storage: Store | null, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

// A refused write is ignored: the value still holds for this page.
function write(storage: Store | null, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    // storage off
  }
}

export function getStoredCompareMode(storage: Store | null): CompareMode {
  return normalizeCompareMode(read(storage, COMPARE_MODE_KEY));
}

export function saveCompareMode(storage: Store | null, mode: unknown): CompareMode {
  const normal = normalizeCompareMode(mode);
  write(storage, COMPARE_MODE_KEY, normal);
  return normal;
}

export function getDefaultBeforeLabel(storage: Store | null): string {
  return read(storage, BEFORE_LABEL_KEY) || "Before";
}

export function getDefaultAfterLabel(storage: Store | null): string {
  return read(storage, AFTER_LABEL_KEY) || "After";
}

// Only labels with text are kept.
export function saveDefaultLabels(storage: Store | null, before?: string, after?: string): void {
  if (before) write(storage, BEFORE_LABEL_KEY, before);
  if (after) write(storage, AFTER_LABEL_KEY, after);
}

export const BANNER_PREFILLED = "🔀 Same size as your first capture — move, resize, or drag a new area";
export const BANNER_DEFAULT = "🔀 Comparing with previous screenshot. Select area for 2nd capture";

export function bannerText(prefilled: boolean): string {
  return prefilled ? BANNER_PREFILLED : BANNER_DEFAULT;
}

// What the native side answers for a pending comparison, read defensively.
export interface PendingCompare {
  firstBase64: string | null;
  label: string;
  width: number;
  height: number;
  mode: CompareMode;
}

export function readCompareState(state: unknown, storedLabel: string): PendingCompare | null {
  if (state === null || typeof state !== "object") return null;
  const s = state as Record<string, unknown>;
  if (s.pending !== true) return null;
  const size = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return {
    firstBase64: typeof s.first_blob_base64 === "string" && s.first_blob_base64 !== "" ? s.first_blob_base64 : null,
    label: typeof s.first_label === "string" && s.first_label !== "" ? s.first_label : storedLabel,
    width: size(s.first_width),
    height: size(s.first_height),
    mode: normalizeCompareMode(s.mode),
  };
}

// A label typed in a dialog, or the stored one when the field is empty.
export function chosenLabel(typed: string, stored: string): string {
  const trimmed = typed.trim();
  return trimmed === "" ? stored : trimmed;
}
