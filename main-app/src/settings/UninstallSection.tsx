import * as Dialog from "@radix-ui/react-dialog";
import { useRef, useState, type ClipboardEvent } from "react";
import { appVersion, failureText, invoke } from "@vexamora/page-kit";
import { usage } from "../lib/analytics";
import { Button } from "../ui";

export const UNINSTALL_REASONS = [
  { id: "too_expensive", label: "Too expensive" },
  { id: "missing_feature", label: "Missing a feature I need" },
  { id: "found_alternative", label: "Found a better alternative" },
  { id: "too_complicated", label: "Too complicated to use" },
  { id: "performance", label: "Too slow, buggy, or crashes" },
  { id: "temporary_need", label: "Only needed it temporarily" },
  { id: "privacy", label: "Privacy concerns" },
  { id: "other", label: "Something else" },
] as const;

const MAX_DETAILS = 1000;

// What the survey sends of the details: trimmed, then cut to the limit.
export const keptDetails = (text: string) => text.trim().slice(0, MAX_DETAILS);

export function osName(userAgent: string): string {
  if (userAgent.includes("Windows")) return "windows";
  if (userAgent.includes("Mac")) return "macos";
  return "linux";
}

async function uninstallContext() {
  const version = await appVersion().then((v) => v || "0.0.0", () => "0.0.0");
  return { entry_point: "in_app", os: osName(navigator.userAgent), app_version: version };
}

export function UninstallSection() {
  const [open, setOpen] = useState(false);
  const [reason, setReason] = useState<string | null>(null);
  const [details, setDetails] = useState("");
  const [instruction, setInstruction] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const startSent = useRef(false);

  function openDialog(next: boolean) {
    setOpen(next);
    if (!next) return;
    setInstruction(null);
    if (!startSent.current) {
      startSent.current = true;
      void uninstallContext().then((context) => usage("desktop_uninstall_started", context));
    }
  }

  // Busy from the click until the hand-over answers, the version lookup of the survey included,
  // so a second click can neither send a second survey nor start a second uninstaller. The ref
  // also holds off a second click that arrives before the disabled button is rendered.
  const handingOver = useRef(false);
  async function whileBusy(work: () => Promise<void>) {
    if (handingOver.current) return;
    handingOver.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      handingOver.current = false;
      setBusy(false);
    }
  }

  async function handOver() {
    try {
      const reply = await invoke<{ mode?: string; instruction?: string | null } | null>("uninstall_app");
      if (reply && typeof reply.instruction === "string") setInstruction(reply.instruction);
    } catch (failure) {
      setInstruction(failureText(failure));
    }
  }

  function submit() {
    const text = keptDetails(details);
    if (!reason || (reason === "other" && text === "")) return;
    return whileBusy(async () => {
      usage("desktop_uninstall_survey_submitted", { ...(await uninstallContext()), reason, details: text });
      await handOver();
    });
  }

  // Typing stops at the limit; a paste that would pass it is trimmed first and then cut.
  function paste(event: ClipboardEvent<HTMLTextAreaElement>) {
    const area = event.currentTarget;
    const pasted = event.clipboardData.getData("text/plain");
    const next = area.value.slice(0, area.selectionStart) + pasted + area.value.slice(area.selectionEnd);
    if (next.length <= MAX_DETAILS) return;
    event.preventDefault();
    setDetails(keptDetails(next));
  }

  const canSubmit = !busy && reason !== null && !(reason === "other" && details.trim() === "");

  return (
    <section className="card danger-card">
      <div className="card-body">
        <p className="caption destructive">Danger zone</p>
        <h2 className="card-title">Remove Vexamora</h2>
        <p className="card-description">Uninstall the app from this computer. You can tell us why before it goes.</p>
        <Button variant="destructive" onClick={() => openDialog(true)}>Uninstall Vexamora</Button>
      </div>
      <Dialog.Root open={open} onOpenChange={openDialog}>
        <Dialog.Portal>
          <Dialog.Overlay className="dialog-overlay" />
          <Dialog.Content className="dialog uninstall-dialog">
            <Dialog.Title className="dialog-title">Uninstall Vexamora</Dialog.Title>
            <Dialog.Description className="muted small">Optional, and it helps us improve. Pick the closest reason.</Dialog.Description>
            {instruction !== null ? (
              <p className="instruction" role="status">{instruction}</p>
            ) : (
              <>
                <div role="radiogroup" aria-label="Reason" className="reasons">
                  {UNINSTALL_REASONS.map((r) => (
                    <label key={r.id} className="reason">
                      <input type="radio" name="uninstall-reason" value={r.id} checked={reason === r.id} onChange={() => setReason(r.id)} />
                      {r.label}
                    </label>
                  ))}
                </div>
                <textarea
                  aria-label="Details"
                  maxLength={MAX_DETAILS}
                  value={details}
                  placeholder={reason === "other" ? "Tell us a bit more (required)" : "Anything else? (optional)"}
                  onPaste={paste}
                  onChange={(e) => setDetails(e.target.value.length > MAX_DETAILS ? keptDetails(e.target.value) : e.target.value)}
                />
                <footer className="dialog-footer">
                  <Button variant="secondary" disabled={busy} onClick={() => void whileBusy(handOver)}>Skip and uninstall</Button>
                  <Button variant="destructive" disabled={!canSubmit} onClick={() => void submit()}>Uninstall</Button>
                </footer>
              </>
            )}
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </section>
  );
}
