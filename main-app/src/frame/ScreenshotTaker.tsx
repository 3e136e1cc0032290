import * as Dropdown from "@radix-ui/react-dropdown-menu";
import { Camera, Crop, Maximize } from "lucide-react";
import { useState } from "react";
import { toast } from "sonner";
import { afterNextPaint, captureException, failureText, invoke } from "@vexamora/page-kit";
import { Button } from "../ui";

const ITEMS = [
  { label: "Full Page", hotkey: "Alt + A", type: "full", Icon: Maximize },
  { label: "Area Selection", hotkey: "Alt + Q", type: "area", Icon: Crop },
] as const;

export function ScreenshotTaker() {
  const [busy, setBusy] = useState(false);

  async function handleScreenshot(type: "full" | "area") {
    setBusy(true);
    try {
      // The capture starts at once: the closing menu would be in the picture unless its frame is painted first.
      await afterNextPaint();
      // On success the overlays take over; nothing is shown here.
      await invoke("take_screenshot", { screenshotType: type, triggerSource: "app_ui" });
    } catch (failure) {
      captureException(failure);
      console.error("Failed to take screenshot:", failure);
      toast.error("Screenshot Failed", { description: failureText(failure), duration: 5000 });
    } finally {
      setBusy(false);
    }
  }

  return (
    <Dropdown.Root>
      <Dropdown.Trigger asChild>
        <Button className="wide tall" disabled={busy}>
          <Camera size={18} aria-hidden="true" />
          {busy ? "Taking Screenshot..." : "Take Screenshot"}
        </Button>
      </Dropdown.Trigger>
      <Dropdown.Portal>
        <Dropdown.Content className="menu" align="start" sideOffset={4}>
          {ITEMS.map(({ label, hotkey, type, Icon }) => (
            <Dropdown.Item key={type} className="menu-item" onSelect={() => void handleScreenshot(type)}>
              <Icon size={16} aria-hidden="true" />
              <span className="menu-item-text">
                <strong>{label}</strong>
                <span className="muted small">{hotkey}</span>
              </span>
            </Dropdown.Item>
          ))}
        </Dropdown.Content>
      </Dropdown.Portal>
    </Dropdown.Root>
  );
}
