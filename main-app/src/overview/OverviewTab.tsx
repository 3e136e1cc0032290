// The overview tab: the statistics of the latest report in three rows of cards and the quick actions.
import {
  AlertCircle, BarChart3, Camera, Clock, Eye, Monitor, PieChart, Square, Target, TrendingUp, Zap,
  type LucideIcon,
} from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { ScreenshotTaker } from "../frame/ScreenshotTaker";
import { formatDuration, formatDurationShort, formatTimeRange } from "../lib/time";
import type { OverviewStats } from "../lib/activity";
import { Button, Card, LoadingScreen } from "../ui";
import {
  defaultOverviewDeps, getDateLabel, getProductiveSessionsCount, loadOverview, refreshOverviewCache,
  type OverviewDeps,
} from "./cache";

export interface OverviewState {
  stats: OverviewStats | null;
  loading: boolean;
  error: string | null;
  reportDate: string;
}

// The tab's state lives with the window frame, so a change of tab keeps it; each activation loads
// again (from the cache when it can).
export function useOverview(userId: string | undefined, active: boolean, deps: OverviewDeps = defaultOverviewDeps()) {
  const [state, setState] = useState<OverviewState>({ stats: null, loading: true, error: null, reportDate: "" });
  const depsRef = useRef(deps);
  // Only the latest load may set the state: a slow reply for an earlier user must not land later.
  const latest = useRef(0);

  const fetchOverviewData = useCallback(async () => {
    if (!userId) return;
    const mine = ++latest.current;
    const loaded = loadOverview(userId, depsRef.current);
    if (!(loaded instanceof Promise)) {
      // A cached day is shown at once, with no loading frame; the very statistics shown already (a
      // revisit) make no render at all.
      setState((s) =>
        !s.loading && s.stats === loaded.stats && s.reportDate === loaded.reportDate && s.error === loaded.error
          ? s
          : { ...loaded, loading: false });
      return;
    }
    setState((s) => ({ ...s, loading: true, error: null }));
    const result = await loaded;
    if (mine === latest.current) setState({ ...result, loading: false });
  }, [userId]);

  const refreshCache = useCallback(async () => {
    if (userId) await refreshOverviewCache(userId, depsRef.current);
  }, [userId]);

  useEffect(() => {
    if (active && userId) void fetchOverviewData();
  }, [active, userId, fetchOverviewData]);

  return { state, fetchOverviewData, refreshOverviewCache: refreshCache };
}

function Stat({ title, Icon, value, line }: { title: ReactNode; Icon: LucideIcon; value: ReactNode; line: ReactNode }) {
  return (
    <section className="card stat-card">
      <header className="stat-head">
        <h3 className="stat-title">{title}</h3>
        <Icon size={16} className="muted" aria-hidden="true" />
      </header>
      <div className="stat-value">{value}</div>
      <p className="muted small">{line}</p>
    </section>
  );
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

function Dashboard({ stats, reportDate }: { stats: OverviewStats; reportDate: string }) {
  const report = stats.report!;
  const insights = report.insights;
  return (
    <div className="overview">
      <h2 className="overview-heading">{getDateLabel(reportDate)}</h2>
      <div className="stat-row">
        <Stat title="Focus Time" Icon={Clock} value={formatDurationShort(report.productive_minutes)}
          line={`Out of ${formatDurationShort(report.total_minutes)} total`} />
        <Stat title="Productivity Score" Icon={TrendingUp} value={`${report.focus_score}%`} line="Focus quality rating" />
        <Stat title="Work Sessions" Icon={Target} value={getProductiveSessionsCount(report)}
          line={`${report.sessions.length} total sessions`} />
        <Stat title={<>Uploaded<br />Screenshots</>} Icon={Camera} value={stats.screenshot_count}
          line="Previous day screenshots uploaded" />
      </div>
      <div className="stat-row">
        <Stat title="Distractions" Icon={Eye} value={insights.focus_interruptions} line="Focus interruptions" />
        <Stat title="Peak Productivity" Icon={Zap}
          value={formatTimeRange(insights.peak_productivity_start, insights.peak_productivity_end)} line="Most productive time" />
        <Stat title="Longest Session" Icon={Clock} value={formatDuration(insights.longest_session_minutes)}
          line="Deepest focus period" />
        {stats.average_session_duration_minutes !== null && stats.average_session_duration_minutes !== undefined && (
          <Stat title="Avg Session" Icon={BarChart3} value={formatDuration(stats.average_session_duration_minutes)}
            line="Mean session length" />
        )}
      </div>
      <div className="list-row">
        <Card title={<span className="title-with-icon"><Monitor size={18} aria-hidden="true" />Top Apps</span>}
          description="Most used applications" className="top-apps">
          {stats.top_apps.length === 0 ? (
            <p className="muted small">No app data available</p>
          ) : (
            <ol className="plain-list">
              {stats.top_apps.map((app, i) => (
                <li key={`${app.app}-${i}`} className="list-line">
                  <span className="rank-tile">{i + 1}</span>
                  <span className="grow">
                    <span className="list-name">{app.app}</span>
                    <span className="muted small">{plural(app.sessions, "session")}</span>
                  </span>
                  <span className="list-amount">{formatDuration(app.minutes)}</span>
                </li>
              ))}
            </ol>
          )}
        </Card>
        <Card title={<span className="title-with-icon"><PieChart size={18} aria-hidden="true" />Top Categories</span>}
          description="Activity breakdown" className="top-categories">
          {report.category_breakdown.length === 0 ? (
            <p className="muted small">No category data available</p>
          ) : (
            <ul className="plain-list">
              {report.category_breakdown.slice(0, 3).map((c, i) => (
                <li key={`${c.category}-${i}`} className="list-line">
                  <span className="category-dot" style={{ backgroundColor: c.color }} aria-hidden="true" />
                  <span className="grow">
                    <span className="list-name">{c.category}</span>
                    <span className="muted small">{`${Math.round(c.minutes)} minutes`}</span>
                  </span>
                  <span className="list-amount">{formatDurationShort(c.minutes)}</span>
                </li>
              ))}
            </ul>
          )}
        </Card>
      </div>
    </div>
  );
}

function QuickActions() {
  return (
    <Card title="Quick Actions" description="Instant productivity controls" className="quick-actions">
      <ScreenshotTaker />
      {[
        { label: "Focus Mode", Icon: Zap },
        { label: "Start Screen Recording", Icon: Square },
      ].map(({ label, Icon }) => (
        <Button key={label} variant="outline" className="wide tall coming-soon" disabled>
          <Icon size={18} aria-hidden="true" />
          {label}
          <span className="soon-badge">Coming Soon</span>
        </Button>
      ))}
    </Card>
  );
}

export function OverviewTab({ state, onRetry }: { state: OverviewState; onRetry: () => void }) {
  if (state.loading) return <LoadingScreen message="Loading overview data..." />;
  if (state.error) {
    return (
      <Card className="overview-message">
        <AlertCircle size={40} className="destructive" aria-hidden="true" />
        <h2 className="card-title">Failed to load data</h2>
        <p className="muted">{state.error}</p>
        <Button onClick={onRetry}>Try Again</Button>
      </Card>
    );
  }
  if (!state.stats?.report) {
    return (
      <Card className="overview-message">
        <Clock size={40} className="muted" aria-hidden="true" />
        <h2 className="card-title">No data available</h2>
        <p className="muted">Start tracking your activities to see your overview here.</p>
      </Card>
    );
  }
  return (
    <div className="overview-page">
      <Dashboard stats={state.stats} reportDate={state.reportDate} />
      <QuickActions />
    </div>
  );
}
