// Activity logging from the main window: the header button, the tray item and the automatic start.
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { captureException, failureText, invoke, invokeQuietly, listen } from "@vexamora/page-kit";
import { usage } from "../lib/analytics";
import type { User } from "../lib/api";

export function useLogging(user: User | null) {
  const [logging, setLogging] = useState(false);
  const attempted = useRef(false);
  const state = useRef(logging);
  state.current = logging;

  const startLogging = useCallback(async () => {
    try {
      await invoke("start_activity_tracking");
      setLogging(true);
      usage("desktop_activity_logging_started");
      console.log("Tracking started");
    } catch (failure) {
      captureException(failure);
      console.error("Failed to start tracking:", failure);
      toast.error("Failed to start tracking", { description: failureText(failure) });
    }
  }, []);

  const stopLogging = useCallback(async () => {
    try {
      await invoke("stop_activity_tracking");
      setLogging(false);
      usage("desktop_activity_logging_stopped");
      console.log("Tracking stopped");
    } catch (failure) {
      captureException(failure);
      console.error("Failed to stop tracking:", failure);
      toast.error("Failed to stop tracking", { description: failureText(failure) });
    }
  }, []);

  const toggle = useCallback(() => (state.current ? stopLogging() : startLogging()), [startLogging, stopLogging]);

  // The state check when the frame is shown, and the tray item's clicks.
  useEffect(() => {
    invoke<boolean>("get_tracking_status").then(
      (running) => setLogging(running === true),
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
  }, [toggle]);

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

  return { logging, toggle };
}
