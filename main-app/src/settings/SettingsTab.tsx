import * as Switch from "@radix-ui/react-switch";
import { toast } from "sonner";
import { captureException } from "@vexamora/page-kit";
import type { UserSettings } from "../lib/api";
import { Card } from "../ui";
import { useUserContext } from "../user/UserContext";
import { UninstallSection } from "./UninstallSection";
import { UpdateChecker, type FoundUpdate } from "./updates";

const DEFAULT_SETTINGS: UserSettings = { theme: "light", notifications: true };

export function SettingsTab({ appVersion, onUpdateAvailable }: { appVersion: string; onUpdateAvailable: (u: FoundUpdate) => void }) {
  const { user, updateUser } = useUserContext();
  const on = user?.settings?.start_logging_on_startup === true;

  async function setStartLogging(next: boolean) {
    try {
      await updateUser((latest) => ({ settings: { ...(latest?.settings ?? DEFAULT_SETTINGS), start_logging_on_startup: next } }));
    } catch (failure) {
      captureException(failure);
      console.error("Failed to update start_logging_on_startup:", failure);
      toast.error("Failed to update setting");
    }
  }

  return (
    <div className="settings">
      <div>
        <h2 className="page-title">Settings</h2>
        <p className="muted">Configure your productivity preferences</p>
      </div>
      <UpdateChecker appVersionFromParent={appVersion} onUpdateAvailable={onUpdateAvailable} />
      <Card title="Assistant" description="Activity logging and the text assistant">
        <div className="setting-row">
          <div className="grow">
            <p className="setting-name" id="start-logging-label">Start logging on startup</p>
            <p className="muted small">Automatically begin logging when app opens</p>
          </div>
          <Switch.Root className="switch" aria-labelledby="start-logging-label" checked={on} onCheckedChange={(v) => void setStartLogging(v)}>
            <Switch.Thumb className="switch-thumb" />
          </Switch.Root>
        </div>
        <div className="setting-row">
          <div className="grow">
            <p className="setting-name">Text Assistant</p>
            <p className="muted small">Select text in any app, then translate, rewrite, or fix grammar with AI.</p>
            <p className="muted small">
              Press <kbd>Alt + S</kbd> after selecting text to open it.
            </p>
          </div>
        </div>
      </Card>
      <UninstallSection />
    </div>
  );
}
