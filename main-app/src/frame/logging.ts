// Activity logging from the main window: the header button, the tray item and the automatic start.
import { useCallback, useEffect, useReducer, useRef } from "react";
import { toast } from "sonner";
import { captureException, failureText, invoke, invokeQuietly, listen } from "@vexamora/page-kit";
import { usage } from "../lib/analytics";
import type { User } from "../lib/api";

// `running` is what the native side last confirmed; `epoch` counts the transitions begun, so a
// status reply asked for before the latest one can be told apart and dropped.
export type LoggingState =
  | { phase: "settled"; running: boolean; epoch: number }
  | { phase: "starting" | "stopping"; running: boolean; epoch: number };

export type LoggingAction =
  | { type: "status"; running: boolean; askedAt: number }
  | { type: "begin"; to: "start" | "stop" }
  | { type: "done"; ok: boolean };

export const INITIAL_LOGGING: LoggingState = { phase: "settled", running: false, epoch: 0 };

export function loggingReducer(state: LoggingState, action: LoggingAction): LoggingState {
  switch (action.type) {
    case "status":
      // Only a reply asked for since the last transition, with none in flight, tells the truth.
      if (state.phase !== "settled" || action.askedAt !== state.epoch || state.running === action.running) return state;
      return { ...state, running: action.running };
    case "begin":
      if (state.phase !== "settled") return state;
      if (state.running === (action.to === "start")) return state;
      return { phase: action.to === "start" ? "starting" : "stopping", running: state.running, epoch: state.epoch + 1 };
    case "done":
      if (state.phase === "settled") return state;
      return { phase: "settled", running: action.ok ? state.phase === "starting" : state.running, epoch: state.epoch };
  }
}

// The reducer's state is also kept in a ref, updated at once, so that two clicks in one frame
// (or a click and a tray event) see the first one's transition before React renders it.
function useLoggingStore() {
  const ref = useRef<LoggingState>(INITIAL_LOGGING);
  const [, rendered] = useReducer((n: number) => n + 1, 0);
  const dispatch = useCallback((action: LoggingAction): boolean => {
    const next = loggingReducer(ref.current, action);
    if (next === ref.current) return false;
    ref.current = next;
    rendered();
    return true;
  }, []);
  const current = useCallback(() => ref.current, []);
  return { state: ref.current, current, dispatch };
}

export function useLogging(user: User | null) {
  const { state, current, dispatch } = useLoggingStore();
  const attempted = useRef(false);

  const startLogging = useCallback(async () => {
    if (!dispatch({ type: "begin", to: "start" })) return;
    try {
      await invoke("start_activity_tracking");
      dispatch({ type: "done", ok: true });
      usage("desktop_activity_logging_started");
      console.log("Tracking started");
    } catch (failure) {
      dispatch({ type: "done", ok: false });
      captureException(failure);
      console.error("Failed to start tracking:", failure);
      toast.error("Failed to start tracking", { description: failureText(failure) });
    }
  }, [dispatch]);

  const stopLogging = useCallback(async () => {
    if (!dispatch({ type: "begin", to: "stop" })) return;
    try {
      await invoke("stop_activity_tracking");
      dispatch({ type: "done", ok: true });
      usage("desktop_activity_logging_stopped");
      console.log("Tracking stopped");
    } catch (failure) {
      dispatch({ type: "done", ok: false });
      captureException(failure);
      console.error("Failed to stop tracking:", failure);
      toast.error("Failed to stop tracking", { description: failureText(failure) });
    }
  }, [dispatch]);

  // Judged on the state at the moment of the click or event; ignored while a transition runs.
  const toggle = useCallback(() => (current().running ? stopLogging() : startLogging()), [current, startLogging, stopLogging]);

  // The state check when the frame is shown, and the tray item's clicks.
  useEffect(() => {
    const askedAt = current().epoch;
    invoke<boolean>("get_tracking_status").then(
      (running) => void dispatch({ type: "status", running: running === true, askedAt }),
      (failure) => console.warn("Failed to sync tracking status:", failure),
    );
    let stop: (() => void) | null = null;
    let gone = false;
    listen("tray-toggle-logging", () => void toggle()).then(
      (unlisten) => (gone ? unlisten() : (stop = unlisten)),
      () => {},
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [toggle, current, dispatch]);

  const logging = state.running;

  useEffect(() => {
    invokeQuietly("update_tray_logging_status", { isLogging: logging });
  }, [logging]);

  useEffect(() => {
    if (!user || attempted.current || logging || user.settings?.start_logging_on_startup !== true) return;
    let cancelled = false;
    invoke<boolean>("get_user_manually_stopped_logging").then(
      (stopped) => {
        if (stopped === true || cancelled || attempted.current) return;
        attempted.current = true;
        console.log("🚀 Auto-starting activity logging (start_logging_on_startup=true)");
        void startLogging();
      },
      (failure) => {
        if (cancelled || attempted.current) return;
        console.warn("Failed to check user_manually_stopped:", failure);
        attempted.current = true;
        void startLogging();
      },
    );
    return () => {
      cancelled = true;
    };
  }, [user, logging, startLogging]);

  return { logging, busy: state.phase !== "settled", toggle };
}
