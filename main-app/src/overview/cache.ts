// The overview's statistics: one service call per user and UTC day, kept in local storage, and
// the texts the dashboard derives from them.
import { captureException } from "@vexamora/page-kit";
import { localDay, shortDate } from "../reports/dates";
import { activityApi, NON_PRODUCTIVE_TYPES, type DailyReport, type OverviewStats } from "../lib/activity";

export const CACHE_PREFIX = "overview_stats_";

type CacheStorage = Pick<Storage, "getItem" | "setItem" | "removeItem" | "key" | "length">;

export interface OverviewDeps {
  storage: CacheStorage;
  now: () => Date;
  getOverviewStats: (userId: string, date: string) => Promise<OverviewStats>;
  report: (failure: unknown) => void;
}

export const defaultOverviewDeps = (): OverviewDeps => ({
  storage: localStorage,
  now: () => new Date(),
  getOverviewStats: (userId, date) => activityApi.getOverviewStats(userId, date),
  report: captureException,
});

export const getCacheKey = (userId: string, date: string) => `${CACHE_PREFIX}${userId}_${date}`;

export const utcDate = (at: Date) => at.toISOString().slice(0, 10);

interface CacheEntry {
  fetchedOn: string;
  stats: OverviewStats;
  cachedAt: string;
}

function readEntry(text: string | null): Partial<CacheEntry> | null {
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === "object" ? (value as Partial<CacheEntry>) : null;
  } catch {
    return null;
  }
}

// The entry last read for a load, by its text: a same-day revisit then hands the tab the very
// statistics it shows already, and the tab skips a render that would change nothing.
let lastRead: { text: string; entry: Partial<CacheEntry> | null } | null = null;

function readCached(text: string | null): Partial<CacheEntry> | null {
  if (text === null) return null;
  if (lastRead?.text !== text) lastRead = { text, entry: readEntry(text) };
  return lastRead.entry;
}

function writeEntry(deps: OverviewDeps, userId: string, stats: OverviewStats) {
  const at = deps.now();
  const today = utcDate(at);
  const entry: CacheEntry = { fetchedOn: today, stats, cachedAt: at.toISOString() };
  deps.storage.setItem(getCacheKey(userId, today), JSON.stringify(entry));
}

// Keys are collected first: removing while walking the storage would skip the key after each removal.
export function cleanupOldCache(deps: Pick<OverviewDeps, "storage" | "now">) {
  try {
    const local = deps.now();
    const cutoff = utcDate(new Date(local.getFullYear(), local.getMonth(), local.getDate() - 7,
      local.getHours(), local.getMinutes(), local.getSeconds(), local.getMilliseconds()));
    const keys: string[] = [];
    for (let i = 0; i < deps.storage.length; i++) {
      const key = deps.storage.key(i);
      if (key?.startsWith(CACHE_PREFIX)) keys.push(key);
    }
    for (const key of keys) {
      const entry = readEntry(deps.storage.getItem(key));
      // An entry without a readable date could never be used again.
      if (!entry || typeof entry.fetchedOn !== "string" || entry.fetchedOn < cutoff) deps.storage.removeItem(key);
    }
  } catch (failure) {
    console.warn("Failed to cleanup old cache:", failure);
  }
}

export interface OverviewResult {
  stats: OverviewStats | null;
  reportDate: string;
  error: string | null;
}

// One load of the tab: the day's cached reply when there is one, else the service's. A cached day
// is answered at once rather than as a promise, so that the tab shows it in the same render that
// set it loading and a revisit paints the dashboard in its first frame.
export function loadOverview(userId: string, deps: OverviewDeps): OverviewResult | Promise<OverviewResult> {
  cleanupOldCache(deps);
  const today = utcDate(deps.now());
  try {
    const cached = readCached(deps.storage.getItem(getCacheKey(userId, today)));
    if (cached && cached.fetchedOn === today && cached.stats) {
      return { stats: cached.stats, reportDate: cached.stats.report_date ?? "", error: null };
    }
  } catch (failure) {
    return failedLoad(failure, deps);
  }
  return fetchOverview(userId, today, deps);
}

async function fetchOverview(userId: string, today: string, deps: OverviewDeps): Promise<OverviewResult> {
  try {
    const stats = await deps.getOverviewStats(userId, today);
    if (!stats?.report) return { stats: null, reportDate: "", error: null };
    writeEntry(deps, userId, stats);
    return { stats, reportDate: stats.report_date ?? "", error: null };
  } catch (failure) {
    return failedLoad(failure, deps);
  }
}

function failedLoad(failure: unknown, deps: OverviewDeps): OverviewResult {
  deps.report(failure);
  console.error("Failed to fetch overview data:", failure);
  const message = failure instanceof Error ? failure.message : "";
  return { stats: null, reportDate: "", error: message || "Failed to load overview data" };
}

// After a change to a report: today's entry follows the service, without showing anything.
export async function refreshOverviewCache(userId: string, deps: OverviewDeps): Promise<void> {
  try {
    const stats = await deps.getOverviewStats(userId, utcDate(deps.now()));
    if (stats?.report) writeEntry(deps, userId, stats);
    else deps.storage.removeItem(getCacheKey(userId, utcDate(deps.now())));
  } catch (failure) {
    deps.report(failure);
    console.error("Failed to refresh overview cache:", failure);
    // The next visit asks the service again rather than show what may be stale.
    const own = `${CACHE_PREFIX}${userId}_`;
    const keys: string[] = [];
    for (let i = 0; i < deps.storage.length; i++) {
      const key = deps.storage.key(i);
      if (key?.startsWith(own)) keys.push(key);
    }
    for (const key of keys) deps.storage.removeItem(key);
  }
}

export function getDateLabel(reportDate: string, now: Date = new Date()): string {
  if (!reportDate) return "Overview";
  const calendarDay = localDay(reportDate);
  const day = calendarDay ?? new Date(reportDate);
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (day.getFullYear() === yesterday.getFullYear() && day.getMonth() === yesterday.getMonth() && day.getDate() === yesterday.getDate()) {
    return "Yesterday's Overview";
  }
  const text = calendarDay ? shortDate(reportDate) : day.toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" });
  return `Overview - ${text}`;
}

export const getProductiveSessionsCount = (report: DailyReport) =>
  report.sessions.filter((s) => !NON_PRODUCTIVE_TYPES.includes(s.type)).length;
