// Short texts for minute counts and timestamps, and the user's time zone for the service.

// Halves upwards, also for values that binary floating point stores a hair below the half
// (toFixed would print 87 minutes as 1.4 hours).
export function roundTo(value: number, decimals: number): number {
  const factor = 10 ** decimals;
  return Math.round(value * factor + 1e-9) / factor;
}

const plural = (value: number, unit: string) => `${value} ${unit}${value === 1 ? "" : "s"}`;

export function formatDuration(minutes: number): string {
  if (minutes === 0) return "0 mins";
  if (minutes < 60) return plural(roundTo(minutes, 0), "min");
  if (minutes % 60 === 0) return plural(minutes / 60, "hr");
  return plural(roundTo(minutes / 60, 1), "hr");
}

export function formatDurationShort(minutes: number): string {
  if (minutes < 60) return `${roundTo(minutes, 0)}m`;
  let hours = Math.floor(minutes / 60);
  let rest = roundTo(minutes - hours * 60, 0);
  if (rest === 60) {
    hours += 1;
    rest = 0;
  }
  return rest === 0 ? `${hours}h` : `${hours}h ${rest}m`;
}

// One formatter for every call: building one per call costs a quarter of a millisecond, and a
// report's timeline formats thousands of times. It works in UTC on the local wall-clock time, so it
// follows the zone's offset at each instant (and a change of TZ) without being rebuilt.
let clockFormat: Intl.DateTimeFormat | null = null;

// An unreadable timestamp gives "" rather than "Invalid Date".
export function formatTime12h(timestamp: string): string {
  try {
    const date = new Date(timestamp);
    if (Number.isNaN(date.getTime())) return "";
    clockFormat ??= new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit", hour12: true, timeZone: "UTC" });
    const wall = new Date(date.getTime() - date.getTimezoneOffset() * 60_000);
    return clockFormat.format(wall).replace(/\u202f/g, " ");
  } catch {
    return "";
  }
}

export function formatTimeRange(start?: string | null, end?: string | null): string {
  if (!start || !end) return "N/A";
  const from = formatTime12h(start);
  const to = formatTime12h(end);
  return from === "" || to === "" ? "N/A" : `${from} - ${to}`;
}

export function detectTimezone(): string {
  try {
    const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    if (zone) return zone;
  } catch {
    // reported below
  }
  console.warn("Failed to detect timezone, defaulting to UTC");
  return "UTC";
}

const COUNTRY_ZONES: Record<string, string[]> = {
  US: ["America/New_York", "America/Los_Angeles", "America/Chicago", "America/Denver", "America/Phoenix"],
  CA: ["America/Toronto", "America/Vancouver"],
  GB: ["Europe/London"], FR: ["Europe/Paris"], DE: ["Europe/Berlin"], IT: ["Europe/Rome"], ES: ["Europe/Madrid"],
  NL: ["Europe/Amsterdam"], BE: ["Europe/Brussels"], CH: ["Europe/Zurich"], AT: ["Europe/Vienna"],
  SE: ["Europe/Stockholm"], NO: ["Europe/Oslo"], DK: ["Europe/Copenhagen"], FI: ["Europe/Helsinki"],
  PL: ["Europe/Warsaw"], CZ: ["Europe/Prague"], GR: ["Europe/Athens"], TR: ["Europe/Istanbul"], RU: ["Europe/Moscow"],
  JP: ["Asia/Tokyo"], KR: ["Asia/Seoul"], CN: ["Asia/Shanghai"], HK: ["Asia/Hong_Kong"], SG: ["Asia/Singapore"],
  IN: ["Asia/Kolkata", "Asia/Mumbai"], AE: ["Asia/Dubai"], TH: ["Asia/Bangkok"], ID: ["Asia/Jakarta"],
  PH: ["Asia/Manila"], MY: ["Asia/Kuala_Lumpur"], VN: ["Asia/Ho_Chi_Minh"], TW: ["Asia/Taipei"],
  AU: ["Australia/Sydney", "Australia/Melbourne", "Australia/Brisbane", "Australia/Perth"], NZ: ["Pacific/Auckland"],
  EG: ["Africa/Cairo"], ZA: ["Africa/Johannesburg"], NG: ["Africa/Lagos"],
  MX: ["America/Mexico_City"], BR: ["America/Sao_Paulo"], AR: ["America/Buenos_Aires"], PE: ["America/Lima"],
  CO: ["America/Bogota"],
};

export const TIMEZONE_COUNTRIES: ReadonlyMap<string, string> = new Map(
  Object.entries(COUNTRY_ZONES).flatMap(([country, zones]) => zones.map((zone) => [zone, country] as const)),
);

export function inferCountryFromTimezone(name: string): string | undefined {
  return TIMEZONE_COUNTRIES.get(name);
}

export function detectTimezoneInfo(): { timezone: string; country?: string } {
  const timezone = detectTimezone();
  const country = inferCountryFromTimezone(timezone);
  return country ? { timezone, country } : { timezone };
}
