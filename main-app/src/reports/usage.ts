// The figures of a report's charts and focus card, computed from the shown sessions so that they
// follow the edits.
import type { Session } from "../lib/activity";
import { formatDuration, roundTo } from "../lib/time";

export const APP_COLORS = [
  "#3b82f6", "#10b981", "#f59e0b", "#ef4444", "#8b5cf6", "#ec4899", "#06b6d4", "#f97316", "#84cc16", "#14b8a6",
  "#6366f1", "#a855f7", "#22c55e", "#eab308", "#64748b",
] as const;
const OTHERS_COLOR = APP_COLORS[APP_COLORS.length - 1];

export interface AppUsage {
  name: string;
  hours: number;
  sessions: number;
  color: string;
}

// Each session's time split equally over its named applications; a name listed twice gets two shares.
function shares(sessions: readonly Session[], unit: number): Map<string, { amount: number; sessions: number }> {
  const totals = new Map<string, { amount: number; sessions: number }>();
  for (const s of sessions) {
    const names = (s.apps ?? []).map((a) => a.trim()).filter((a) => a !== "");
    if (names.length === 0) continue;
    const share = s.duration_minutes / unit / names.length;
    for (const name of names) {
      const t = totals.get(name) ?? { amount: 0, sessions: 0 };
      t.amount += share;
      t.sessions += 1;
      totals.set(name, t);
    }
  }
  return totals;
}

// Largest first; the sort is stable, so equal times keep the order in which they were first met.
const ranked = (totals: Map<string, { amount: number; sessions: number }>) =>
  [...totals].sort((a, b) => b[1].amount - a[1].amount);

export function calculateAppUsage(sessions: readonly Session[]): AppUsage[] {
  const order = ranked(shares(sessions, 60));
  const top = order.slice(0, 10).map(([name, t], i) => ({ name, hours: t.amount, sessions: t.sessions, color: APP_COLORS[i] }));
  const rest = order.slice(10);
  if (rest.length === 0) return top;
  return [
    ...top,
    {
      name: "Others",
      hours: rest.reduce((sum, [, t]) => sum + t.amount, 0),
      sessions: rest.reduce((sum, [, t]) => sum + t.sessions, 0),
      color: OTHERS_COLOR,
    },
  ];
}

export function calculateTopApps(sessions: readonly Session[]): { name: string; minutes: number; text: string }[] {
  return ranked(shares(sessions, 1))
    .slice(0, 3)
    .map(([name, t]) => ({ name, minutes: t.amount, text: formatDuration(t.amount) }));
}

// One decimal, halves upwards, always printed with its decimal ("50.0").
export function oneDecimal(value: number): string {
  const r = roundTo(value, 1);
  return Number.isInteger(r) ? `${r}.0` : String(r);
}

export const percentOf = (value: number, total: number) => (total === 0 ? "0.0" : oneDecimal((value / total) * 100));

export const hoursText = (hours: number) => `${oneDecimal(hours)}h`;

const USAGE_LABELS: Record<string, string> = {
  development: "Development", design: "Design", content_creation: "Content Creation", management: "Management",
  meetings: "Meetings", testing: "Testing", research: "Research", break: "Break", distraction: "Non-work",
};

// The first of the longest shown sessions, by its short title, else its type, else "Session".
export function longestSessionBadge(sessions: readonly Session[]): string | null {
  if (sessions.length === 0) return null;
  let longest = sessions[0];
  for (const s of sessions) if (s.duration_minutes > longest.duration_minutes) longest = s;
  const title = (longest.title ?? "").trim();
  const length = [...title].length;
  if (length >= 1 && length <= 24) return title;
  return Object.prototype.hasOwnProperty.call(USAGE_LABELS, longest.type) ? USAGE_LABELS[longest.type] : "Session";
}

// Under 2 sessions or under 10 minutes: no figures, charts or insights, only the timeline.
export function littleData(sessions: readonly Session[]): { little: boolean; line: string } {
  const total = sessions.reduce((sum, s) => sum + s.duration_minutes, 0);
  const n = sessions.length;
  return {
    little: n < 2 || total < 10,
    line: `Captured: ${n} session${n === 1 ? "" : "s"} • ${roundTo(total, 0)} min`,
  };
}
