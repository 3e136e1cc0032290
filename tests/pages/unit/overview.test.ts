// The report client on a fake authorised fetch, and the overview's daily cache on a fake storage and
// clock, in several time zones.
import { afterEach, describe, expect, it, vi } from "vitest";
import { createActivityApi, type OverviewStats } from "../../../main-app/src/lib/activity";
import { apiUrl } from "../../../main-app/src/lib/api";
import { AUTH_REQUIRED } from "../../../main-app/src/lib/auth";
import {
  cleanupOldCache, getCacheKey, getDateLabel, getProductiveSessionsCount, loadOverview, refreshOverviewCache,
  type OverviewDeps, type OverviewResult,
} from "../../../main-app/src/overview/cache";

const savedZone = process.env.TZ;
afterEach(() => {
  process.env.TZ = savedZone;
  vi.restoreAllMocks();
});

type Sent = { url: string; method: string; contentType: string | null; body: unknown };

function fakeSend(status: number, body: string) {
  const sent: Sent[] = [];
  const send = vi.fn(async (url: string, init: RequestInit) => {
    sent.push({
      url,
      method: String(init.method),
      contentType: new Headers(init.headers).get("Content-Type"),
      body: init.body === undefined ? undefined : JSON.parse(String(init.body)),
    });
    return new Response(body, { status });
  });
  return { send, sent };
}

const base = apiUrl("");
const REPLY = { date: "2026-01-31", status: "pending" };

// call, its request, and its fixed failure text.
const CALLS: [string, (api: ReturnType<typeof createActivityApi>) => Promise<unknown>, string, string, unknown, string][] = [
  ["generateDailyReport", (a) => a.generateDailyReport("2026-01-31", true), "POST", "activity/generate-report",
    { date_str: "2026-01-31", regenerate_sessions: true }, "Failed to generate daily report"],
  ["getAvailableDates", (a) => a.getAvailableDates(), "GET", "activity/available-dates", undefined, "Failed to fetch available dates"],
  ["getReport", (a) => a.getReport("2026-01-31"), "GET", "activity/report/2026-01-31", undefined, "Failed to fetch report"],
  ["updateReport", (a) => a.updateReport("2026-01-31", []), "PUT", "activity/report/2026-01-31", { sessions: [] },
    "Failed to update report"],
  ["approveReport", (a) => a.approveReport("2026-01-31"), "POST", "activity/report/2026-01-31/approve", undefined,
    "Failed to approve report"],
  ["createManualReport", (a) => a.createManualReport("2026-01-31"), "POST", "activity/report/create-manual",
    { date_str: "2026-01-31" }, "Failed to create manual report"],
  ["deleteReport", (a) => a.deleteReport("2026-01-31"), "DELETE", "activity/report/2026-01-31", undefined, "Failed to delete report"],
  ["getOverviewStats", (a) => a.getOverviewStats("abc", "2026-01-31"), "GET", "activity/overview-stats?user_id=abc&date=2026-01-31",
    undefined, "Failed to fetch overview stats"],
];

describe("the report client", () => {
  it.each(CALLS)("%s sends JSON to its path and hands the reply on", async (name, run, method, path, body) => {
    const { send, sent } = fakeSend(name === "createManualReport" ? 201 : 200, JSON.stringify(REPLY));
    const reply = await run(createActivityApi(send));
    expect(sent).toEqual([{ url: base + path, method, contentType: "application/json", body }]);
    if (name === "deleteReport") expect(reply).toBeUndefined();
    else if (name === "getAvailableDates") expect(reply).toEqual({ dates: [], datesWithReports: [] });
    else expect(reply).toEqual(REPLY);
  });

  it.each(CALLS)("%s fails with the service's detail, else its own text", async (_name, run, _m, _p, _b, fixed) => {
    await expect(run(createActivityApi(fakeSend(500, "<html>gateway</html>").send))).rejects.toThrow(fixed);
    await expect(run(createActivityApi(fakeSend(409, '{"detail":"Report is approved"}').send))).rejects.toThrow("Report is approved");
  });

  it.each([
    ["no detail", {}, "Failed to fetch report"],
    ["an empty detail", { detail: "" }, "Failed to fetch report"],
    ["a blank detail", { detail: "  " }, "Failed to fetch report"],
    ["a null body", null, "Failed to fetch report"],
    ["an object detail", { detail: { reason: "x" } }, "Failed to fetch report"],
    ["a list of numbers", { detail: [1, 2] }, "Failed to fetch report"],
    ["a list of validation messages", { detail: [{ msg: "date is invalid" }, { msg: "too old" }] }, "date is invalid; too old"],
    ["a not-found detail", { detail: "No report found for 2026-01-31" }, "No report found for 2026-01-31"],
  ])("a refusal with %s", async (_name, body, text) => {
    const api = createActivityApi(fakeSend(404, JSON.stringify(body)).send);
    const failure = await api.getReport("2026-01-31").catch((e: Error) => e);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe(text);
  });

  it("passes failures before any status through unchanged", async () => {
    const api = createActivityApi(async () => {
      throw new Error(AUTH_REQUIRED);
    });
    await expect(api.approveReport("2026-01-31")).rejects.toThrow(AUTH_REQUIRED);
  });

  it("reads the available days, a missing list as empty", async () => {
    const both = createActivityApi(fakeSend(200, '{"dates":["2026-01-31","2026-01-30"],"dates_with_reports":["2026-01-30"]}').send);
    expect(await both.getAvailableDates()).toEqual({ dates: ["2026-01-31", "2026-01-30"], datesWithReports: ["2026-01-30"] });
    const one = createActivityApi(fakeSend(200, '{"dates":["2026-01-31"]}').send);
    expect(await one.getAvailableDates()).toEqual({ dates: ["2026-01-31"], datesWithReports: [] });
  });

  it("does not read a deletion's reply, and encodes values that need it", async () => {
    const { send, sent } = fakeSend(200, "deleted, not JSON");
    const api = createActivityApi(send);
    await api.deleteReport("2026-01-31");
    await api.getOverviewStats("a b&c=d", "2026-01-31").catch(() => {});
    expect(sent[1].url).toBe(`${base}activity/overview-stats?user_id=a%20b%26c%3Dd&date=2026-01-31`);
  });
});

// A local storage on a map, in insertion order like the web view's.
function fakeStorage(entries: Record<string, string> = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    get length() {
      return map.size;
    },
    key: (i: number) => [...map.keys()][i] ?? null,
    getItem: (k: string) => map.get(k) ?? null,
    setItem: (k: string, v: string) => void map.set(k, String(v)),
    removeItem: (k: string) => void map.delete(k),
  };
}

const stats = (reportDate: string | null): OverviewStats => ({
  report: reportDate
    ? {
        date: reportDate, status: "pending", total_minutes: 300, productive_minutes: 200, focus_score: 70, sessions: [],
        category_breakdown: [], insights: { peak_productivity_start: null, peak_productivity_end: null, longest_session_minutes: 0, focus_interruptions: 0 },
      }
    : null,
  report_date: reportDate,
  screenshot_count: 3,
  screenshot_date: "2026-03-09",
  top_apps: [],
  active_vs_idle: { active_minutes: 0, idle_minutes: 0 },
  average_session_duration_minutes: null,
});

function deps(now: string, reply: () => Promise<OverviewStats>, storage = fakeStorage()) {
  const clock = { at: new Date(now) };
  const d: OverviewDeps & { clock: typeof clock; storage: ReturnType<typeof fakeStorage> } = {
    storage,
    clock,
    now: () => new Date(clock.at),
    getOverviewStats: vi.fn(async () => reply()),
    report: vi.fn(),
  };
  return d;
}

describe("the overview's daily cache", () => {
  it.each(["America/Los_Angeles", "Asia/Tokyo"])("one request per UTC day, keyed by the UTC date, in %s", async (zone) => {
    process.env.TZ = zone;
    const d = deps("2026-03-10T23:30:00Z", async () => stats("2026-03-10"));
    const first = await loadOverview("u1", d);
    expect(first).toEqual({ stats: stats("2026-03-10"), reportDate: "2026-03-10", error: null });
    expect(d.getOverviewStats).toHaveBeenLastCalledWith("u1", "2026-03-10");
    const entry = JSON.parse(d.storage.map.get(getCacheKey("u1", "2026-03-10"))!);
    expect(entry).toEqual({ fetchedOn: "2026-03-10", stats: stats("2026-03-10"), cachedAt: "2026-03-10T23:30:00.000Z" });

    // The same day is answered at once, not as a promise: the tab shows it in the render that set it
    // loading, so a revisit never paints the loading screen.
    d.clock.at = new Date("2026-03-10T23:59:59Z");
    const revisit = loadOverview("u1", d) as OverviewResult;
    expect(revisit).toEqual(first);
    // The next revisit hands back the very statistics shown, so the tab skips the render; an entry a
    // refresh rewrote is read anew.
    expect((loadOverview("u1", d) as OverviewResult).stats).toBe(revisit.stats);
    expect(d.getOverviewStats).toHaveBeenCalledTimes(1);
    const refreshed = { ...stats("2026-03-10"), screenshot_count: 9 };
    await refreshOverviewCache("u1", { ...d, getOverviewStats: async () => refreshed });
    expect((loadOverview("u1", d) as OverviewResult).stats).toEqual(refreshed);

    d.clock.at = new Date("2026-03-11T00:00:01Z");
    await loadOverview("u1", d);
    expect(d.getOverviewStats).toHaveBeenCalledTimes(2);
    expect(d.getOverviewStats).toHaveBeenLastCalledWith("u1", "2026-03-11");
    expect(d.storage.map.has(getCacheKey("u1", "2026-03-11"))).toBe(true);
  });

  it("a reply without a report shows nothing and is not kept, so every visit asks", async () => {
    const d = deps("2026-03-10T12:00:00Z", async () => stats(null));
    expect(await loadOverview("u1", d)).toEqual({ stats: null, reportDate: "", error: null });
    await loadOverview("u1", d);
    expect(d.getOverviewStats).toHaveBeenCalledTimes(2);
    expect(d.storage.map.size).toBe(0);
  });

  it("an unreadable entry for today is passed over and replaced", async () => {
    const storage = fakeStorage({ [getCacheKey("u1", "2026-03-10")]: "{not json" });
    const d = deps("2026-03-10T12:00:00Z", async () => stats("2026-03-09"), storage);
    expect((await loadOverview("u1", d)).reportDate).toBe("2026-03-09");
    expect(JSON.parse(storage.map.get(getCacheKey("u1", "2026-03-10"))!).fetchedOn).toBe("2026-03-10");
  });

  it.each([
    ["a message", new Error("No network"), "No network"],
    ["no message", new Error(""), "Failed to load overview data"],
    ["a thrown text", "boom", "Failed to load overview data"],
  ])("a failed load with %s shows the error card's text and keeps nothing", async (_name, failure, text) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const d = deps("2026-03-10T12:00:00Z", async () => {
      throw failure;
    });
    expect(await loadOverview("u1", d)).toEqual({ stats: null, reportDate: "", error: text });
    expect(d.report).toHaveBeenCalledWith(failure);
    expect(error).toHaveBeenCalledWith("Failed to fetch overview data:", failure);
    expect(d.storage.map.size).toBe(0);
  });

  // Entries written at the same local time 7 and 8 days ago, across the March change in each zone
  // that has one, between other keys that the purge must not skip or touch.
  it.each([
    ["America/Los_Angeles", "2026-03-10T18:00:00Z", "2026-03-03", "2026-03-02"],
    ["America/New_York", "2026-03-09T03:30:00Z", "2026-03-02", "2026-03-01"],
    // Seven calendar days back is 19:30 on March 7th in winter time, already the 8th in UTC.
    ["America/New_York", "2026-03-14T23:30:00Z", "2026-03-08", "2026-03-07"],
    ["Asia/Tokyo", "2026-03-10T16:00:00Z", "2026-03-03", "2026-03-02"],
    ["Europe/Paris", "2026-03-31T22:30:00Z", "2026-03-24", "2026-03-23"],
  ])("the purge in %s keeps 7 days and drops 8", (zone, now, sevenBack, eightBack) => {
    process.env.TZ = zone;
    const entry = (day: string) => JSON.stringify({ fetchedOn: day, stats: stats(day), cachedAt: "" });
    const storage = fakeStorage({
      [getCacheKey("u1", eightBack)]: entry(eightBack),
      [getCacheKey("u2", eightBack)]: entry(eightBack),
      [getCacheKey("u1", sevenBack)]: entry(sevenBack),
      [getCacheKey("u3", "bad")]: "not json",
      theme: "dark",
      [getCacheKey("u9", "x")]: "42",
    });
    cleanupOldCache({ storage, now: () => new Date(now) });
    expect([...storage.map.keys()]).toEqual([getCacheKey("u1", sevenBack), "theme"]);
  });

  it("a storage that fails is warned about and the load goes on", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const storage = fakeStorage({ theme: "dark" });
    storage.key = () => {
      throw new DOMException("denied", "SecurityError");
    };
    const d = deps("2026-03-10T12:00:00Z", async () => stats("2026-03-10"), storage);
    expect((await loadOverview("u1", d)).reportDate).toBe("2026-03-10");
    expect(warn).toHaveBeenCalledWith("Failed to cleanup old cache:", expect.any(DOMException));
  });

  it("a refresh follows the service: writes a report, removes today's entry without one, and empties the user's cache when it fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let reply: () => Promise<OverviewStats> = async () => stats("2026-03-10");
    const storage = fakeStorage({ [getCacheKey("u1", "2026-03-08")]: "{}", [getCacheKey("u12", "2026-03-10")]: "{}" });
    const d = deps("2026-03-10T12:00:00Z", () => reply(), storage);
    await refreshOverviewCache("u1", d);
    expect(JSON.parse(storage.map.get(getCacheKey("u1", "2026-03-10"))!).stats).toEqual(stats("2026-03-10"));

    reply = async () => stats(null);
    await refreshOverviewCache("u1", d);
    expect(storage.map.has(getCacheKey("u1", "2026-03-10"))).toBe(false);
    expect(storage.map.has(getCacheKey("u1", "2026-03-08"))).toBe(true);

    await refreshOverviewCache("u1", deps("2026-03-10T12:00:00Z", async () => stats("2026-03-10"), storage));
    const failure = new Error("down");
    reply = async () => {
      throw failure;
    };
    await refreshOverviewCache("u1", d);
    expect([...storage.map.keys()]).toEqual([getCacheKey("u12", "2026-03-10")]);
    expect(d.report).toHaveBeenCalledWith(failure);
    expect(error).toHaveBeenCalledWith("Failed to refresh overview cache:", failure);
  });
});

describe("the overview's texts", () => {
  // 03:00 UTC on March 10th is the evening of the 9th in Los Angeles and noon of the 10th in Tokyo.
  it.each([
    ["America/Los_Angeles", "2026-03-08", "Yesterday's Overview"],
    ["America/Los_Angeles", "2026-03-09", "Overview - Mar 9, 2026"],
    ["America/Los_Angeles", "2026-03-07", "Overview - Mar 7, 2026"],
    ["Asia/Tokyo", "2026-03-09", "Yesterday's Overview"],
    ["Asia/Tokyo", "2026-03-08", "Overview - Mar 8, 2026"],
    ["Asia/Tokyo", "2026-03-10", "Overview - Mar 10, 2026"],
    ["Asia/Tokyo", "", "Overview"],
  ])("in %s the report of %j is headed %j", (zone, date, heading) => {
    process.env.TZ = zone;
    expect(getDateLabel(date, new Date("2026-03-10T03:00:00Z"))).toBe(heading);
  });

  it("counts work sessions without breaks and distractions, other types included", () => {
    const report = stats("2026-03-10").report!;
    const session = (type: string) => ({ id: 1, type, title: "", start_time: "", end_time: "", duration_minutes: 1, apps: [] });
    expect(getProductiveSessionsCount({ ...report, sessions: ["break", "distraction", "break"].map(session) })).toBe(0);
    expect(getProductiveSessionsCount({ ...report, sessions: ["meetings", "break", "gardening"].map(session) })).toBe(2);
  });
});
