// The read-only timeline and the focus card as markup: pieces, hour cells, session rows, figures.
import { afterAll, describe, expect, it } from "vitest";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { SESSION_TYPES, type Session } from "../../../main-app/src/lib/activity";
import { ActivityTimeline } from "../../../main-app/src/reports/ActivityTimeline";
import { FocusMetrics } from "../../../main-app/src/reports/FocusMetrics";
import { timelinePieces, visibleRange } from "../../../main-app/src/reports/timeline";
import { calculateAppUsage, littleData } from "../../../main-app/src/reports/usage";
import { warmUpReport } from "../../../main-app/src/reports/warm-up";

const savedZone = process.env.TZ;
process.env.TZ = "America/New_York";
afterAll(() => {
  process.env.TZ = savedZone;
});

const at = (h: number, m = 0) => new Date(2026, 2, 10, h, m).toISOString();
const base = { title: "Work", apps: [] as string[] };
const SESSIONS: Session[] = [
  {
    ...base, id: 1, type: "development", title: "Release", start_time: at(9), end_time: at(14, 30), duration_minutes: 90,
    time_blocks: [
      { start_time: at(9), end_time: at(9, 30), duration_minutes: 30 },
      { start_time: at(13, 30), end_time: at(14, 30), duration_minutes: 60 },
    ],
  },
  { ...base, id: 2, type: "meetings", title: "Stand-up", start_time: at(10), end_time: at(10, 3), duration_minutes: 3 },
  {
    ...base, id: 3, type: "gardening", title: "Plants", start_time: at(11), end_time: at(12), duration_minutes: 60,
    description: "Watered them", apps: ["Hose", "Can"], key_activities: ["Roses", "Roses"],
  },
];

const render = (sessions: Session[]) => renderToStaticMarkup(createElement(ActivityTimeline, { sessions }));
const all = (html: string, re: RegExp) => [...html.matchAll(re)];

describe("the read-only timeline", () => {
  const html = render(SESSIONS);

  it("draws a piece per block of a scattered session and per other session, narrow ones without icon", () => {
    const pieces = all(html, /<button[^>]*class="timeline-piece"[^>]*style="([^"]*)"[^>]*>(.*?)<\/button>/g);
    expect(pieces.map((p) => [/left:([\d.]+)%/.exec(p[1])![1], /width:([\d.]+)%/.exec(p[1])![1], p[2].includes("<svg")])).toEqual([
      [String((60 / 660) * 100), String((30 / 660) * 100), false],
      [String((120 / 660) * 100), "0.5", false],
      [String((180 / 660) * 100), String((60 / 660) * 100), true],
      [String((330 / 660) * 100), String((60 / 660) * 100), true],
    ]);
    expect(pieces[1][1]).toContain("min-width:8px");
    expect(pieces[2][1]).toContain("background-color:#888");
  });

  it("labels every second hour across the bar", () => {
    const cells = all(html, /<span>([^<]*)<\/span>/g).map((m) => m[1]).slice(0, 12);
    expect(cells).toEqual(["8a", "", "10a", "", "12p", "", "2p", "", "4p", "", "6p", ""]);
  });

  it("lists the sessions with their type, times, periods, apps and activities", () => {
    const rows = all(html, /<li class="session-row">(.*?)<\/li>(?=<li class="session-row">|<\/ol>)/g).map((m) => m[1]);
    expect(rows).toHaveLength(3);
    expect(rows[0]).toContain(">Development</span>");
    expect(rows[0]).toContain("1.5 hrs total");
    expect(rows[0]).toContain("9:00 AM - 9:30 AM (30 mins)");
    expect(rows[0]).toContain("1:30 PM - 2:30 PM (1 hr)");
    expect(rows[1]).toContain(">Meeting</span>");
    expect(rows[1]).toContain('<span class="mono">10:00 AM - 10:03 AM</span> • 3 mins');
    expect(rows[2]).toContain('style="color:#888;border-color:#888">gardening</span>');
    expect(rows[2]).toContain("background-color:color-mix(in srgb, #888 12.55%, transparent)");
    expect(all(rows[2], /class="app-badge">([^<]*)</g).map((m) => m[1])).toEqual(["Hose", "Can"]);
    expect(all(rows[2], /<li>([^<]*)<\/li>/g).map((m) => m[1])).toEqual(["Roses", "Roses"]);
    expect(rows[2]).toContain("Watered them");
    expect(all(html, /class="session-joint"/g)).toHaveLength(2);
  });

  it("an empty list gives the default hours, no pieces and no rows", () => {
    const empty = render([]);
    expect(empty).not.toContain("timeline-piece");
    expect(empty).not.toContain("session-row");
    expect(all(empty, /<span>([^<]*)<\/span>/g)).toHaveLength(12);
  });
});

describe("the focus card", () => {
  const insights = { peak_productivity_start: at(9), peak_productivity_end: at(11, 30), longest_session_minutes: 87, focus_interruptions: 2 };
  const card = (more: Partial<typeof insights>, sessions: Session[]) =>
    renderToStaticMarkup(createElement(FocusMetrics, { insights: { ...insights, ...more }, focusScore: 64, sessions }));

  it("shows the report's figures and the shown sessions' badge and tools", () => {
    const html = card({}, SESSIONS);
    expect(html).toContain("64<span class=\"muted small\">/100</span>");
    expect(html).toContain('style="width:64%"');
    expect(html).toContain("9:00 AM - 11:30 AM");
    expect(html).toContain(">1.5 hrs</div>");
    expect(html).toContain(">Release</span>");
    expect(all(html, /<li class="list-line"><span class="grow">([^<]*)<\/span><span class="mono small">([^<]*)</g).map((m) => [m[1], m[2]])).toEqual([
      ["Hose", "30 mins"], ["Can", "30 mins"],
    ]);
    expect(html).not.toContain("context switches detected");
  });

  it.each([
    ["no sessions", [], 2, "No session data available", false],
    ["sessions without apps", [SESSIONS[0]], 3, "No app usage data", true],
  ])("with %s", (_name, sessions, interruptions, line, warned) => {
    const html = card({ focus_interruptions: interruptions }, sessions as Session[]);
    expect(html).toContain(line);
    expect(html.includes(`${interruptions} context switches detected`)).toBe(warned);
  });
});

describe("the report drawn out of sight when the tab first shows", () => {
  it("takes the paths a real day takes: charts, focus card, every type, work periods and plain sessions", () => {
    const report = warmUpReport("2026-03-10", new Date(2026, 2, 10, 12));
    // Little data would hide the charts and the focus card, leaving chart.js's code cold.
    expect(littleData(report.sessions).little).toBe(false);
    expect(calculateAppUsage(report.sessions).length).toBeGreaterThan(1);
    expect(new Set(report.sessions.map((s) => s.type))).toEqual(new Set(SESSION_TYPES));
    expect(report.sessions.some((s) => (s.time_blocks?.length ?? 0) >= 2)).toBe(true);
    expect(report.sessions.some((s) => !s.time_blocks)).toBe(true);
    const html = renderToStaticMarkup(createElement(ActivityTimeline, { sessions: report.sessions }));
    expect(html.match(/class="timeline-piece"/g)?.length).toBe(timelinePieces(report.sessions, visibleRange(report.sessions)).length);
  });
});
