// The first report shown in a page would otherwise be the first run of the view's code (its
// components, the timeline, chart.js's doughnuts) and pay for compiling all of it on top of the
// drawing. So, once per page and soon after the tab first shows, a small made-up report is drawn out
// of sight and taken down again within the same task: no frame, query or click can meet it.
import * as Tooltip from "@radix-ui/react-tooltip";
import type { ReactNode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { SESSION_TYPES, type DailyReport, type Session } from "../lib/activity";

let warmed = false;

// A day of work periods and plain sessions of every type, with apps and activities, so that every
// branch the list, the bar, the charts and the focus card take for a real day runs once.
export function warmUpReport(date: string, now: Date = new Date()): DailyReport {
  const at = (minutes: number) => new Date(now.getFullYear(), now.getMonth(), now.getDate(), 8, minutes).toISOString();
  const sessions: Session[] = Array.from({ length: 24 }, (_, i) => {
    const start = i * 20;
    const blocks = i % 2 === 0
      ? [0, 1].map((k) => ({ start_time: at(start + k * 10), end_time: at(start + k * 10 + 5), duration_minutes: 5 }))
      : null;
    return {
      id: i + 1,
      type: SESSION_TYPES[i % SESSION_TYPES.length],
      title: `Session ${i + 1}`,
      start_time: at(start),
      end_time: at(start + 15),
      duration_minutes: blocks ? 10 : 15,
      apps: [`App ${i % 5}`, `Tool ${i % 3}`],
      description: "Work",
      key_activities: ["One", "Two"],
      time_blocks: blocks,
    };
  });
  return {
    date,
    status: "pending",
    source: "auto",
    total_minutes: 300,
    productive_minutes: 240,
    focus_score: 70,
    day_summary: "A day.",
    sessions,
    category_breakdown: SESSION_TYPES.map((t, i) => ({ category: t, minutes: 10 + i, color: "#3b82f6" })),
    insights: { peak_productivity_start: at(0), peak_productivity_end: at(60), longest_session_minutes: 15, focus_interruptions: 3 },
  };
}

// Schedules the one warm-up of the page (later calls do nothing); the returned function cancels it
// while it has not run, as when the tab is left at once.
export function warmOnce(render: () => ReactNode): () => void {
  if (warmed) return () => {};
  const run = () => {
    if (warmed) return;
    warmed = true;
    const host = document.createElement("div");
    host.setAttribute("aria-hidden", "true");
    host.inert = true;
    host.style.cssText = "position:fixed;left:-20000px;top:0;width:1100px;height:900px;overflow:hidden;visibility:hidden;pointer-events:none;contain:strict";
    document.body.append(host);
    const root = createRoot(host);
    try {
      // A synchronous render also runs the effects (the charts are made there) before it returns.
      flushSync(() => root.render(<Tooltip.Provider>{render()}</Tooltip.Provider>));
    } catch (failure) {
      console.error("Report view warm-up failed:", failure);
    } finally {
      root.unmount();
      host.remove();
    }
  };
  if (typeof window.requestIdleCallback === "function") {
    const id = window.requestIdleCallback(run, { timeout: 300 });
    return () => window.cancelIdleCallback(id);
  }
  const id = window.setTimeout(run, 50);
  return () => window.clearTimeout(id);
}
