// The daily activity reports: the records the service sends and the page's report client.
import { apiUrl, serviceDetail } from "./api";
import { authFetch } from "./auth";

export type SessionType =
  | "development"
  | "design"
  | "content_creation"
  | "management"
  | "meetings"
  | "testing"
  | "research"
  | "break"
  | "distraction";

export const SESSION_TYPES: readonly SessionType[] = [
  "development", "design", "content_creation", "management", "meetings", "testing", "research", "break", "distraction",
];
export const NON_PRODUCTIVE_TYPES: readonly string[] = ["break", "distraction"];

export interface TimeBlock {
  start_time: string;
  end_time: string;
  duration_minutes: number;
}

export interface Session {
  id: number;
  // Any other text is shown unchanged.
  type: SessionType | (string & {});
  title: string;
  start_time: string;
  end_time: string;
  duration_minutes: number;
  apps: string[];
  description?: string;
  key_activities?: string[];
  time_blocks?: TimeBlock[] | null;
}

export interface CategoryBreakdown {
  category: string;
  minutes: number;
  color: string;
}

export interface Insights {
  peak_productivity_start: string | null;
  peak_productivity_end: string | null;
  longest_session_minutes: number;
  focus_interruptions: number;
}

export interface DailyReport {
  date: string;
  status: "pending" | "approved";
  source?: "auto" | "manual";
  total_minutes: number;
  productive_minutes: number;
  focus_score: number;
  day_summary?: string;
  sessions: Session[];
  category_breakdown: CategoryBreakdown[];
  insights: Insights;
}

export interface TopApp {
  app: string;
  minutes: number;
  sessions: number;
}

export interface OverviewStats {
  report: DailyReport | null;
  report_date: string | null;
  screenshot_count: number;
  screenshot_date: string;
  top_apps: TopApp[];
  active_vs_idle: { active_minutes: number; idle_minutes: number };
  average_session_duration_minutes: number | null;
}

export interface AvailableDates {
  dates: string[];
  datesWithReports: string[];
}

type Send = (url: string, init: RequestInit) => Promise<Response>;

async function bodyOf(response: Response): Promise<unknown> {
  try {
    return await response.json();
  } catch {
    return {};
  }
}

// Values are encoded, so that an id or a date with a reserved character still names itself.
const part = (value: string) => encodeURIComponent(value);

export function createActivityApi(send: Send = authFetch) {
  // authFetch's own failures (no session, no network) pass through unchanged.
  async function call(method: string, path: string, fallback: string, body?: unknown): Promise<Response> {
    const response = await send(apiUrl(path), {
      method,
      // Every call names JSON, the body-less GET and DELETE too.
      headers: { "Content-Type": "application/json" },
      ...(body === undefined ? {} : { body: JSON.stringify(body) }),
    });
    if (response.status < 200 || response.status > 299) throw new Error(serviceDetail(await bodyOf(response)) ?? fallback);
    return response;
  }
  const json = async <T>(method: string, path: string, fallback: string, body?: unknown): Promise<T> =>
    (await (await call(method, path, fallback, body)).json()) as T;

  return {
    generateDailyReport: (date: string, regenerateSessions: boolean) =>
      json<DailyReport>("POST", "activity/generate-report", "Failed to generate daily report", {
        date_str: date,
        regenerate_sessions: regenerateSessions,
      }),
    async getAvailableDates(): Promise<AvailableDates> {
      const reply = await json<{ dates?: string[]; dates_with_reports?: string[] } | null>(
        "GET",
        "activity/available-dates",
        "Failed to fetch available dates",
      );
      return { dates: reply?.dates ?? [], datesWithReports: reply?.dates_with_reports ?? [] };
    },
    getReport: (date: string) => json<DailyReport>("GET", `activity/report/${part(date)}`, "Failed to fetch report"),
    updateReport: (date: string, sessions: Session[]) =>
      json<DailyReport>("PUT", `activity/report/${part(date)}`, "Failed to update report", { sessions }),
    approveReport: (date: string) =>
      json<DailyReport>("POST", `activity/report/${part(date)}/approve`, "Failed to approve report"),
    createManualReport: (date: string) =>
      json<DailyReport>("POST", "activity/report/create-manual", "Failed to create manual report", { date_str: date }),
    async deleteReport(date: string): Promise<void> {
      await call("DELETE", `activity/report/${part(date)}`, "Failed to delete report");
    },
    getOverviewStats: (userId: string, date: string) =>
      json<OverviewStats>(
        "GET",
        `activity/overview-stats?user_id=${part(userId)}&date=${part(date)}`,
        "Failed to fetch overview stats",
      ),
  };
}

export type ActivityApi = ReturnType<typeof createActivityApi>;

// authFetch is looked up per call, so that a test can stand in for it.
export const activityApi: ActivityApi = createActivityApi((url, init) => authFetch(url, init));
