// Report dates are calendar days: formed from a day's local year, month and day, and read back as
// local midnight. new Date("YYYY-MM-DD") would be UTC midnight, the day before west of UTC.
const pad = (n: number) => String(n).padStart(2, "0");

export const dateOfDay = (day: Date) => `${day.getFullYear()}-${pad(day.getMonth() + 1)}-${pad(day.getDate())}`;

export function localDay(date: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return null;
  const day = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return dateOfDay(day) === date ? day : null;
}

// The en-US forms, each formatter made once: making one costs more than a render of the header,
// which shows both forms on every keystroke of an edit. They format the day's own calendar date as
// UTC, so a change of the zone never moves it.
const LONG = new Intl.DateTimeFormat("en-US", { weekday: "long", month: "long", day: "numeric", year: "numeric", timeZone: "UTC" });
const SHORT = new Intl.DateTimeFormat("en-US", { month: "short", day: "numeric", year: "numeric", timeZone: "UTC" });

function formatDay(date: string, form: Intl.DateTimeFormat): string {
  const day = localDay(date);
  return day ? form.format(Date.UTC(day.getFullYear(), day.getMonth(), day.getDate())) : date;
}

export const longDate = (date: string) => formatDay(date, LONG);

export const shortDate = (date: string) => formatDay(date, SHORT);

const addDays = (day: Date, n: number) => new Date(day.getFullYear(), day.getMonth(), day.getDate() + n);

// Days a report may be made by hand for: from 30 days back to yesterday, none that has a report.
export function manualCreationRange(now: Date): { from: Date; to: Date } {
  return { from: addDays(now, -30), to: addDays(now, -1) };
}

export function manualDayDisabled(day: Date, now: Date, datesWithReports: readonly string[]): boolean {
  const { from, to } = manualCreationRange(now);
  const date = dateOfDay(day);
  return date < dateOfDay(from) || date > dateOfDay(to) || datesWithReports.includes(date);
}

// A date added to a list of dates, once, newest first.
export const withDate = (dates: readonly string[], date: string) =>
  (dates.includes(date) ? [...dates] : [...dates, date]).sort((a, b) => (a < b ? 1 : a > b ? -1 : 0));
