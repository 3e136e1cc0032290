// The report view's operations on a fake report client whose replies the test releases: outcomes,
// toasts, the overview refreshes, and replies for a date that is no longer selected.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DailyReport, Session } from "../../../main-app/src/lib/activity";
import { offeredDates, ReportView, type ReportViewDeps } from "../../../main-app/src/reports/view-state";

const session = (id: number, title = `S${id}`): Session => ({
  id, type: "development", title, start_time: "2026-03-10T14:00:00Z", end_time: "2026-03-10T15:00:00Z", duration_minutes: 60, apps: [],
});
const report = (date: string, extra: Partial<DailyReport> = {}): DailyReport => ({
  date, status: "pending", total_minutes: 60, productive_minutes: 60, focus_score: 80, sessions: [session(1, date)],
  category_breakdown: [],
  insights: { peak_productivity_start: null, peak_productivity_end: null, longest_session_minutes: 60, focus_interruptions: 0 },
  ...extra,
});

// Every call waits until the test settles it.
interface Pending { op: string; args: unknown[]; resolve: (v: unknown) => void; reject: (e: unknown) => void }
function fakeDeps() {
  const pending: Pending[] = [];
  const call = (op: string) => (...args: unknown[]) =>
    new Promise((resolve, reject) => pending.push({ op, args, resolve, reject }));
  const toasts: string[] = [];
  const deps = {
    api: {
      getAvailableDates: call("dates"), getReport: call("get"), generateDailyReport: call("generate"),
      updateReport: call("update"), approveReport: call("approve"), createManualReport: call("create"), deleteReport: call("delete"),
    },
    refreshOverviewCache: vi.fn(async () => {}),
    toast: { success: (t: string) => toasts.push(`success: ${t}`), error: (t: string) => toasts.push(`error: ${t}`) },
    report: vi.fn(),
  } as unknown as ReportViewDeps & { refreshOverviewCache: ReturnType<typeof vi.fn>; report: ReturnType<typeof vi.fn> };
  // Settles the oldest open call of that operation.
  const settle = async (op: string, outcome: { value?: unknown; error?: unknown }) => {
    const i = pending.findIndex((p) => p.op === op);
    if (i < 0) throw new Error(`no open ${op} call`);
    const [p] = pending.splice(i, 1);
    if ("error" in outcome) p.reject(outcome.error);
    else p.resolve(outcome.value);
    await new Promise((r) => setTimeout(r, 0));
  };
  return { deps, pending, toasts, settle };
}

async function viewWith(dates: string[], datesWithReports: string[] = dates) {
  const f = fakeDeps();
  const view = new ReportView(f.deps);
  view.setUser("user-1");
  await f.settle("dates", { value: { dates, datesWithReports } });
  return { view, ...f };
}

async function showing(date: string, extra: Partial<DailyReport> = {}) {
  const v = await viewWith(["2026-03-11", "2026-03-10"]);
  v.view.select(date);
  await v.settle("get", { value: report(date, extra) });
  return v;
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("loading a report", () => {
  const CASES = [
    { name: "a report", outcome: { value: report("2026-03-10") }, shown: true, error: null, toasts: [] },
    { name: "no report", outcome: { error: new Error("No report found for 2026-03-10") }, shown: false, error: null, toasts: [] },
    { name: "a failure", outcome: { error: new Error("Service busy") }, shown: false, error: "Service busy", toasts: ["error: Failed to load report"] },
    { name: "a failure without text", outcome: { error: new Error("") }, shown: false, error: "Failed to load report", toasts: ["error: Failed to load report"] },
  ];
  for (const c of CASES) {
    it(c.name, async () => {
      const { view, settle, toasts, deps } = await viewWith(["2026-03-10"]);
      view.select("2026-03-10");
      expect(view.get()).toMatchObject({ loading: true, selected: "2026-03-10" });
      await settle("get", c.outcome);
      const s = view.get();
      expect(s.report !== null).toBe(c.shown);
      expect(s.working).toEqual(c.shown ? [session(1, "2026-03-10")] : []);
      expect(s.error).toBe(c.error);
      expect(s.loading).toBe(false);
      expect(toasts).toEqual(c.toasts);
      // Every failure is reported, the missing report included.
      expect(deps.report).toHaveBeenCalledTimes("error" in c.outcome ? 1 : 0);
    });
  }

  it("waits for the user id, and a failed date list says so", async () => {
    const f = fakeDeps();
    const view = new ReportView(f.deps);
    view.select("2026-03-10");
    await view.regenerate();
    expect(f.pending).toEqual([]);
    view.setUser("user-1");
    await f.settle("dates", { error: new Error("down") });
    expect(f.toasts).toEqual(["error: Failed to load available dates"]);
    expect(view.get().datesLoading).toBe(false);
  });
});

describe("operations on the shown report", () => {
  const CASES = [
    { name: "regenerate", run: (v: ReportView) => v.regenerate(), op: "generate", args: ["2026-03-10", true], busy: "loading",
      ok: "Report regenerated successfully", fail: "Failed to regenerate report" },
    { name: "save", run: (v: ReportView) => v.save(), op: "update", args: ["2026-03-10", [session(1, "edited")]], busy: "saving",
      ok: "Report updated successfully", fail: "Failed to save changes" },
    { name: "approve", run: (v: ReportView) => v.approve(), op: "approve", args: ["2026-03-10"], busy: "approving",
      ok: "Report approved successfully", fail: "Failed to approve report" },
  ] as const;
  for (const c of CASES) {
    it(`${c.name}: success refreshes the overview, then says so`, async () => {
      const { view, settle, pending, toasts, deps } = await showing("2026-03-10");
      view.startEdit();
      view.edit([session(1, "edited")]);
      if (c.name !== "save") view.cancelEdit();
      void c.run(view);
      expect(view.get()[c.busy]).toBe(true);
      expect(pending[0]).toMatchObject({ op: c.op, args: c.args });
      await settle(c.op, { value: report("2026-03-10", { status: c.name === "approve" ? "approved" : "pending", sessions: [session(9)] }) });
      expect(view.get()).toMatchObject({ [c.busy]: false, editing: false, working: [session(9)] });
      expect(deps.refreshOverviewCache).toHaveBeenCalledTimes(1);
      expect(toasts).toEqual([`success: ${c.ok}`]);
    });

    it(`${c.name}: failure keeps the report and the edits`, async () => {
      const { view, settle, toasts, deps } = await showing("2026-03-10");
      if (c.name === "save") {
        view.startEdit();
        view.edit([session(1, "edited")]);
      }
      void c.run(view);
      await settle(c.op, { error: new Error("Refused") });
      const s = view.get();
      expect(s.report?.sessions).toEqual([session(1, "2026-03-10")]);
      expect(s.editing).toBe(c.name === "save");
      expect(s.working).toEqual(c.name === "save" ? [session(1, "edited")] : [session(1, "2026-03-10")]);
      expect(s[c.busy]).toBe(false);
      expect(toasts).toEqual([`error: ${c.fail}`]);
      expect(deps.refreshOverviewCache).not.toHaveBeenCalled();
      expect(deps.report).toHaveBeenCalledTimes(1);
    });

    it(`${c.name}: a reply for a date no longer selected is dropped`, async () => {
      const { view, settle, toasts } = await showing("2026-03-10");
      if (c.name === "save") view.startEdit();
      void c.run(view);
      view.select("2026-03-11");
      // B's load is still open when A's reply lands: it must neither show A nor end B's loading.
      await settle(c.op, { value: report("2026-03-10", { sessions: [session(5, "A")] }) });
      expect(view.get()).toMatchObject({ selected: "2026-03-11", report: null, loading: true, [c.busy === "loading" ? "error" : c.busy]: c.busy === "loading" ? null : false });
      await settle("get", { value: report("2026-03-11") });
      expect(view.get()).toMatchObject({ report: { date: "2026-03-11" }, loading: false, editing: false });
      expect(toasts).toEqual([]);
      // Save now goes to B with B's sessions.
      void view.save();
      expect(view.get()).toMatchObject({ saving: true });
    });
  }

  it("a load for an earlier date that lands late is dropped", async () => {
    const { view, settle, pending } = await viewWith(["2026-03-11", "2026-03-10"]);
    view.select("2026-03-10");
    view.select("2026-03-11");
    await settle("get", { value: report("2026-03-10") });
    expect(view.get()).toMatchObject({ report: null, loading: true });
    expect(pending.map((p) => p.args)).toEqual([["2026-03-11"]]);
  });

  it("a failed first generation leaves the error, and Try Again reads the report", async () => {
    const { view, settle, pending } = await viewWith(["2026-03-10"]);
    view.select("2026-03-10");
    await settle("get", { error: new Error("No report found for 2026-03-10") });
    void view.regenerate();
    await settle("generate", { error: new Error("No activity") });
    expect(view.get()).toMatchObject({ error: "No activity", report: null, loading: false });
    view.tryAgain();
    expect(pending.map((p) => p.op)).toEqual(["get"]);
  });
});

describe("manual creation and deletion", () => {
  it("creates, lists the date once and newest first, selects it without loading and opens editing", async () => {
    const { view, settle, pending, toasts, deps } = await viewWith(["2026-03-11", "2026-03-08"], ["2026-03-08"]);
    view.openManual(true);
    for (const [day, date] of [[new Date(2026, 2, 11), "2026-03-11"], [new Date(2026, 2, 9), "2026-03-09"]] as const) {
      view.openManual(true);
      view.chooseManualDay(day);
      void view.createManual();
      expect(pending[0]).toMatchObject({ op: "create", args: [date] });
      await settle("create", { value: report(date, { source: "manual", sessions: [] }) });
      expect(view.get()).toMatchObject({ selected: date, editing: true, working: [], manualOpen: false, manualDay: null, creating: false });
    }
    expect(view.get().dates).toEqual(["2026-03-11", "2026-03-09", "2026-03-08"]);
    expect(view.get().datesWithReports).toEqual(["2026-03-11", "2026-03-09", "2026-03-08"]);
    expect(pending).toEqual([]);
    expect(deps.refreshOverviewCache).toHaveBeenCalledTimes(2);
    expect(toasts).toEqual(Array(2).fill("success: Report created. Add your sessions below."));
  });

  const FAILURES = [
    { name: "create", start: (v: ReportView) => { v.openManual(true); v.chooseManualDay(new Date(2026, 2, 9)); return v.createManual(); },
      open: "manualOpen", text: "Failed to create report" },
    { name: "delete", start: (v: ReportView) => { v.openDelete(true); return v.deleteReport(); }, open: "deleteOpen", text: "Failed to delete report" },
  ] as const;
  for (const f of FAILURES) {
    for (const message of ["Already exists", ""]) {
      it(`a failed ${f.name} ${message ? "shows its message" : "falls back"} and keeps the dialog open`, async () => {
        const { view, settle, toasts } = await showing("2026-03-10");
        void f.start(view);
        await settle(f.name, { error: new Error(message) });
        expect(view.get()).toMatchObject({ [f.open]: true, report: { date: "2026-03-10" } });
        expect(toasts).toEqual([`error: ${message || f.text}`]);
      });
    }
  }

  it("deletes: no date, the date gone from both lists, the overview refreshed", async () => {
    const { view, settle, toasts, deps } = await showing("2026-03-10");
    view.openDelete(true);
    void view.deleteReport();
    await settle("delete", { value: undefined });
    expect(view.get()).toMatchObject({ selected: "", report: null, working: [], deleteOpen: false, deleting: false,
      dates: ["2026-03-11"], datesWithReports: ["2026-03-11"] });
    expect(deps.refreshOverviewCache).toHaveBeenCalledTimes(1);
    expect(toasts).toEqual(["success: Report deleted"]);
  });

  it("the calendar offers days with activity and days with a report", () => {
    expect(offeredDates({ dates: ["2026-03-11", "2026-03-08"], datesWithReports: ["2026-03-09", "2026-03-08"] }))
      .toEqual(["2026-03-11", "2026-03-09", "2026-03-08"]);
  });
});
