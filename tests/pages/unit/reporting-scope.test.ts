import { describe, expect, it } from "vitest";
import { reportingSettings, startReporting } from "@vexamora/page-kit";

const DSN = "https://0123456789abcdef0123456789abcdef@o1.ingest.us.sentry.io/42";

function client() {
  const sent: Record<string, unknown>[] = [];
  const c = startReporting({ ...reportingSettings("main", { dev: false }), dsn: DSN }, (_url, body) =>
    sent.push(JSON.parse(body.split("\n")[2])),
  );
  return { c, sent };
}

describe("the reporting scope", () => {
  it("sends the user, contexts and breadcrumbs with each report", () => {
    const { c, sent } = client();
    c.setUser({ id: "u1", email: "a@b.c" });
    c.setContext("updater", { state: "check-failed" });
    c.addBreadcrumb({ category: "updater", message: "Checking for updates", level: "info" });
    c.captureException(new Error("boom"));
    c.setUser(null);
    c.setContext("updater", null);
    c.captureMessage("User profile missing id", "warning", { email: "a@b.c" });
    expect(sent[0]).toMatchObject({
      user: { id: "u1", email: "a@b.c" },
      contexts: { updater: { state: "check-failed" } },
      breadcrumbs: [{ category: "updater", message: "Checking for updates", level: "info" }],
    });
    expect(sent[1]).toMatchObject({ message: "User profile missing id", level: "warning", extra: { email: "a@b.c" }, contexts: {} });
    expect(sent[1]).not.toHaveProperty("user");
  });

  it("keeps the newest 100 breadcrumbs", () => {
    const { c, sent } = client();
    for (let i = 0; i < 105; i++) c.addBreadcrumb({ message: `crumb ${i}` });
    c.captureException("x");
    const crumbs = sent[0].breadcrumbs as { message: string }[];
    expect(crumbs).toHaveLength(100);
    expect(crumbs[0].message).toBe("crumb 5");
  });
});
