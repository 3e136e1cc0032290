// Finding, downloading and installing updates: the silent start-up check with its header badge,
// and the "About" card of the settings tab.
import * as Popover from "@radix-ui/react-popover";
import { CheckCircle2, Download, RefreshCw, RotateCcw } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import {
  addBreadcrumb,
  appVersion,
  captureException,
  checkForUpdate,
  downloadAndInstall,
  invoke,
  relaunch,
  setReportingContext,
  setReportingTag,
  type DownloadEvent,
  type UpdateInfo,
} from "@vexamora/page-kit";
import { logout } from "../lib/auth";
import { parseReleaseNotes, updateToastDescription } from "../lib/release-notes";
import { Button, Card, Spinner } from "../ui";

export interface FoundUpdate {
  version: string;
  notes: string;
}

export const STARTUP_CHECK_DELAY_MS = 2500;

export function useStartupUpdateCheck(onFound: (update: FoundUpdate) => void, openSettings: () => void) {
  const callbacks = useRef({ onFound, openSettings });
  callbacks.current = { onFound, openSettings };
  useEffect(() => {
    let gone = false;
    const timer = setTimeout(async () => {
      try {
        const update = await checkForUpdate();
        if (!update || gone) return;
        const found = { version: update.version, notes: update.notes ?? "" };
        callbacks.current.onFound(found);
        toast.info("Update available", {
          description: updateToastDescription(found.version, found.notes),
          action: { label: "Settings", onClick: () => callbacks.current.openSettings() },
        });
      } catch {
        // the start-up check is silent
      }
    }, STARTUP_CHECK_DELAY_MS);
    return () => {
      gone = true;
      clearTimeout(timer);
    };
  }, []);
}

export function UpdateBadge({ update, onInstall }: { update: FoundUpdate; onInstall: () => void }) {
  const items = parseReleaseNotes(update.notes);
  return (
    <Popover.Root>
      <Popover.Trigger asChild>
        <button type="button" className="update-pill">
          <span className="pulse-dot" aria-hidden="true" />v{update.version} available
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content className="popover update-popover" align="start" sideOffset={6}>
          <p className="caption">Update available</p>
          <p>Version {update.version}</p>
          {items.length > 0 ? (
            <ul className="note-list">
              {items.map((item, i) => (
                <li key={i}>
                  <span className="note-dot" aria-hidden="true" />
                  <span>
                    {item.title && <span className="note-title">{item.title} </span>}
                    <span className="muted">{item.detail}</span>
                  </span>
                </li>
              ))}
            </ul>
          ) : (
            <p className="muted">A new version of Vexamora is ready to install.</p>
          )}
          <Popover.Close asChild>
            <Button className="wide" onClick={onInstall}>Install from Settings</Button>
          </Popover.Close>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

type Phase = "idle" | "checking" | "update-available" | "downloading" | "ready-to-install" | "error";

const DECODE_ERRORS = ["error decoding response body", "eof while parsing", "unexpected end of json"];

const crumb = (message: string, data?: Record<string, unknown>, level: "info" | "warning" | "error" = "info") =>
  addBreadcrumb({ category: "updater", message, level, data });

const messageOf = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure ?? ""));

export function UpdateChecker({ appVersionFromParent, onUpdateAvailable }: {
  appVersionFromParent: string;
  onUpdateAvailable: (update: FoundUpdate) => void;
}) {
  const [ownVersion, setOwnVersion] = useState("");
  const [phase, setPhase] = useState<Phase>("idle");
  const [kept, setKept] = useState<UpdateInfo | null>(null);
  const [message, setMessage] = useState("");
  const [percent, setPercent] = useState(0);
  const [total, setTotal] = useState(0);
  const version = ownVersion || appVersionFromParent;

  useEffect(() => {
    appVersion().then(
      (v) => {
        setOwnVersion(v);
        setReportingTag("app_version", v);
      },
      () => {},
    );
  }, []);

  async function check() {
    setPhase("checking");
    setMessage("");
    setKept(null);
    crumb("Checking for updates");
    try {
      const update = await checkForUpdate();
      if (!update) {
        crumb("App is up to date");
        setPhase("idle");
        return;
      }
      crumb(`Update available: v${update.version}`, { currentVersion: version, targetVersion: update.version });
      setKept(update);
      setPhase("update-available");
      onUpdateAvailable({ version: update.version, notes: update.notes ?? "" });
    } catch (failure) {
      setReportingContext("updater", { currentVersion: version, state: "check-failed" });
      captureException(failure);
      console.error("Update check failed:", failure);
      setMessage(failure instanceof Error ? failure.message : "Failed to check for updates");
      setPhase("error");
    }
  }

  async function install() {
    if (!kept) return;
    const target = kept.version;
    setPhase("downloading");
    setPercent(0);
    setTotal(0);
    crumb(`Starting download: v${target}`, { currentVersion: version, targetVersion: target });
    let received = 0;
    let length = 0;
    const reached = new Set<number>();
    const follow = (event: DownloadEvent) => {
      if (event.event === "Started") {
        length = event.data.contentLength ?? 0;
        setTotal(length);
        if (length) crumb(`Download started (${(length / 1024 / 1024).toFixed(1)} MB)`);
      } else if (event.event === "Progress") {
        received += event.data.chunkLength;
        if (!length) return;
        const p = Math.min(100, Math.round((received / length) * 100));
        setPercent(p);
        for (const mark of [25, 50, 75, 100]) {
          if (p >= mark && !reached.has(mark)) {
            reached.add(mark);
            crumb(`Download progress: ${mark}%`);
          }
        }
      } else {
        setPercent(100);
        crumb("Download finished");
      }
    };
    try {
      try {
        await downloadAndInstall(follow);
      } catch (failure) {
        const text = messageOf(failure).toLowerCase();
        if (!DECODE_ERRORS.some((d) => text.includes(d))) throw failure;
        // The update may have been staged all the same; the second check tells.
        crumb("Download and install threw a decode error; verifying the install", { error: messageOf(failure) }, "warning");
      }
      const again = await checkForUpdate();
      if (again && again.version === target) {
        crumb(`Post-install verification failed: v${target} still listed as available`, undefined, "error");
        throw new Error(`Update to v${target} failed to apply. Please try again or download manually.`);
      }
      crumb(`Update v${target} verified and ready to install`);
      setPhase("ready-to-install");
    } catch (failure) {
      setReportingContext("updater", {
        currentVersion: version,
        targetVersion: target,
        state: "install-failed",
        downloadedBytes: received,
        contentLength: length,
      });
      captureException(failure);
      console.error("Download/install failed:", failure);
      const text = messageOf(failure);
      setMessage(text);
      setPhase("error");
      toast.error("Update failed", { description: text });
    }
  }

  async function restart() {
    crumb("Logging out and relaunching app for update");
    try {
      await logout();
      await invoke("clear_user_id").catch(() => {});
      await relaunch();
    } catch (failure) {
      setReportingContext("updater", { currentVersion: version, state: "relaunch-failed" });
      captureException(failure);
      console.error("Relaunch failed:", failure);
      toast.error("Failed to restart. Please restart the app manually.");
    }
  }

  const checking = phase === "checking";
  return (
    <Card title="About" description="Vexamora version and update status">
      {version ? (
        <div className="version-box">
          <CheckCircle2 size={20} aria-hidden="true" className="ok-icon" />
          <div className="grow">
            <p>You're on the latest version</p>
            <p className="muted small">Vexamora v{version}</p>
          </div>
          {(phase === "idle" || checking) && (
            <Button variant="outline" onClick={() => void check()} disabled={checking}>
              {checking ? <Spinner /> : <RefreshCw size={16} aria-hidden="true" />}
              Check for updates
            </Button>
          )}
        </div>
      ) : checking ? (
        <p className="muted busy-line"><Spinner /> Checking for updates...</p>
      ) : (
        <div className="bordered-box">Vexamora — Daily activity, simplified</div>
      )}
      {phase === "update-available" && kept && (
        <div className="bordered-box update-section">
          <p>Update available: v{kept.version}</p>
          {kept.notes && <p className="muted notes">{kept.notes}</p>}
          <Button onClick={() => void install()}>
            <Download size={16} aria-hidden="true" /> Download and install
          </Button>
        </div>
      )}
      {phase === "downloading" && (
        <div className="bordered-box update-section">
          <p>Downloading update...{total > 0 ? ` ${percent}%` : ""}</p>
          {total > 0 ? (
            <div className="progress" role="progressbar" aria-valuenow={percent} aria-valuemin={0} aria-valuemax={100}>
              <div className="progress-fill" style={{ width: `${percent}%` }} />
            </div>
          ) : (
            <div className="progress" aria-label="Download in progress">
              <div className="progress-fill progress-pulse" />
            </div>
          )}
        </div>
      )}
      {phase === "ready-to-install" && (
        <div className="bordered-box update-section">
          <p>Update ready. Restart to install.</p>
          <Button onClick={() => void restart()}>
            <RotateCcw size={16} aria-hidden="true" /> Restart now
          </Button>
        </div>
      )}
      {phase === "error" && (
        <div className="bordered-box update-section">
          <p className="destructive">{message || "Something went wrong."}</p>
          <Button variant="outline" className="small" onClick={() => { setPhase("idle"); setMessage(""); void check(); }}>
            <RefreshCw size={14} aria-hidden="true" /> Try again
          </Button>
        </div>
      )}
    </Card>
  );
}
