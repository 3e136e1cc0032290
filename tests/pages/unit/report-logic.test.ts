// The report view's logic: the timeline's hours and pieces, session edits (over New York's change to
// summer time), the time picker's reading, the usage figures and the report dates.
import { afterAll, afterEach, describe, expect, it } from "vitest";
import type { Session } from "../../../main-app/src/lib/activity";
import { hourCells, timelinePieces, typeStyle, visibleRange } from "../../../main-app/src/reports/timeline";
import {
  addWorkPeriod, changeBlockTime, changeSession, newSession, pickerText, pickerTimeToIso, pickerValue, readPickerValue,
  removeBlock, withActivity, withApp,
} from "../../../main-app/src/reports/session-edits";
import {
  calculateAppUsage, calculateTopApps, hoursText, littleData, longestSessionBadge, oneDecimal, percentOf,
} from "../../../main-app/src/reports/usage";
import { dateOfDay, longDate, manualDayDisabled, shortDate, withDate } from "../../../main-app/src/reports/dates";

// Set before the tables below are made: their local times are New York's.
const savedZone = process.env.TZ;
process.env.TZ = "America/New_York";
afterEach(() => {
  process.env.TZ = "America/New_York";
});
afterAll(() => {
  process.env.TZ = savedZone;
});

// A local wall-clock time as the service's UTC timestamp.
const local = (day: string, h: number, m = 0, s = 0) => {
  const [y, mo, d] = day.split("-").map(Number);
  return new Date(y, mo - 1, d, h, m, s).toISOString();
};
const wall = (iso: string) => {
  const at = new Date(iso);
  return `${dateOfDay(at)} ${String(at.getHours()).padStart(2, "0")}:${String(at.getMinutes()).padStart(2, "0")}`;
};

let nextId = 1;
function session(start: string, end: string, more: Partial<Session> = {}): Session {
  return {
    id: nextId++, type: "development", title: "Work", start_time: start, end_time: end,
    duration_minutes: (new Date(end).getTime() - new Date(start).getTime()) / 60000, apps: [], ...more,
  };
}
const D = "2026-03-10";

describe("the timeline bar", () => {
  it.each([
    ["nothing", [], 8, 19, ["8a", "", "10a", "", "12p", "", "2p", "", "4p", "", "6p", ""]],
    ["09:00 to 17:00", [session(local(D, 9), local(D, 17))], 8, 19, ["8a", "", "10a", "", "12p", "", "2p", "", "4p", "", "6p", ""]],
    ["06:30 and an end at 23:20", [session(local(D, 6, 30), local(D, 8)), session(local(D, 22), local(D, 23, 20))], 6, 25,
      ["6a", "", "8a", "", "10a", "", "12p", "", "2p", "", "4p", "", "6p", "", "8p", "", "10p", "", "12a"]],
    ["a start at midnight", [session(local(D, 0), local(D, 9))], 8, 19, ["8a", "", "10a", "", "12p", "", "2p", "", "4p", "", "6p", ""]],
    ["an unreadable start", [session("soon", local(D, 9))], 8, 19, ["8a", "", "10a", "", "12p", "", "2p", "", "4p", "", "6p", ""]],
    ["a block at 05:10, in a session that says 09:00", [
      session(local(D, 9), local(D, 10), { time_blocks: [{ start_time: local(D, 5, 10), end_time: local(D, 6), duration_minutes: 50 }] }),
    ], 5, 19, ["5a", "", "7a", "", "9a", "", "11a", "", "1p", "", "3p", "", "5p", "", "7p"]],
  ])("the range with %s", (_name, sessions, from, to, cells) => {
    const range = visibleRange(sessions as Session[]);
    expect([range.start, range.end, range.span]).toEqual([from * 60, to * 60, (to - from) * 60]);
    expect(hourCells(range)).toEqual(cells);
  });

  it("places pieces by their start, per block for scattered sessions, sorted by left edge", () => {
    const scattered = session(local(D, 9), local(D, 15), {
      duration_minutes: 90,
      time_blocks: [
        { start_time: local(D, 14), end_time: local(D, 15), duration_minutes: 60 },
        { start_time: local(D, 9), end_time: local(D, 9, 30), duration_minutes: 30 },
      ],
    });
    const single = session(local(D, 10), local(D, 11), {
      time_blocks: [{ start_time: local(D, 16), end_time: local(D, 16, 30), duration_minutes: 30 }],
    });
    const short = session(local(D, 12), local(D, 12, 3));
    const midnight = session(local(D, 0), local(D, 0, 30));
    const range = visibleRange([scattered, single, short, midnight]);
    const pieces = timelinePieces([scattered, single, short, midnight], range);
    const at = (min: number) => ((min - 480) / 660) * 100;
    expect(pieces.map((p) => [p.session.id, p.block?.start_time ?? null, p.left, p.width, p.narrow])).toEqual([
      [midnight.id, null, 0, (30 / 660) * 100, true],
      [scattered.id, local(D, 9), at(540), (30 / 660) * 100, true],
      [single.id, null, at(600), (60 / 660) * 100, false],
      [short.id, null, at(720), 0.5, true],
      [scattered.id, local(D, 14), at(840), (60 / 660) * 100, false],
    ]);
  });

  it.each([
    ["development", "Development", "#a855f7", "var(--development)"],
    ["design", "Design", "var(--design)", "var(--design)"],
    ["meetings", "Meeting", "#3b82f6", "var(--meetings)"],
    ["distraction", "Non-work", "#ef4444", "var(--distraction)"],
    ["gardening", "gardening", "#888", "#888"],
    ["constructor", "constructor", "#888", "#888"],
  ])("the type %s reads %j", (type, label, color, palette) => {
    expect(typeStyle(type)).toEqual({ label, color, palette });
  });
});

describe("session edits", () => {
  it.each([
    ["end moved later", local(D, 9), local(D, 10), { end_time: "11:30 AM" }, local(D, 9), local(D, 11, 30), 150],
    ["end before start", local(D, 9), local(D, 10), { end_time: "8:00 AM" }, local(D, 9), local(D, 8), 0],
    ["server seconds kept in the start", local(D, 9, 3, 27), local(D, 9, 30), { end_time: "10:00 AM" }, local(D, 9, 3, 27), local(D, 10), 56.55],
    ["across the change to summer time", local("2026-03-08", 1), local("2026-03-08", 1, 30), { end_time: "4:00 AM" },
      local("2026-03-08", 1), local("2026-03-08", 4), 120],
    ["a late start on the old start's local day", local("2026-03-07", 23, 30), local("2026-03-07", 23, 50), { start_time: "11:00 PM" },
      local("2026-03-07", 23), local("2026-03-07", 23, 50), 50],
    ["12:30 AM is just after midnight", local(D, 9), local(D, 10), { start_time: "12:30 AM" }, local(D, 0, 30), local(D, 10), 570],
    ["12:30 PM is just after noon", local(D, 9), local(D, 10), { end_time: "12:30 PM" }, local(D, 9), local(D, 12, 30), 210],
  ])("%s", (_name, start, end, change, newStart, newEnd, minutes) => {
    const before = session(start, end);
    const after = changeSession(before, change);
    expect([after.start_time, after.end_time]).toEqual([newStart, newEnd]);
    expect(after.duration_minutes).toBeCloseTo(minutes, 9);
    expect(before.start_time).toBe(start);
  });

  it("text fields are taken as typed, and a single block stays as it was", () => {
    const block = { start_time: local(D, 9), end_time: local(D, 10), duration_minutes: 60 };
    const s = session(local(D, 9), local(D, 10), { time_blocks: [block] });
    const after = changeSession(changeSession(s, { title: "  Deep work " }), { end_time: "10:30 AM" });
    expect(after.title).toBe("  Deep work ");
    expect(after.time_blocks).toEqual([block]);
    expect(after.duration_minutes).toBe(90);
  });

  it("an unreadable old time stays", () => {
    expect(pickerTimeToIso("whenever", "9:00 AM")).toBe("whenever");
    expect(pickerTimeToIso(local(D, 9), "2026-03-10T15:00:00.000Z")).toBe("2026-03-10T15:00:00.000Z");
  });

  it("work periods: adding splits, changing recomputes, removing down to one ends the split", () => {
    const s = session(local(D, 9), local(D, 10));
    const split = addWorkPeriod(s);
    expect(split.time_blocks).toEqual([
      { start_time: local(D, 9), end_time: local(D, 10), duration_minutes: 60 },
      { start_time: local(D, 10, 15), end_time: local(D, 10, 45), duration_minutes: 30 },
    ]);
    expect([wall(split.start_time), wall(split.end_time), split.duration_minutes]).toEqual(["2026-03-10 09:00", "2026-03-10 10:45", 90]);

    const third = addWorkPeriod(split);
    expect([wall(third.end_time), third.duration_minutes, third.time_blocks!.length]).toEqual(["2026-03-10 11:30", 120, 3]);

    const moved = changeBlockTime(split, 0, "start", "8:00 AM");
    expect(moved.time_blocks![0]).toEqual({ start_time: local(D, 8), end_time: local(D, 10), duration_minutes: 120 });
    expect([wall(moved.start_time), moved.duration_minutes]).toEqual(["2026-03-10 08:00", 150]);
    const later = changeBlockTime(split, 0, "end", "11:15 AM");
    expect([wall(later.end_time), later.duration_minutes]).toEqual(["2026-03-10 11:15", 165]);

    const alone = removeBlock(split, 0);
    expect(alone).toMatchObject({ start_time: local(D, 10, 15), end_time: local(D, 10, 45), duration_minutes: 30, time_blocks: null });
    const two = removeBlock(third, 1);
    expect([wall(two.start_time), wall(two.end_time), two.duration_minutes, two.time_blocks!.length]).toEqual([
      "2026-03-10 09:00", "2026-03-10 11:30", 90, 2,
    ]);
  });

  it("a new session takes the next id and 09:00 to 10:00 on the first session's day, or today", () => {
    const list = [3, 7, 5].map((id) => session(local("2026-03-08", 14), local("2026-03-08", 15), { id }));
    const added = newSession(list, new Date(local(D, 18)));
    expect(added).toEqual({
      id: 8, type: "development", title: "New Session", start_time: local("2026-03-08", 9), end_time: local("2026-03-08", 10),
      duration_minutes: 60, apps: [], description: "", key_activities: [], time_blocks: null,
    });
    // 09:00 on the day of the change is 13:00 UTC, a week before it 14:00.
    expect(added.start_time).toBe("2026-03-08T13:00:00.000Z");
    const first = newSession([], new Date(local("2026-03-01", 23, 59)));
    expect([first.id, first.start_time]).toEqual([1, "2026-03-01T14:00:00.000Z"]);
  });

  it("an application is added once, an activity as often as typed", () => {
    expect(withApp(["Figma"], "  Slack ")).toEqual(["Figma", "Slack"]);
    expect(withApp(["Figma", "Slack"], "Slack")).toBeNull();
    expect(withApp(["Figma"], "   ")).toBeNull();
    expect(withActivity(["Review"], " Review ")).toEqual(["Review", "Review"]);
    expect(withActivity(["Review"], "")).toBeNull();
  });
});

describe("the time picker", () => {
  it.each([
    ["10:05 PM", { hour: 10, minute: 5, period: "PM" }],
    [" 12:00 AM ", { hour: 12, minute: 0, period: "AM" }],
    ["9 AM", { hour: 9, minute: 0, period: "AM" }],
    ["7:3x PM", { hour: 7, minute: 3, period: "PM" }],
    ["13:00 PM", { hour: 9, minute: 0, period: "AM" }],
    ["0:30 AM", { hour: 9, minute: 0, period: "AM" }],
    ["9:60 AM", { hour: 9, minute: 0, period: "AM" }],
    ["9:00", { hour: 9, minute: 0, period: "AM" }],
    ["9:00  PM", { hour: 9, minute: 0, period: "AM" }],
    ["9:00 pm", { hour: 9, minute: 0, period: "AM" }],
    ["", { hour: 9, minute: 0, period: "AM" }],
    [null, { hour: 9, minute: 0, period: "AM" }],
  ])("reads %j", (value, parts) => {
    expect(readPickerValue(value)).toEqual(parts);
  });

  it("reports the choice with the other parts as shown", () => {
    expect(pickerText({ ...readPickerValue("13:00 PM"), minute: 15 })).toBe("9:15 AM");
    expect(pickerText({ ...readPickerValue("10:05 PM"), period: "AM" })).toBe("10:05 AM");
  });

  it("is given the en-US form that it reads", () => {
    expect(pickerValue(local(D, 21, 7))).toBe("9:07 PM");
    expect(readPickerValue(pickerValue(local(D, 0, 30)))).toEqual({ hour: 12, minute: 30, period: "AM" });
    expect(pickerValue("later")).toBe("");
  });
});

describe("usage figures", () => {
  const used = (minutes: number, apps: string[], more: Partial<Session> = {}) =>
    session(local(D, 9), local(D, 10), { duration_minutes: minutes, apps, ...more });

  it("splits a session's time equally over its named applications", () => {
    expect(calculateAppUsage([used(60, ["A", " B ", "   "])])).toEqual([
      { name: "A", hours: 0.5, sessions: 1, color: "#3b82f6" },
      { name: "B", hours: 0.5, sessions: 1, color: "#10b981" },
    ]);
    expect(calculateAppUsage([used(60, ["A", "A"]), used(30, []), used(30, ["  "])])).toEqual([
      { name: "A", hours: 1, sessions: 2, color: "#3b82f6" },
    ]);
  });

  it("keeps ten applications and adds the rest up as Others", () => {
    const apps = Array.from({ length: 12 }, (_, i) => used(120 - i * 5, [`app${i}`]));
    const usage = calculateAppUsage(apps);
    expect(usage.map((u) => u.name)).toEqual([...Array.from({ length: 10 }, (_, i) => `app${i}`), "Others"]);
    expect(usage[10]).toEqual({ name: "Others", hours: (70 + 65) / 60, sessions: 2, color: "#64748b" });
    expect(usage[9].color).toBe("#14b8a6");
  });

  it("equal times keep the order first met; the top tools are three", () => {
    const sessions = [used(30, ["Zed"]), used(30, ["Arc"]), used(90, ["Mail"]), used(10, ["Slack"])];
    expect(calculateAppUsage(sessions).map((u) => u.name)).toEqual(["Mail", "Zed", "Arc", "Slack"]);
    expect(calculateTopApps(sessions)).toEqual([
      { name: "Mail", minutes: 90, text: "1.5 hrs" },
      { name: "Zed", minutes: 30, text: "30 mins" },
      { name: "Arc", minutes: 30, text: "30 mins" },
    ]);
  });

  it.each([
    [87 / 60, "1.5", "1.5h"],
    [2, "2.0", "2.0h"],
    [0.25, "0.3", "0.3h"],
    [1.05, "1.1", "1.1h"],
  ])("%s hours read %j", (hours, text, short) => {
    expect(oneDecimal(hours)).toBe(text);
    expect(hoursText(hours)).toBe(short);
  });

  it.each([
    [1, 3, "33.3"],
    [1, 8, "12.5"],
    [3, 3, "100.0"],
    [0, 0, "0.0"],
  ])("%s of %s is %s per cent", (value, total, text) => {
    expect(percentOf(value, total)).toBe(text);
  });

  it.each([
    ["a short title", [used(30, [], { title: "Inbox" }), used(60, [], { title: " Release prep " })], "Release prep"],
    ["24 characters", [used(60, [], { title: "x".repeat(24) })], "x".repeat(24)],
    ["25 characters", [used(60, [], { title: "x".repeat(25), type: "meetings" })], "Meetings"],
    ["an empty title", [used(60, [], { title: "   ", type: "distraction" })], "Non-work"],
    ["an unknown type", [used(60, [], { title: "", type: "gardening" })], "Session"],
    ["a tie", [used(60, [], { title: "First" }), used(60, [], { title: "Second" })], "First"],
    ["no sessions", [], null],
  ])("the longest-session badge with %s", (_name, sessions, badge) => {
    expect(longestSessionBadge(sessions)).toBe(badge);
  });

  it.each([
    ["one session of 30 minutes", [30], true, "Captured: 1 session • 30 min"],
    ["two of 4 minutes", [4, 4], true, "Captured: 2 sessions • 8 min"],
    ["two making 10 minutes", [4.5, 5.5], false, "Captured: 2 sessions • 10 min"],
    ["none", [], true, "Captured: 0 sessions • 0 min"],
  ])("little data with %s", (_name, minutes, little, line) => {
    expect(littleData(minutes.map((m) => used(m, [])))).toEqual({ little, line });
  });
});

describe("report dates", () => {
  it.each([
    ["America/Los_Angeles", "2026-03-10", "Tuesday, March 10, 2026", "Mar 10, 2026"],
    ["Pacific/Honolulu", "2026-12-14", "Monday, December 14, 2026", "Dec 14, 2026"],
    ["Asia/Tokyo", "2026-01-01", "Thursday, January 1, 2026", "Jan 1, 2026"],
  ])("in %s %s reads as that day", (zone, date, long, short) => {
    process.env.TZ = zone;
    expect(longDate(date)).toBe(long);
    expect(shortDate(date)).toBe(short);
  });

  it("a calendar day becomes its local date, west of UTC late in the evening too", () => {
    process.env.TZ = "America/Los_Angeles";
    expect(dateOfDay(new Date(2026, 2, 10, 23, 30))).toBe("2026-03-10");
  });

  it("hand-made reports: from 30 days back to yesterday, not on a day with a report", () => {
    process.env.TZ = "America/Los_Angeles";
    const now = new Date(2026, 2, 10, 20, 0);
    const day = (m: number, d: number) => new Date(2026, m - 1, d);
    expect(manualDayDisabled(day(3, 9), now, [])).toBe(false);
    expect(manualDayDisabled(day(3, 10), now, [])).toBe(true);
    expect(manualDayDisabled(day(2, 8), now, [])).toBe(false);
    expect(manualDayDisabled(day(2, 7), now, [])).toBe(true);
    expect(manualDayDisabled(day(3, 5), now, ["2026-03-05"])).toBe(true);
    expect(withDate(["2026-03-09", "2026-03-01"], "2026-03-05")).toEqual(["2026-03-09", "2026-03-05", "2026-03-01"]);
    expect(withDate(["2026-03-09", "2026-03-05"], "2026-03-05")).toEqual(["2026-03-09", "2026-03-05"]);
  });
});
