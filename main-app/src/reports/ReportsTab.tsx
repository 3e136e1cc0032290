// The reports tab: pick a day with activity, then generate, edit, approve or delete its report, or
// make one by hand for a recent day. Mounted only while the tab is active, so each visit starts anew.
import * as AlertDialog from "@radix-ui/react-alert-dialog";
import * as Dialog from "@radix-ui/react-dialog";
import * as Popover from "@radix-ui/react-popover";
import * as Tooltip from "@radix-ui/react-tooltip";
import {
  AlertTriangle, Calendar, CalendarDays, Check, CheckCircle, ChevronDown, Clock, Code, FilePlus, Pencil, RefreshCw, Save,
  Trash2, TrendingUp, X,
} from "lucide-react";
import { memo, useDeferredValue, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactElement, type ReactNode } from "react";
import { DayPicker } from "react-day-picker";
import "react-day-picker/style.css";
import { toast } from "sonner";
import { captureException } from "@vexamora/page-kit";
import { activityApi } from "../lib/activity";
import { formatDurationShort } from "../lib/time";
import { Button, Card } from "../ui";
import { ActivityTimeline } from "./ActivityTimeline";
import { AppUsageChart, CategoryChart } from "./Charts";
import { dateOfDay, localDay, longDate, manualCreationRange, manualDayDisabled, shortDate } from "./dates";
import { EditableActivityTimeline } from "./EditableActivityTimeline";
import { FocusMetrics } from "./FocusMetrics";
import { littleData } from "./usage";
import { INITIAL_VIEW, offeredDates, ReportView, type ReportViewDeps, type ReportViewState } from "./view-state";
import { warmOnce, warmUpReport } from "./warm-up";

function Tip({ text, children }: { text: string; children: ReactElement }) {
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="tooltip" sideOffset={4}>
          {text}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

type ViewProps = { view: ReportView; s: ReportViewState };

// The header and the dialogs never show the working copy of an edit: every keystroke of an edit
// changes only that, so they skip its renders.
const besidesWorking = (a: ViewProps, b: ViewProps) =>
  a.view === b.view && (Object.keys(a.s) as (keyof ReportViewState)[]).every((k) => k === "working" || Object.is(a.s[k], b.s[k]));

function DatePicker({ view, s }: { view: ReportView; s: ReportViewState }) {
  const [open, setOpen] = useState(false);
  const offered = useMemo(() => offeredDates(s), [s.dates, s.datesWithReports]);
  const selectedDay = localDay(s.selected) ?? undefined;
  const newest = offered.length > 0 ? localDay(offered[0]) ?? undefined : undefined;
  const oldest = offered.length > 0 ? localDay(offered[offered.length - 1]) ?? undefined : undefined;
  return (
    <div className="date-select">
      <span className="small muted">Select Date</span>
      <Popover.Root open={open} onOpenChange={setOpen}>
        <Popover.Trigger asChild>
          <button type="button" className="btn btn-outline date-button" disabled={s.datesLoading || offered.length === 0}>
            <CalendarDays size={16} aria-hidden="true" />
            <span className="grow">{s.datesLoading ? "Loading dates..." : s.selected ? shortDate(s.selected) : "Select a date"}</span>
            <ChevronDown size={16} aria-hidden="true" className={open ? "flipped" : undefined} />
          </button>
        </Popover.Trigger>
        <Popover.Portal>
          <Popover.Content className="popover date-popover" align="start" sideOffset={4}>
            {offered.length === 0 ? (
              <p className="muted small">No data available</p>
            ) : (
              <DayPicker
                className="report-calendar"
                mode="single"
                autoFocus
                showOutsideDays
                selected={selectedDay}
                defaultMonth={selectedDay ?? newest}
                startMonth={oldest}
                endMonth={newest}
                disabled={(day: Date) => !offered.includes(dateOfDay(day))}
                onSelect={(_: Date | undefined, day: Date) => {
                  const date = dateOfDay(day);
                  if (!offered.includes(date)) return;
                  view.select(date);
                  setOpen(false);
                }}
              />
            )}
          </Popover.Content>
        </Popover.Portal>
      </Popover.Root>
    </div>
  );
}

const ManualDialog = memo(function ManualDialog({ view, s }: ViewProps) {
  const now = new Date();
  const { from, to } = manualCreationRange(now);
  return (
    <Dialog.Root open={s.manualOpen} onOpenChange={(open) => view.openManual(open)}>
      <Dialog.Portal>
        <Dialog.Overlay className="dialog-overlay" />
        <Dialog.Content className="dialog manual-dialog">
          <Dialog.Title className="dialog-title">Create Report for Past Date</Dialog.Title>
          <Dialog.Description className="muted small">
            Select a past date within the last month. Dates that already have a report and future dates are disabled.
          </Dialog.Description>
          <DayPicker
            className="default-calendar"
            mode="single"
            showOutsideDays
            selected={s.manualDay ?? undefined}
            defaultMonth={to}
            startMonth={from}
            endMonth={to}
            disabled={(day: Date) => manualDayDisabled(day, now, s.datesWithReports)}
            onSelect={(day: Date | undefined) => view.chooseManualDay(day ?? null)}
          />
          <div className="dialog-footer">
            <Button variant="outline" onClick={() => view.openManual(false)}>Cancel</Button>
            <Button disabled={!s.manualDay || s.creating} onClick={() => void view.createManual()}>
              {s.creating ? "Creating..." : "Create Report"}
            </Button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}, besidesWorking);

const DeleteDialog = memo(function DeleteDialog({ view, s }: ViewProps) {
  return (
    <AlertDialog.Root open={s.deleteOpen} onOpenChange={(open) => view.openDelete(open)}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="dialog-overlay" />
        <AlertDialog.Content className="dialog">
          <AlertDialog.Title className="dialog-title">Delete Report?</AlertDialog.Title>
          <AlertDialog.Description className="muted small">
            {`This will permanently remove the report for ${s.selected ? longDate(s.selected) : "this date"}. This action cannot be undone.`}
          </AlertDialog.Description>
          <div className="dialog-footer">
            <AlertDialog.Cancel asChild>
              <Button variant="outline">Cancel</Button>
            </AlertDialog.Cancel>
            {/* Not an Action: the dialog stays open until the deletion succeeds. */}
            <Button variant="destructive" disabled={s.deleting} onClick={() => void view.deleteReport()}>
              {s.deleting ? "Deleting..." : "Delete"}
            </Button>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}, besidesWorking);

const Header = memo(function Header({ view, s }: ViewProps) {
  const r = s.report;
  const canRegenerate = r && s.selected && r.status !== "approved" && r.source !== "manual";
  return (
    <header className="card report-header">
      <div className="report-heading">
        <span className="icon-tile">
          <TrendingUp size={20} aria-hidden="true" />
        </span>
        <div>
          <h2 className="card-title">Daily Activity Report</h2>
          <p className="muted small title-with-icon">
            <Calendar size={12} aria-hidden="true" />
            {s.selected ? longDate(s.selected) : "No date selected"}
          </p>
        </div>
      </div>
      <div className="report-actions">
        <DatePicker view={view} s={s} />
        {!s.datesLoading && (
          <Tip text="Create a report for a past date (within the last month)">
            <Button variant="outline" onClick={() => view.openManual(true)}>
              <FilePlus size={16} aria-hidden="true" /> Create manually
            </Button>
          </Tip>
        )}
        {canRegenerate && (
          <Tip text="Regenerate report from activity logs and sessions with fresh AI insights">
            <Button variant="outline" disabled={s.loading || s.editing} onClick={() => void view.regenerate()}>
              <RefreshCw size={16} aria-hidden="true" className={s.loading ? "spin" : undefined} />
              {s.loading ? "Regenerating..." : "Regenerate"}
            </Button>
          </Tip>
        )}
        {r && (
          <div className="report-status">
            {r.status === "approved" ? (
              <span className="status-badge approved"><CheckCircle size={14} aria-hidden="true" /> Approved</span>
            ) : (
              <span className="status-badge pending"><Clock size={14} aria-hidden="true" /> Pending</span>
            )}
            <span className="status-badge total mono"><Clock size={14} aria-hidden="true" /> Total: {formatDurationShort(r.total_minutes)}</span>
            {s.editing ? (
              <>
                <Button disabled={s.saving} onClick={() => void view.save()}>
                  <Save size={16} aria-hidden="true" className={s.saving ? "spin" : undefined} />
                  {s.saving ? "Saving..." : "Save Changes"}
                </Button>
                <Button variant="outline" disabled={s.saving} onClick={() => view.cancelEdit()}>
                  <X size={16} aria-hidden="true" /> Cancel
                </Button>
              </>
            ) : (
              r.status === "pending" && (
                <>
                  <Tip text="Mark this report as approved. Approved reports can't be edited later.">
                    <Button className="btn-approve" disabled={s.approving} onClick={() => void view.approve()}>
                      <Check size={16} aria-hidden="true" className={s.approving ? "spin" : undefined} />
                      {s.approving ? "Approving..." : "Approve Report"}
                    </Button>
                  </Tip>
                  <Tip text="Permanently remove this report. Cannot be undone.">
                    <Button variant="destructive" disabled={s.deleting} onClick={() => view.openDelete(true)}>
                      <Trash2 size={16} aria-hidden="true" /> Delete Report
                    </Button>
                  </Tip>
                </>
              )
            )}
          </div>
        )}
      </div>
    </header>
  );
}, besidesWorking);

function Figure({ title, Icon, iconColor, value }: { title: string; Icon: typeof Clock; iconColor?: string; value: ReactNode }) {
  return (
    <section className="card stat-card">
      <header className="stat-head">
        <h3 className="stat-title">{title}</h3>
        <Icon size={16} color={iconColor} className={iconColor ? undefined : "muted"} aria-hidden="true" />
      </header>
      <div className="stat-value">{value}</div>
    </section>
  );
}

function Report({ view, s }: { view: ReportView; s: ReportViewState }) {
  const report = s.report!;
  const shown = s.editing ? s.working : report.sessions;
  // The figures follow the edits in a background render, so that a keystroke repaints its field first.
  const figures = useDeferredValue(shown);
  const { little, line } = littleData(figures);
  return (
    <div className="report">
      {!little && (
        <div className="figure-row">
          <Figure title="Productive Time" Icon={TrendingUp} value={formatDurationShort(report.productive_minutes)} />
          <Figure title="Focus Score" Icon={Code} iconColor="var(--development)" value={<>{report.focus_score}<span className="muted small">/100</span></>} />
          <Figure title="Work Sessions" Icon={Clock} iconColor="var(--meetings)" value={report.sessions.length} />
          <Figure title="Interruptions" Icon={AlertTriangle} iconColor="var(--destructive)" value={report.insights.focus_interruptions} />
        </div>
      )}
      {report.day_summary && (
        <Card className="day-summary">
          <h3 className="caption">Day Summary</h3>
          <p>{report.day_summary}</p>
        </Card>
      )}
      {little && (
        <div className="little-data" role="note">
          <AlertTriangle size={18} aria-hidden="true" />
          <div>
            <div className="little-title">Not enough activity captured yet</div>
            <p className="small">
              We’ll show your timeline, but we’re hiding charts and AI insights until there’s more data (need at least 2 sessions and 10 minutes of activity).
            </p>
            <p className="small muted">{line}</p>
          </div>
        </div>
      )}
      <div className={little ? "report-columns single" : "report-columns"}>
        <div className="timeline-column">
          {!s.editing && report.status === "pending" && (
            <Tip text="Edit session details, add or remove sessions, and modify the timeline">
              <Button variant="outline" className="edit-timeline" onClick={() => view.startEdit()}>
                <Pencil size={16} aria-hidden="true" /> Edit Timeline
              </Button>
            </Tip>
          )}
          {s.editing ? (
            <EditableActivityTimeline sessions={s.working} onChange={(next) => view.edit(next)} />
          ) : (
            <ActivityTimeline sessions={report.sessions} />
          )}
        </div>
        {!little && (
          <div className="chart-column">
            <CategoryChart data={report.category_breakdown} />
            <AppUsageChart sessions={figures} />
          </div>
        )}
      </div>
      {!little && <FocusMetrics insights={report.insights} focusScore={report.focus_score} sessions={figures} />}
    </div>
  );
}

function Content({ view, s }: { view: ReportView; s: ReportViewState }) {
  if (!s.datesLoading && offeredDates(s).length === 0 && !s.report) {
    return (
      <Card className="report-message">
        <span className="icon-tile"><CalendarDays size={24} aria-hidden="true" /></span>
        <h2 className="card-title">No Activity Data Yet</h2>
        <p className="muted">
          Start tracking your activities to generate daily reports. Once you have activity data, you'll be able to view insights and analytics here.
        </p>
        <ul className="plain-list">
          <li>Track your work sessions</li>
          <li>Generate AI-powered insights</li>
          <li>Improve your productivity</li>
        </ul>
      </Card>
    );
  }
  if (!s.selected) {
    return (
      <Card className="report-message">
        <span className="icon-tile"><CalendarDays size={24} aria-hidden="true" /></span>
        <h2 className="card-title">Select a Date</h2>
        <p className="muted">Choose a date from the dropdown above to view or generate a daily report for that specific day.</p>
      </Card>
    );
  }
  if (!s.report) {
    return (
      <Card className="report-message">
        <h2 className="card-title">Ready to Generate Report</h2>
        <p className="muted">You've selected <strong>{longDate(s.selected)}</strong></p>
        <Button className="tall" disabled={s.loading} onClick={() => void view.regenerate()}>
          <TrendingUp size={18} aria-hidden="true" /> Generate Daily Report
        </Button>
        <p className="muted small">AI-powered insights • Activity timeline • Productivity metrics</p>
      </Card>
    );
  }
  return <Report view={view} s={s} />;
}

export const defaultReportViewDeps = (refreshOverviewCache: () => Promise<void>): ReportViewDeps => ({
  api: activityApi,
  refreshOverviewCache,
  toast: { success: (t) => toast.success(t), error: (t) => toast.error(t) },
  report: captureException,
});

export function ReportsTab({ userId, refreshOverviewCache }: { userId: string | undefined; refreshOverviewCache: () => Promise<void> }) {
  // The refresh is the current user's: the view outlives a change of user id.
  const refresh = useRef(refreshOverviewCache);
  refresh.current = refreshOverviewCache;
  const [view] = useState(() => new ReportView(defaultReportViewDeps(() => refresh.current())));
  const s = useSyncExternalStore(view.subscribe, view.get);
  useEffect(() => {
    view.attach();
    return () => view.dispose();
  }, [view]);
  useEffect(() => {
    view.setUser(userId);
  }, [view, userId]);
  // What the first choice of a day runs: the calendar and a report. Drawn out of sight and taken down
  // at once, in the view's read-only state, so that none of its controls is ever reachable.
  useEffect(
    () =>
      warmOnce(() => {
        const report = warmUpReport(dateOfDay(new Date()));
        return (
          <>
            <DayPicker className="report-calendar" mode="single" showOutsideDays selected={localDay(report.date) ?? undefined} />
            <Report view={view} s={{ ...INITIAL_VIEW, datesLoading: false, selected: report.date, report, working: report.sessions }} />
          </>
        );
      }),
    [view],
  );

  let body: ReactNode;
  if (s.loading && !s.report) {
    body = (
      <div className="center-screen" role="status">
        <RefreshCw size={32} className="spin" aria-hidden="true" />
        <p className="muted">Generating your daily narrative...</p>
      </div>
    );
  } else if (s.error && !s.report) {
    body = (
      <div className="center-screen" role="alert">
        <p className="destructive">{s.error}</p>
        <Button onClick={() => view.tryAgain()}>Try Again</Button>
      </div>
    );
  } else {
    body = (
      <div className="reports">
        <Header view={view} s={s} />
        <Content view={view} s={s} />
      </div>
    );
  }
  return (
    <Tooltip.Provider delayDuration={300}>
      {body}
      <ManualDialog view={view} s={s} />
      <DeleteDialog view={view} s={s} />
    </Tooltip.Provider>
  );
}
