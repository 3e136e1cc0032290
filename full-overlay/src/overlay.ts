// The full overlay's state and actions, apart from the page so they run on fakes too.

export type FullAction = "copy" | "save" | "edit";
export type CancelReason = "cancel_button" | "escape";

export interface FullOverlayDeps {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  track(name: string, props: Record<string, unknown>): void;
  report(error: unknown): void;
  now(): number;
  showMonitorNumber(text: string): void;
  setGlobals(monitorIndex: number, userId: unknown): void;
}

function failureText(failure: unknown): string {
  if (failure !== null && typeof failure === "object" && "message" in failure) {
    return String((failure as { message: unknown }).message);
  }
  return String(failure);
}

export function createFullOverlay(deps: FullOverlayDeps) {
  let monitorIndex = 0;
  let shownAt = 0;
  let actionTaken = false;
  // Enter acts once per press: a held key repeats, and its copies after the first would only fail.
  let enterDown = false;

  const props = (extra: Record<string, unknown>) => ({ surface: "full", monitor_index: monitorIndex, ...extra });

  async function capture(action: FullAction, source: "button" | "keyboard"): Promise<void> {
    const started = deps.now();
    try {
      await deps.invoke("capture_full_screen", { monitorIndex, action });
      actionTaken = true;
      deps.track("desktop_capture_action", props({
        action, source, outcome: "success", duration_ms: Math.round(deps.now() - started), annotation_count: 0,
      }));
    } catch (error) {
      deps.report(error);
      actionTaken = true;
      deps.track("desktop_capture_action", props({
        action,
        source,
        outcome: "failure",
        duration_ms: Math.round(deps.now() - started),
        error_message: failureText(error).slice(0, 200),
        annotation_count: 0,
      }));
      console.error(`Failed to ${action} screenshot:`, error);
    }
  }

  async function cancel(reason: CancelReason): Promise<void> {
    if (!actionTaken) {
      deps.track("desktop_capture_abandoned", props({
        reason,
        had_selection: true,
        time_open_ms: shownAt === 0 ? 0 : Math.round(deps.now() - shownAt),
        annotation_count: 0,
      }));
    }
    await deps.invoke("exit_overlay");
  }

  return {
    init(index: unknown, userId: unknown): void {
      monitorIndex = typeof index === "number" && Number.isInteger(index) && index >= 0 ? index : 0;
      shownAt = deps.now();
      actionTaken = false;
      enterDown = false;
      deps.setGlobals(monitorIndex, userId);
      deps.showMonitorNumber(String(monitorIndex + 1));
      deps.track("desktop_capture_overlay_shown", props({ prepare_ms: 0, is_compare_pending: false }));
    },
    reset(): void {
      monitorIndex = 0;
      shownAt = 0;
      actionTaken = false;
      enterDown = false;
      deps.showMonitorNumber("1");
    },
    capture,
    cancel,
    // Keys by their value alone, whatever modifiers are held. Answers whether the page took it.
    keyDown(key: string, repeat: boolean): boolean {
      if (key === "Enter") {
        if (!repeat && !enterDown) {
          enterDown = true;
          void capture("copy", "keyboard");
        }
        return true;
      }
      if (key === "Escape") {
        void cancel("escape");
        return true;
      }
      return false;
    },
    keyUp(key: string): void {
      if (key === "Enter") enterDown = false;
    },
    // A key released while the window had no focus never reaches the page.
    focusLost(): void {
      enterDown = false;
    },
    get monitorIndex() {
      return monitorIndex;
    },
  };
}
