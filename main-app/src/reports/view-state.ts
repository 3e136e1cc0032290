// The report view's state and operations, apart from React so that the order of replies can be
// tested. A reply for a date that is no longer selected is dropped: it would show one day's report
// under another, and Save, Approve or Delete would then act on the wrong day.
import type { ActivityApi, DailyReport, Session } from "../lib/activity";
import { dateOfDay, withDate } from "./dates";

export interface ReportViewState {
  dates: string[];
  datesWithReports: string[];
  datesLoading: boolean;
  selected: string;
  report: DailyReport | null;
  loading: boolean;
  error: string | null;
  editing: boolean;
  working: Session[];
  saving: boolean;
  approving: boolean;
  creating: boolean;
  deleting: boolean;
  manualOpen: boolean;
  manualDay: Date | null;
  deleteOpen: boolean;
}

export const INITIAL_VIEW: ReportViewState = {
  dates: [],
  datesWithReports: [],
  datesLoading: true,
  selected: "",
  report: null,
  loading: false,
  error: null,
  editing: false,
  working: [],
  saving: false,
  approving: false,
  creating: false,
  deleting: false,
  manualOpen: false,
  manualDay: null,
  deleteOpen: false,
};

export interface ReportViewDeps {
  api: Pick<
    ActivityApi,
    "getAvailableDates" | "getReport" | "generateDailyReport" | "updateReport" | "approveReport" | "createManualReport" | "deleteReport"
  >;
  refreshOverviewCache: () => Promise<void>;
  toast: { success: (text: string) => void; error: (text: string) => void };
  report: (failure: unknown) => void;
}

const messageOf = (failure: unknown) => (failure instanceof Error ? failure.message : "");

export class ReportView {
  private state: ReportViewState = INITIAL_VIEW;
  private listeners = new Set<() => void>();
  private userId = "";
  // Counts changes of the selected date (and of the user); a reply started under an older count is stale.
  private epoch = 0;
  private datesEpoch = 0;
  private gone = false;

  constructor(private readonly deps: ReportViewDeps) {}

  get = () => this.state;

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(change: Partial<ReportViewState>) {
    if (this.gone) return;
    this.state = { ...this.state, ...change };
    for (const l of this.listeners) l();
  }

  // The shown report changes: the working copy follows it and editing ends.
  private show(report: DailyReport | null): Partial<ReportViewState> {
    return { report, working: report ? report.sessions : [], editing: false };
  }

  private current(epoch: number) {
    return !this.gone && epoch === this.epoch;
  }

  // Replies that arrive after the view left are dropped; a remount (React's strict mode) revives it.
  attach() {
    this.gone = false;
  }

  dispose() {
    this.gone = true;
  }

  setUser(userId: string | undefined) {
    const id = userId ?? "";
    if (id === this.userId) return;
    this.userId = id;
    this.epoch++;
    if (this.state !== INITIAL_VIEW) this.set({ ...INITIAL_VIEW });
    if (id) void this.fetchAvailableDates();
  }

  async fetchAvailableDates() {
    if (!this.userId) return;
    const mine = ++this.datesEpoch;
    this.set({ datesLoading: true });
    try {
      const { dates, datesWithReports } = await this.deps.api.getAvailableDates();
      if (mine === this.datesEpoch) this.set({ dates, datesWithReports });
    } catch (failure) {
      this.deps.report(failure);
      console.error("Failed to fetch available dates:", failure);
      this.deps.toast.error("Failed to load available dates");
    } finally {
      if (mine === this.datesEpoch) this.set({ datesLoading: false });
    }
  }

  // Choosing a date loads its report; choosing the shown date again changes nothing.
  select(date: string) {
    if (!this.userId || date === this.state.selected) return;
    this.epoch++;
    this.set({ selected: date, saving: false, approving: false, deleting: false });
    void this.load(true);
  }

  async load(clear: boolean) {
    const date = this.state.selected;
    if (!this.userId || !date) return;
    const mine = this.epoch;
    this.set(clear ? { ...this.show(null), error: null, loading: true } : { loading: true });
    try {
      const report = await this.deps.api.getReport(date);
      if (this.current(mine)) this.set(this.show(report));
    } catch (failure) {
      this.deps.report(failure);
      if (!clear) console.error("Failed to load report:", failure);
      const message = messageOf(failure);
      if (!this.current(mine)) return;
      if (message.includes("No report found")) this.set({ report: null, error: null });
      else {
        this.set({ error: message || "Failed to load report" });
        this.deps.toast.error("Failed to load report");
      }
    } finally {
      if (this.current(mine)) this.set({ loading: false });
    }
  }

  tryAgain() {
    void this.load(false);
  }

  async regenerate() {
    const date = this.state.selected;
    if (!this.userId || !date) return;
    const mine = this.epoch;
    this.set({ loading: true, error: null });
    try {
      const report = await this.deps.api.generateDailyReport(date, true);
      if (this.current(mine)) this.set(this.show(report));
      await this.deps.refreshOverviewCache();
      if (this.current(mine)) this.deps.toast.success("Report regenerated successfully");
    } catch (failure) {
      this.deps.report(failure);
      console.error("Failed to regenerate report:", failure);
      if (this.current(mine)) {
        this.set({ error: messageOf(failure) || "Failed to regenerate report" });
        this.deps.toast.error("Failed to regenerate report");
      }
    } finally {
      if (this.current(mine)) this.set({ loading: false });
    }
  }

  startEdit() {
    if (this.state.report) this.set({ editing: true });
  }

  edit(working: Session[]) {
    this.set({ working });
  }

  cancelEdit() {
    this.set({ working: this.state.report?.sessions ?? [], editing: false });
  }

  async save() {
    const { selected: date, report, working } = this.state;
    if (!this.userId || !report || !date) return;
    const mine = this.epoch;
    this.set({ saving: true });
    try {
      const updated = await this.deps.api.updateReport(date, working);
      if (this.current(mine)) this.set({ report: updated, editing: false, working: updated.sessions });
      await this.deps.refreshOverviewCache();
      if (this.current(mine)) this.deps.toast.success("Report updated successfully");
    } catch (failure) {
      this.deps.report(failure);
      console.error("Failed to save changes:", failure);
      if (this.current(mine)) this.deps.toast.error("Failed to save changes");
    } finally {
      if (this.current(mine)) this.set({ saving: false });
    }
  }

  async approve() {
    const { selected: date, report } = this.state;
    if (!this.userId || !report || !date) return;
    const mine = this.epoch;
    this.set({ approving: true });
    try {
      const approved = await this.deps.api.approveReport(date);
      if (this.current(mine)) this.set(this.show(approved));
      await this.deps.refreshOverviewCache();
      if (this.current(mine)) this.deps.toast.success("Report approved successfully");
    } catch (failure) {
      this.deps.report(failure);
      console.error("Failed to approve report:", failure);
      if (this.current(mine)) this.deps.toast.error("Failed to approve report");
    } finally {
      if (this.current(mine)) this.set({ approving: false });
    }
  }

  openManual(open: boolean) {
    this.set(open ? { manualOpen: true, manualDay: null } : { manualOpen: false });
  }

  chooseManualDay(day: Date | null) {
    this.set({ manualDay: day });
  }

  async createManual() {
    const day = this.state.manualDay;
    if (!this.userId || !day) return;
    const date = dateOfDay(day);
    const mine = this.epoch;
    this.set({ creating: true });
    try {
      const report = await this.deps.api.createManualReport(date);
      const lists = {
        dates: withDate(this.state.dates, date),
        datesWithReports: withDate(this.state.datesWithReports, date),
      };
      if (!this.current(mine)) {
        this.set(lists);
        return;
      }
      // The new report is the one to show: no load of the date follows.
      this.epoch++;
      this.set({
        ...lists,
        report,
        working: report.sessions,
        selected: date,
        editing: true,
        error: null,
        loading: false,
        manualOpen: false,
        manualDay: null,
      });
      // A hand-made report shows on the overview as any other change does.
      await this.deps.refreshOverviewCache();
      this.deps.toast.success("Report created. Add your sessions below.");
    } catch (failure) {
      this.deps.report(failure);
      this.deps.toast.error(messageOf(failure) || "Failed to create report");
    } finally {
      this.set({ creating: false });
    }
  }

  openDelete(open: boolean) {
    this.set({ deleteOpen: open });
  }

  async deleteReport() {
    const date = this.state.selected;
    if (!this.userId || !date) return;
    const mine = this.epoch;
    this.set({ deleting: true });
    try {
      await this.deps.api.deleteReport(date);
      const lists = {
        dates: this.state.dates.filter((d) => d !== date),
        datesWithReports: this.state.datesWithReports.filter((d) => d !== date),
      };
      if (this.current(mine)) {
        this.epoch++;
        this.set({ ...lists, ...this.show(null), selected: "", error: null, deleteOpen: false });
      } else this.set(lists);
      // Otherwise the overview would show the deleted report for the rest of the day.
      await this.deps.refreshOverviewCache();
      this.deps.toast.success("Report deleted");
    } catch (failure) {
      this.deps.report(failure);
      this.deps.toast.error(messageOf(failure) || "Failed to delete report");
    } finally {
      this.set({ deleting: false });
    }
  }
}

// The calendar offers the days with activity and the days with a report: a hand-made report on a
// day without activity stays reachable once the tab is left.
export const offeredDates = (s: Pick<ReportViewState, "dates" | "datesWithReports">) =>
  s.datesWithReports.reduce((all, d) => withDate(all, d), [...s.dates]);
