import { afterEach, describe, expect, it, vi } from "vitest";
import {
  detectTimezone,
  detectTimezoneInfo,
  formatDuration,
  formatDurationShort,
  formatTime12h,
  formatTimeRange,
  inferCountryFromTimezone,
  TIMEZONE_COUNTRIES,
} from "../../../main-app/src/lib/time";
import { parseReleaseNotes, updateToastDescription } from "../../../main-app/src/lib/release-notes";
import { coerceMongoId, normalizeUserResponse, serviceDetail } from "../../../main-app/src/lib/api";
import { shouldForward } from "../../../main-app/src/lib/keys";
import { INITIAL_LOGGING, loggingReducer, type LoggingAction, type LoggingState } from "../../../main-app/src/frame/logging";

describe("durations", () => {
  it.each([
    [0, "0 mins"], [0.4, "0 mins"], [0.5, "1 min"], [1, "1 min"], [45, "45 mins"], [59.6, "60 mins"],
    [60, "1 hr"], [61, "1 hr"], [90, "1.5 hrs"], [100, "1.7 hrs"], [117, "2 hrs"], [120, "2 hrs"], [150, "2.5 hrs"],
  ])("formatDuration(%s) is %j", (minutes, text) => {
    expect(formatDuration(minutes)).toBe(text);
  });

  it.each([
    [0, "0m"], [45, "45m"], [59.6, "60m"], [60, "1h"], [90, "1h 30m"], [119.6, "2h"], [125, "2h 5m"], [150, "2h 30m"],
  ])("formatDurationShort(%s) is %j", (minutes, text) => {
    expect(formatDurationShort(minutes)).toBe(text);
  });
});

describe("times and time zones", () => {
  const saved = process.env.TZ;
  afterEach(() => {
    process.env.TZ = saved;
    vi.restoreAllMocks();
  });

  // One instant, read in several zones: the page shows local time and converts nothing itself.
  it.each([
    ["America/New_York", "9:05 AM", "9:05 AM - 10:30 AM", "US"],
    ["Europe/Paris", "3:05 PM", "3:05 PM - 4:30 PM", "FR"],
    ["Australia/Sydney", "1:05 AM", "1:05 AM - 2:30 AM", "AU"],
    ["UTC", "2:05 PM", "2:05 PM - 3:30 PM", undefined],
    ["Pacific/Chatham", "3:50 AM", "3:50 AM - 5:15 AM", undefined],
  ])("in %s", (zone, time, range, country) => {
    process.env.TZ = zone;
    expect(formatTime12h("2026-03-01T14:05:00Z")).toBe(time);
    expect(formatTimeRange("2026-03-01T14:05:00Z", "2026-03-01T15:30:00Z")).toBe(range);
    expect(detectTimezone()).toBe(zone);
    expect(detectTimezoneInfo()).toEqual(country ? { timezone: zone, country } : { timezone: zone });
  });

  it.each([
    ["a missing end", "2026-03-01T14:05:00Z", null],
    ["an empty start", "", "2026-03-01T15:30:00Z"],
    ["an unreadable start", "yesterday-ish", "2026-03-01T15:30:00Z"],
    ["an unreadable end", "2026-03-01T14:05:00Z", "25:99"],
  ])("a range with %s is N/A", (_name, start, end) => {
    expect(formatTimeRange(start, end)).toBe("N/A");
  });

  it("an unreadable timestamp gives an empty time, never Invalid Date", () => {
    expect(formatTime12h("not a time")).toBe("");
  });

  it("falls back to UTC with a warning when the zone cannot be resolved", () => {
    vi.spyOn(Intl, "DateTimeFormat").mockImplementation(() => {
      throw new RangeError("no ICU");
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(detectTimezone()).toBe("UTC");
    expect(warn).toHaveBeenCalledWith("Failed to detect timezone, defaulting to UTC");
  });

  it("maps the 52 known zones and nothing else", () => {
    expect(TIMEZONE_COUNTRIES.size).toBe(52);
    expect(inferCountryFromTimezone("Asia/Mumbai")).toBe("IN");
    expect(inferCountryFromTimezone("America/Bogota")).toBe("CO");
    expect(inferCountryFromTimezone("Europe/Lisbon")).toBeUndefined();
  });
});

describe("release notes", () => {
  const long41 = "A".repeat(41);
  it.each([
    ["a heading and a titled bullet", "What’s new\n- Faster sync: Uploads resume after sleep.", [{ title: "Faster sync", detail: "Uploads resume after sleep." }]],
    ["headings with each apostrophe, any case", "WHAT'S NEW\nwhat`s new\nWhat‘s new in 2.0\nFixed", [{ title: "", detail: "Fixed" }]],
    ["CRLF lines, blanks and star and dot bullets", "* One — first\r\n\r\n• Two – second\r\n", [{ title: "One", detail: "first" }, { title: "Two", detail: "second" }]],
    ["the longest title of several readings", "Fix – crash: on start", [{ title: "Fix – crash", detail: "on start" }]],
    ["a 41-character title as plain detail", `- ${long41}: too long`, [{ title: "", detail: `${long41}: too long` }]],
    ["a separator without a following blank", "Version:1.2", [{ title: "", detail: "Version:1.2" }]],
    ["a one-character title as detail", "X: y", [{ title: "", detail: "X: y" }]],
    ["nothing for empty notes", "", []],
  ])("reads %s", (_name, notes, items) => {
    expect(parseReleaseNotes(notes)).toEqual(items);
  });

  it.each([
    ["the titled first item", "What’s new\n- Faster sync: Uploads resume.\n- Other: x", "Faster sync: Uploads resume."],
    ["an untitled first item alone", "Bug fixes and polish", "Bug fixes and polish"],
    ["a fixed text for empty notes", "", "Version 2.0.0 is ready. Go to Settings to install."],
    ["a fixed text for absent notes", null, "Version 2.0.0 is ready. Go to Settings to install."],
    ["180 characters uncut", "x".repeat(180), "x".repeat(180)],
    ["200 characters cut to 177 and an ellipsis", "y".repeat(200), `${"y".repeat(177)}…`],
    ["no blank before the ellipsis", `${"z".repeat(176)} ${"w".repeat(30)}`, `${"z".repeat(176)}…`],
  ])("the toast shows %s", (_name, notes, text) => {
    expect(updateToastDescription("2.0.0", notes)).toBe(text);
  });
});

describe("user ids", () => {
  it.each([
    [undefined, undefined], [null, undefined], ["  abc  ", "abc"], ["   ", undefined], [42, "42"], [NaN, undefined],
    [Infinity, undefined], [{ $oid: " 65f0c0ffee " }, "65f0c0ffee"], [{ $oid: "  " }, undefined], [{ $oid: 7 }, undefined],
    [true, undefined], [["x"], undefined],
  ])("coerceMongoId(%j) is %j", (value, id) => {
    expect(coerceMongoId(value)).toBe(id);
  });

  it.each([
    ["an _id in extended form", { _id: { $oid: " 65f0c0ffee0123456789abcd " }, email: "a@b.c" }, "65f0c0ffee0123456789abcd"],
    ["a numeric id", { id: 42 }, "42"],
    ["a blank id with no _id", { id: "   " }, ""],
    ["id before _id", { id: "u1", _id: "u2" }, "u1"],
    ["_id when id is unusable", { id: null, _id: "u2" }, "u2"],
  ])("normalizeUserResponse takes %s", (_name, raw, id) => {
    const user = normalizeUserResponse(raw);
    expect(user.id).toBe(id);
    expect(user).toMatchObject({ ...raw, id });
  });

  it.each([null, "text", 3, [1]])("normalizeUserResponse refuses %j", (raw) => {
    expect(() => normalizeUserResponse(raw)).toThrow("Invalid user response");
  });
});

describe("the service's wording", () => {
  it.each([
    ["a text", { detail: "Invalid credentials" }, "Invalid credentials"],
    ["validation messages", { detail: [{ msg: "field required" }, { msg: "too short" }] }, "field required; too short"],
    ["an object, never [object Object]", { detail: { code: 7 } }, null],
    ["a blank text", { detail: "  " }, null],
    ["a list without messages", { detail: [{ loc: ["body"] }] }, null],
    ["no detail", { message: "x" }, null],
    ["no JSON body", null, null],
  ])("%s", (_name, body, text) => {
    expect(serviceDetail(body)).toBe(text);
  });
});

describe("key forwarding", () => {
  const press = (key: string, mods: Partial<Record<"ctrlKey" | "altKey" | "shiftKey" | "metaKey" | "inPassword", boolean>> = {}) => ({
    key, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods,
  });
  it.each([
    ["Alt+Q", press("q", { altKey: true }), false],
    ["Alt+A with Meta", press("A", { altKey: true, metaKey: true }), false],
    ["Alt+Shift+Q", press("Q", { altKey: true, shiftKey: true }), true],
    ["Ctrl+Alt+Q", press("q", { altKey: true, ctrlKey: true }), true],
    ["Ctrl+Shift+Escape", press("Escape", { ctrlKey: true, shiftKey: true }), true],
    ["Alt+S", press("s", { altKey: true }), true],
    ["a lone Control", press("Control", { ctrlKey: true }), false],
    ["a letter in a password field", press("k", { inPassword: true }), false],
    ["Ctrl+V in a password field", press("v", { ctrlKey: true, inPassword: true }), false],
  ])("%s after a quiet spell: %s", (_name, p, forwarded) => {
    expect(shouldForward(p, 10_000, 0)).toBe(forwarded);
  });

  it.each([
    [499, false],
    [500, true],
  ])("a press %s ms after the last forwarded one: %s", (gap, forwarded) => {
    expect(shouldForward(press("x"), 1_000 + gap, 1_000)).toBe(forwarded);
  });
});

describe("the logging state", () => {
  const settled = (running: boolean, epoch = 0): LoggingState => ({ phase: "settled", running, epoch });
  const run = (actions: LoggingAction[], from: LoggingState = INITIAL_LOGGING) => actions.reduce(loggingReducer, from);
  it.each<[string, LoggingAction[], LoggingState]>([
    ["a status check asked at once is taken", [{ type: "status", running: true, askedAt: 0 }], settled(true)],
    ["a start in flight refuses a second start", [{ type: "begin", to: "start" }, { type: "begin", to: "start" }], { phase: "starting", running: false, epoch: 1 }],
    ["a start in flight refuses a stop", [{ type: "begin", to: "start" }, { type: "begin", to: "stop" }], { phase: "starting", running: false, epoch: 1 }],
    ["a start in flight ignores a status reply", [{ type: "begin", to: "start" }, { type: "status", running: false, askedAt: 0 }], { phase: "starting", running: false, epoch: 1 }],
    ["a done start runs", [{ type: "begin", to: "start" }, { type: "done", ok: true }], settled(true, 1)],
    ["a failed start leaves it stopped", [{ type: "begin", to: "start" }, { type: "done", ok: false }], settled(false, 1)],
    ["a failed stop leaves it running", [{ type: "begin", to: "start" }, { type: "done", ok: true }, { type: "begin", to: "stop" }, { type: "done", ok: false }], settled(true, 2)],
    ["a reply asked before a finished start is dropped", [{ type: "begin", to: "start" }, { type: "done", ok: true }, { type: "status", running: false, askedAt: 0 }], settled(true, 1)],
    ["a reply asked after it is taken", [{ type: "begin", to: "start" }, { type: "done", ok: true }, { type: "status", running: false, askedAt: 1 }], settled(false, 1)],
    ["a start of what runs is refused", [{ type: "status", running: true, askedAt: 0 }, { type: "begin", to: "start" }], settled(true)],
  ])("%s", (_name, actions, expected) => {
    expect(run(actions)).toEqual(expected);
  });
});
