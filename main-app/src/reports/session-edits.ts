// Changes to a report's sessions while it is edited. Every change returns new records; the list the
// report view holds is never changed in place.
import type { Session, TimeBlock } from "../lib/activity";

const MINUTE = 60_000;

// A picker's "9:00 AM" on the local calendar date of the timestamp it replaces. Text that already is
// a timestamp passes unchanged; an old value that cannot be read stays as it was.
export function pickerTimeToIso(old: string, picked: string): string {
  if (picked.includes("T")) return picked;
  const at = new Date(old);
  if (Number.isNaN(at.getTime())) return old;
  const [clock = "", period = ""] = picked.trim().split(" ");
  const [h = "", m = ""] = clock.split(":");
  let hour = parseInt(h, 10);
  const minute = parseInt(m, 10) || 0;
  if (Number.isNaN(hour)) return old;
  if (period === "PM" && hour !== 12) hour += 12;
  if (period === "AM" && hour === 12) hour = 0;
  at.setHours(hour, minute, 0, 0);
  return at.toISOString();
}

// Unrounded minutes from start to end, never negative; 0 when either end cannot be read.
export function spanMinutes(start: string, end: string): number {
  const from = new Date(start).getTime();
  const to = new Date(end).getTime();
  if (Number.isNaN(from) || Number.isNaN(to)) return 0;
  return Math.max(0, (to - from) / MINUTE);
}

export type SessionChange = Partial<Pick<Session, "type" | "title" | "description" | "start_time" | "end_time">>;

// Fields of the editor; start and end come from the session's own pickers ("9:00 AM").
export function changeSession(session: Session, change: SessionChange): Session {
  const next: Session = { ...session, ...change };
  if (change.start_time === undefined && change.end_time === undefined) return next;
  if (change.start_time !== undefined) next.start_time = pickerTimeToIso(session.start_time, change.start_time);
  if (change.end_time !== undefined) next.end_time = pickerTimeToIso(session.end_time, change.end_time);
  next.duration_minutes = spanMinutes(next.start_time, next.end_time);
  return next;
}

// A session with blocks spans from the earliest block start to the latest block end and lasts the
// sum of its blocks.
function withBlocks(session: Session, blocks: TimeBlock[]): Session {
  const time = (t: string) => new Date(t).getTime();
  let first = blocks[0];
  let last = blocks[0];
  for (const b of blocks) {
    if (time(b.start_time) < time(first.start_time)) first = b;
    if (time(b.end_time) > time(last.end_time)) last = b;
  }
  return {
    ...session,
    time_blocks: blocks,
    start_time: first.start_time,
    end_time: last.end_time,
    duration_minutes: blocks.reduce((sum, b) => sum + b.duration_minutes, 0),
  };
}

export function changeBlockTime(session: Session, index: number, edge: "start" | "end", picked: string): Session {
  const blocks = [...(session.time_blocks ?? [])];
  const old = blocks[index];
  if (!old) return session;
  const block =
    edge === "start"
      ? { ...old, start_time: pickerTimeToIso(old.start_time, picked) }
      : { ...old, end_time: pickerTimeToIso(old.end_time, picked) };
  block.duration_minutes = spanMinutes(block.start_time, block.end_time);
  blocks[index] = block;
  return withBlocks(session, blocks);
}

// "Add work period": 15 minutes after the last period ends, 30 minutes long.
export function addWorkPeriod(session: Session): Session {
  const blocks: TimeBlock[] =
    session.time_blocks && session.time_blocks.length > 0
      ? [...session.time_blocks]
      : [{ start_time: session.start_time, end_time: session.end_time, duration_minutes: session.duration_minutes }];
  const lastEnd = new Date(blocks[blocks.length - 1].end_time).getTime();
  if (Number.isNaN(lastEnd)) return session;
  blocks.push({
    start_time: new Date(lastEnd + 15 * MINUTE).toISOString(),
    end_time: new Date(lastEnd + 45 * MINUTE).toISOString(),
    duration_minutes: 30,
  });
  return withBlocks(session, blocks);
}

// One period left: it becomes the session's own span and the session has no blocks any more.
export function removeBlock(session: Session, index: number): Session {
  const blocks = (session.time_blocks ?? []).filter((_, i) => i !== index);
  if (blocks.length >= 2) return withBlocks(session, blocks);
  if (blocks.length === 1) {
    const [only] = blocks;
    return { ...session, start_time: only.start_time, end_time: only.end_time, duration_minutes: only.duration_minutes, time_blocks: null };
  }
  return { ...session, time_blocks: null };
}

// "Add Session": 09:00 to 10:00 local time on the first session's day, or today.
export function newSession(sessions: readonly Session[], now: Date = new Date()): Session {
  const id = sessions.reduce((max, s) => Math.max(max, s.id), 0) + 1;
  const firstStart = sessions.length > 0 ? new Date(sessions[0].start_time) : now;
  const day = Number.isNaN(firstStart.getTime()) ? now : firstStart;
  const at = (hour: number) => new Date(day.getFullYear(), day.getMonth(), day.getDate(), hour).toISOString();
  return {
    id,
    type: "development",
    title: "New Session",
    start_time: at(9),
    end_time: at(10),
    duration_minutes: 60,
    apps: [],
    description: "",
    key_activities: [],
    time_blocks: null,
  };
}

// The application list with the typed name added, or null when it is empty or already listed
// (the field then keeps its text).
export function withApp(apps: readonly string[], typed: string): string[] | null {
  const name = typed.trim();
  return name === "" || apps.includes(name) ? null : [...apps, name];
}

// Activities may repeat; only empty text is refused.
export function withActivity(activities: readonly string[], typed: string): string[] | null {
  const text = typed.trim();
  return text === "" ? null : [...activities, text];
}

export interface PickerParts {
  hour: number;
  minute: number;
  period: "AM" | "PM";
}

const DEFAULT_PARTS: PickerParts = { hour: 9, minute: 0, period: "AM" };

// Reads "h:mm AM"; anything else shows 9:00 AM.
export function readPickerValue(value: string | null | undefined): PickerParts {
  const parts = (value ?? "").trim().split(" ");
  if (parts.length !== 2) return DEFAULT_PARTS;
  const [clock, period] = parts;
  const pieces = clock.split(":");
  const leading = (text: string | undefined) => {
    const m = /^\d+/.exec(text ?? "");
    return m ? Number(m[0]) : Number.NaN;
  };
  const hour = leading(pieces[0]);
  const minuteRead = leading(pieces[1]);
  const minute = Number.isNaN(minuteRead) ? 0 : minuteRead;
  if (!(hour >= 1 && hour <= 12) || minute > 59 || (period !== "AM" && period !== "PM")) return DEFAULT_PARTS;
  return { hour, minute, period };
}

export const pickerText = ({ hour, minute, period }: PickerParts) => `${hour}:${String(minute).padStart(2, "0")} ${period}`;

// What a picker is given: the en-US form, whatever the web view's language, since the picker reads
// only that form and a misread value would show 9:00 AM and overwrite the real time.
export function pickerValue(timestamp: string): string {
  const at = new Date(timestamp);
  if (Number.isNaN(at.getTime())) return "";
  return at.toLocaleTimeString("en-US", { hour: "numeric", minute: "2-digit", hour12: true }).replace(/\u202f/g, " ");
}
