// The timeline bar of a daily report: the visible hours, their labels and the pieces of the bar.
import type { Session, TimeBlock } from "../lib/activity";

export interface TypeStyle {
  label: string;
  // Colour of the read-only timeline.
  color: string;
  // Colour of the editable timeline: the style sheet's palette.
  palette: string;
}

const KNOWN: Record<string, TypeStyle> = {
  development: { label: "Development", color: "#a855f7", palette: "var(--development)" },
  design: { label: "Design", color: "var(--design)", palette: "var(--design)" },
  content_creation: { label: "Content Creation", color: "var(--content_creation)", palette: "var(--content_creation)" },
  management: { label: "Management", color: "var(--management)", palette: "var(--management)" },
  meetings: { label: "Meeting", color: "#3b82f6", palette: "var(--meetings)" },
  testing: { label: "Testing", color: "#f59e0b", palette: "var(--testing)" },
  research: { label: "Research", color: "#10b981", palette: "var(--research)" },
  break: { label: "Break", color: "#6366f1", palette: "var(--break)" },
  distraction: { label: "Non-work", color: "#ef4444", palette: "var(--distraction)" },
};

export function typeStyle(type: string): TypeStyle {
  return Object.prototype.hasOwnProperty.call(KNOWN, type) ? KNOWN[type] : { label: type, color: "#888", palette: "#888" };
}

// The tiles' tint: the colour at 0x20 of 0xFF. A hex alpha suffix would not work on a variable or
// on a three-digit colour, so the colour is mixed instead.
export const tint = (color: string) => `color-mix(in srgb, ${color} ${((0x20 / 0xff) * 100).toFixed(2)}%, transparent)`;

// Minutes since local midnight, seconds ignored; NaN when the timestamp cannot be read.
export function minutesOfDay(timestamp: string | null | undefined): number {
  if (!timestamp) return Number.NaN;
  const at = new Date(timestamp);
  return Number.isNaN(at.getTime()) ? Number.NaN : at.getHours() * 60 + at.getMinutes();
}

export interface VisibleRange {
  firstHour: number;
  lastHour: number;
  start: number;
  end: number;
  span: number;
}

export function visibleRange(sessions: readonly Session[]): VisibleRange {
  let earliest = 480;
  let latest = 1080;
  for (const s of sessions) {
    const spans = s.time_blocks && s.time_blocks.length > 0 ? s.time_blocks : [s];
    for (const { start_time, end_time } of spans) {
      const from = minutesOfDay(start_time);
      const to = minutesOfDay(end_time);
      // A time of exactly midnight says nothing about the working day.
      if (from > 0 && from < earliest) earliest = from;
      if (to > 0 && to > latest) latest = to;
    }
  }
  const firstHour = Math.floor(earliest / 60);
  const lastHour = Math.ceil(latest / 60);
  const start = firstHour * 60;
  const end = (lastHour + 1) * 60;
  return { firstHour, lastHour, start, end, span: end - start };
}

export function hourLabel(hour: number): string {
  if (hour === 0 || hour === 24) return "12:00 AM";
  if (hour === 12) return "12:00 PM";
  return hour < 12 ? `${hour}:00 AM` : `${hour - 12}:00 PM`;
}

// One cell per hour up to midnight; every second cell carries the short form ("8a", "12p").
export function hourCells(range: VisibleRange): string[] {
  const cells: string[] = [];
  for (let hour = range.firstHour, i = 0; hour <= Math.min(range.lastHour + 1, 24); hour++, i++) {
    if (i % 2 !== 0) {
      cells.push("");
      continue;
    }
    const label = hourLabel(hour);
    cells.push(`${label.slice(0, label.indexOf(":"))}${label.endsWith("AM") ? "a" : "p"}`);
  }
  return cells;
}

export interface Piece {
  session: Session;
  // The block drawn, for a session of several work periods.
  block: TimeBlock | null;
  left: number;
  width: number;
  // Under 5 per cent: drawn at least 8 pixels wide and without icon.
  narrow: boolean;
}

export function timelinePieces(sessions: readonly Session[], range: VisibleRange): Piece[] {
  const piece = (session: Session, block: TimeBlock | null, start: string, length: number): Piece => {
    const minutes = minutesOfDay(start);
    const offset = Math.max(0, (Number.isNaN(minutes) ? range.start : minutes) - range.start);
    const width = Math.max(0.5, (length / range.span) * 100);
    return { session, block, left: Math.max(0, (offset / range.span) * 100), width, narrow: width < 5 };
  };
  const pieces = sessions.flatMap((s) =>
    s.time_blocks && s.time_blocks.length >= 2
      ? s.time_blocks.map((b) => piece(s, b, b.start_time, b.duration_minutes))
      : [piece(s, null, s.start_time, s.duration_minutes)],
  );
  // Array.prototype.sort is stable: ties keep the order of creation.
  return pieces.sort((a, b) => a.left - b.left);
}
