// The report's focus card: the report's own score, peak window and longest session, and the top
// tools and longest-session badge of the shown sessions (which follow the edits).
import { Clock, Target, TrendingUp, Zap, type LucideIcon } from "lucide-react";
import { memo, type ReactNode } from "react";
import type { Insights, Session } from "../lib/activity";
import { formatDuration, formatTimeRange } from "../lib/time";
import { Card } from "../ui";
import { TypeBadge } from "./ActivityTimeline";
import { calculateTopApps, longestSessionBadge } from "./usage";

function Block({ heading, Icon, children }: { heading: string; Icon: LucideIcon; children: ReactNode }) {
  return (
    <div className="focus-block">
      <h3 className="focus-heading">
        <Icon size={16} aria-hidden="true" />
        {heading}
      </h3>
      {children}
    </div>
  );
}

export const FocusMetrics = memo(function FocusMetrics({ insights, focusScore, sessions }: {
  insights: Insights;
  focusScore: number;
  sessions: readonly Session[];
}) {
  const badge = longestSessionBadge(sessions);
  const tools = calculateTopApps(sessions);
  return (
    <Card title="Focus & Productivity Insights" description="Key metrics and patterns from your workday" className="focus-card">
      <div className="focus-blocks">
        <Block heading="Focus Score" Icon={Target}>
          <div className="focus-figure">
            {focusScore}
            <span className="muted small">/100</span>
          </div>
          <div className="focus-meter">
            <div style={{ width: `${Math.min(100, Math.max(0, focusScore))}%` }} />
          </div>
          <p className="muted small">Excellent focus with minimal context switches</p>
        </Block>
        <Block heading="Peak Hours" Icon={TrendingUp}>
          <div className="focus-value">{formatTimeRange(insights.peak_productivity_start, insights.peak_productivity_end)}</div>
          <TypeBadge color="var(--development)">Deep Work Session</TypeBadge>
          <p className="muted small">Your most productive time window today</p>
        </Block>
        <Block heading="Longest Session" Icon={Clock}>
          <div className="focus-figure">{formatDuration(insights.longest_session_minutes)}</div>
          {badge !== null && <TypeBadge color="var(--development)">{badge}</TypeBadge>}
          <p className="muted small">Sustained focus without major breaks</p>
        </Block>
        <Block heading="Top Tools" Icon={Zap}>
          {sessions.length === 0 ? (
            <p className="muted small">No session data available</p>
          ) : tools.length === 0 ? (
            <p className="muted small">No app usage data</p>
          ) : (
            <ul className="plain-list focus-tools">
              {tools.map((t) => (
                <li key={t.name} className="list-line">
                  <span className="grow">{t.name}</span>
                  <span className="mono small">{t.text}</span>
                </li>
              ))}
            </ul>
          )}
        </Block>
      </div>
      {insights.focus_interruptions > 2 && (
        <div className="focus-warning" role="note">
          <span className="focus-warning-mark">!</span>
          <div>
            <div className="focus-warning-title">{`${insights.focus_interruptions} context switches detected`}</div>
            <p className="small">
              Consider batching similar tasks together to maintain deeper focus states. Your productivity could improve by
              minimizing application switching during deep work sessions.
            </p>
          </div>
        </div>
      )}
    </Card>
  );
});
