// Error reporting for the built pages. The settings are the same on every page except environment
// and release. Without a build-time reporting address the client is inert: it keeps its settings
// and drops every report, and nothing is ever loaded from the network.
import { API_BASE_URL } from "./service";

export type ReportingPage = "main" | "area-overlay" | "editor" | "full-overlay";

export interface ReportingSettings {
  dsn: string;
  sendDefaultPii: boolean;
  environment: string;
  release: string;
  integrations: {
    browserTracing: boolean;
    replay: { maskAllText: boolean; blockAllMedia: boolean };
    captureConsole: { levels: string[] };
  };
  enableLogs: boolean;
  tracesSampleRate: number;
  tracePropagationTargets: (string | RegExp)[];
  replaysSessionSampleRate: number;
  replaysOnErrorSampleRate: number;
}

const ENVIRONMENTS: Record<ReportingPage, { production: string; development: string; version: string }> = {
  main: { production: "production", development: "development", version: "1.4.2" },
  "area-overlay": { production: "area-overlay-production", development: "area-overlay-dev", version: "0.0.0" },
  editor: { production: "screenshot-editor-production", development: "screenshot-editor-dev", version: "0.0.0" },
  // The full overlay has no development flavour.
  "full-overlay": { production: "full-overlay-production", development: "full-overlay-production", version: "0.0.0" },
};

const RECORDS_NO_REPLAY: ReadonlySet<ReportingPage> = new Set(["area-overlay", "full-overlay"]);

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

export function reportingSettings(
  page: ReportingPage,
  options: { dev: boolean; dsn?: string; apiBase?: string },
): ReportingSettings {
  const env = ENVIRONMENTS[page];
  const dev = options.dev && page !== "full-overlay";
  const apiOrigin = new URL(options.apiBase ?? API_BASE_URL).origin.replace(/^http:/, "https:");
  return {
    dsn: options.dsn ?? "",
    sendDefaultPii: true,
    environment: dev ? env.development : env.production,
    release: `vexamora@${env.version}`,
    integrations: {
      browserTracing: true,
      replay: { maskAllText: false, blockAllMedia: false },
      captureConsole: { levels: ["log", "warn", "error"] },
    },
    enableLogs: true,
    tracesSampleRate: 1.0,
    tracePropagationTargets: ["localhost", "127.0.0.1", new RegExp("^" + escapeRegExp(apiOrigin) + "/api")],
    // A replay of an overlay would carry the screen's contents and any extracted text: none there.
    replaysSessionSampleRate: RECORDS_NO_REPLAY.has(page) ? 0 : dev ? 1.0 : 0.1,
    replaysOnErrorSampleRate: RECORDS_NO_REPLAY.has(page) ? 0 : 1.0,
  };
}

export interface ReportingClient {
  readonly enabled: boolean;
  readonly settings: ReportingSettings;
  captureException(error: unknown): void;
  captureMessage(message: string, level: BreadcrumbLevel, extra?: Record<string, unknown>): void;
  setTag(key: string, value: string): void;
  setUser(user: ReportingUser | null): void;
  setContext(name: string, context: Record<string, unknown> | null): void;
  addBreadcrumb(crumb: Breadcrumb): void;
}

export type BreadcrumbLevel = "debug" | "info" | "warning" | "error";
export interface Breadcrumb {
  category?: string;
  message: string;
  level?: BreadcrumbLevel;
  data?: Record<string, unknown>;
}
export interface ReportingUser {
  id?: string;
  email?: string;
}

// The newest crumbs travel with a report; older ones are dropped.
const MAX_BREADCRUMBS = 100;

let current: ReportingClient | null = null;

// Parses "https://<key>@<host>/<project>"; null for anything else.
export function parseDsn(dsn: string): { key: string; host: string; project: string } | null {
  const m = /^https:\/\/([0-9a-f]{32})@([^/]+)\/(\d+)$/.exec(dsn);
  return m ? { key: m[1], host: m[2], project: m[3] } : null;
}

type Send = (url: string, body: string) => void;

const defaultSend: Send = (url, body) => {
  fetch(url, { method: "POST", body, keepalive: true }).catch(() => {});
};

export function startReporting(settings: ReportingSettings, send: Send = defaultSend): ReportingClient {
  const target = parseDsn(settings.dsn);
  const tags: Record<string, string> = {};
  const contexts: Record<string, Record<string, unknown>> = {};
  const breadcrumbs: (Breadcrumb & { timestamp: number })[] = [];
  let user: ReportingUser | null = null;
  const send_event = (eventId: string, fields: Record<string, unknown>) => {
    if (!target) return;
    const event = {
      event_id: eventId,
      timestamp: Date.now() / 1000,
      platform: "javascript",
      environment: settings.environment,
      release: settings.release,
      tags,
      contexts,
      breadcrumbs,
      ...(user ? { user } : {}),
      ...fields,
    };
    const body = [
      JSON.stringify({ event_id: eventId, dsn: settings.dsn }),
      JSON.stringify({ type: "event" }),
      JSON.stringify(event),
    ].join("\n");
    send(`https://${target.host}/api/${target.project}/envelope/?sentry_key=${target.key}`, body);
  };
  const client: ReportingClient = {
    enabled: target !== null,
    settings,
    setTag(key, value) {
      tags[key] = value;
    },
    captureException(error) {
      if (!target) return;
      try {
        const eventId = crypto.randomUUID().replace(/-/g, "");
        const err = error instanceof Error ? error : new Error(typeof error === "string" ? error : JSON.stringify(error));
        send_event(eventId, { exception: { values: [{ type: err.name, value: err.message, stacktrace: err.stack }] } });
      } catch {
        // a report must never become a second failure
      }
    },
    captureMessage(message, level, extra) {
      if (!target) return;
      try {
        send_event(crypto.randomUUID().replace(/-/g, ""), { message, level, extra: extra ?? {} });
      } catch {
        // a report must never become a second failure
      }
    },
    setUser(next) {
      user = next;
    },
    setContext(name, context) {
      if (context) contexts[name] = context;
      else delete contexts[name];
    },
    addBreadcrumb(crumb) {
      breadcrumbs.push({ ...crumb, timestamp: Date.now() / 1000 });
      if (breadcrumbs.length > MAX_BREADCRUMBS) breadcrumbs.shift();
    },
  };
  current = client;
  return client;
}

// Start at the top of an entry script, before the page's own set-up.
export function initReporting(page: ReportingPage): ReportingClient {
  return startReporting(
    reportingSettings(page, { dev: import.meta.env.DEV, dsn: import.meta.env.VITE_VEXAMORA_REPORTING_DSN }),
  );
}

export function captureException(error: unknown): void {
  current?.captureException(error);
}

export function captureMessage(message: string, level: BreadcrumbLevel, extra?: Record<string, unknown>): void {
  current?.captureMessage(message, level, extra);
}

export function setReportingUser(user: ReportingUser | null): void {
  current?.setUser(user);
}

export function setReportingContext(name: string, context: Record<string, unknown> | null): void {
  current?.setContext(name, context);
}

export function setReportingTag(key: string, value: string): void {
  current?.setTag(key, value);
}

export function addBreadcrumb(crumb: Breadcrumb): void {
  current?.addBreadcrumb(crumb);
}
