// The reports tab under a heavy day (200 sessions of 2-3 work periods each) in Chromium: paint of a
// chosen day from its reply, a keystroke while editing, the overview's revisit from its cache, and
// the heap over repeated visits and edit/cancel cycles.
// Run: VEXAMORA_ASSET_SERVER=<build>/src/shell/asset-test-server node bench/reports_bench.mjs
import { fakeNative } from "../tests/pages/fake-native.mjs";
import { launchBrowser, newProgramContext, openPage, startAssetServer } from "../tests/pages/harness.mjs";
import { startStandIn } from "../tests/pages/service-standin.mjs";

const DAY = "2026-03-10";
const TYPES = ["development", "design", "meetings", "research", "testing", "break"];

function heavyReport() {
  const at = (minutes) => new Date(Date.parse(`${DAY}T07:00:00Z`) + minutes * 60_000).toISOString();
  const sessions = Array.from({ length: 200 }, (_, i) => {
    const start = i * 3;
    const blocks = Array.from({ length: 2 + (i % 2) }, (_, k) => ({
      start_time: at(start + k * 200), end_time: at(start + k * 200 + 2), duration_minutes: 2,
    }));
    return {
      id: i + 1, type: TYPES[i % TYPES.length], title: `Session ${i + 1}`, start_time: blocks[0].start_time,
      end_time: blocks.at(-1).end_time, duration_minutes: blocks.length * 2, apps: [`App ${i % 17}`, `Tool ${i % 5}`],
      description: "Work on the thing", key_activities: ["one", "two"], time_blocks: blocks,
    };
  });
  return {
    date: DAY, status: "pending", source: "auto", total_minutes: 1000, productive_minutes: 800, focus_score: 70,
    day_summary: "A long day.", sessions,
    category_breakdown: TYPES.map((t, i) => ({ category: t, minutes: 100 + i, color: "#3b82f6" })),
    insights: { peak_productivity_start: at(0), peak_productivity_end: at(60), longest_session_minutes: 6, focus_interruptions: 5 },
  };
}

const report = (label, ms, limit) => console.log(`${label}: ${ms.toFixed(1)} ms (limit ${limit} ms)${ms < limit ? "" : "  OVER"}`);

const [server, service] = await Promise.all([startAssetServer(), startStandIn()]);
const browser = await launchBrowser();
try {
  const native = fakeNative(service.origin);
  const login = await fetch(`${service.origin}/api/v1/auth/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: service.demo.email, password: service.demo.password, device_id: "bench", device_name: "bench" }),
  }).then((r) => r.json());
  native.state.tokens = { access: login.access_token, refresh: login.refresh_token, userId: login.user_id ?? "" };
  const prog = await newProgramContext(browser, server.origin, {
    service: service.origin, native: native.handle, context: { timezoneId: "UTC", locale: "en-US", viewport: { width: 1400, height: 900 } },
  });
  const heavy = heavyReport();
  await prog.context.route("**/api/v1/activity/available-dates", (r) => r.fulfill({ json: { dates: [DAY], dates_with_reports: [DAY] } }));
  await prog.context.route(`**/api/v1/activity/report/${DAY}`, (r) => (r.request().method() === "GET" ? r.fulfill({ json: heavy }) : r.fallback()));
  const { page } = await openPage(prog, "/?tab=reports", { label: "main" });
  await page.getByRole("heading", { name: "Daily Activity Report" }).waitFor();

  // Day chosen → every card painted, counted from the reply's arrival.
  await page.getByRole("button", { name: "Select a date" }).click();
  await page.locator(".report-calendar td:not(.rdp-outside) button:not([disabled])").getByText("10", { exact: true }).click();
  await page.locator(".focus-card").waitFor();
  const paint = await page.evaluate(async (day) => {
    await new Promise((r) => requestAnimationFrame(() => r()));
    const reply = performance.getEntriesByType("resource").filter((e) => e.name.endsWith(`/activity/report/${day}`)).at(-1);
    return performance.now() - reply.responseEnd;
  }, DAY);
  report("day chosen -> report painted", paint, 300);

  // One character typed into a title → the next frame.
  await page.getByRole("button", { name: "Edit Timeline" }).click();
  await page.getByRole("button", { name: "Edit", exact: true }).first().click();
  const title = page.getByPlaceholder("Session title");
  await title.focus();
  await page.evaluate(() => {
    window.__typed = new Promise((done) => {
      document.addEventListener("keydown", () => {
        const t0 = performance.now();
        requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
      }, { once: true, capture: true });
    });
  });
  await page.keyboard.type("x");
  report("keystroke while editing -> next frame", await page.evaluate(() => window.__typed), 50);
  await page.getByRole("button", { name: "Cancel" }).click();

  // Overview revisit from the cache (the stand-in's demo day stands in for a report).
  await fetch(`${service.origin}/api/v1/activity/generate-report`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${native.state.tokens.access}` },
    body: JSON.stringify({ date_str: new Date().toISOString().slice(0, 10), regenerate_sessions: true }),
  });
  const overviewCalls = async () =>
    (await service.control("/_test/journal?path=/api/v1/activity/overview-stats&method=GET")).requests.length;
  await page.getByRole("button", { name: "Overview" }).click();
  await page.locator(".overview-heading").waitFor();
  const calls = await overviewCalls();
  await page.getByRole("button", { name: "Reports" }).click();
  await page.getByRole("heading", { name: "Daily Activity Report" }).waitFor();
  const revisit = await page.evaluate(async () => {
    const t0 = performance.now();
    document.querySelector('button[aria-label="Overview"]').click();
    while (!document.querySelector(".overview-heading")) await new Promise((r) => requestAnimationFrame(r));
    await new Promise((r) => requestAnimationFrame(r));
    return performance.now() - t0;
  });
  report("overview revisit from the cache -> painted", revisit, 50);
  console.log(`overview requests on revisit: ${(await overviewCalls()) - calls} (expected 0)`);

  // Heap over 30 tab round trips with the day shown, then 30 edit/cancel cycles.
  const cdp = await prog.context.newCDPSession(page);
  const heap = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    return (await cdp.send("Runtime.getHeapUsage")).usedSize / 1048576;
  };
  const roundTrip = async () => {
    await page.getByRole("button", { name: "Reports" }).click();
    await page.getByRole("button", { name: "Select a date" }).click();
    await page.locator(".report-calendar td:not(.rdp-outside) button:not([disabled])").getByText("10", { exact: true }).click();
    await page.locator(".focus-card").waitFor();
    await page.getByRole("button", { name: "Overview" }).click();
    await page.locator(".overview-heading").waitFor();
  };
  await roundTrip();
  const first = await heap();
  for (let i = 1; i < 30; i++) await roundTrip();
  const last = await heap();
  console.log(`heap after 30 round trips: ${(last - first).toFixed(2)} MiB over the first (limit 3); canvases left: ${await page.locator("canvas").count()}`);

  await page.getByRole("button", { name: "Reports" }).click();
  await page.getByRole("button", { name: "Select a date" }).click();
  await page.locator(".report-calendar td:not(.rdp-outside) button:not([disabled])").getByText("10", { exact: true }).click();
  const cycle = async () => {
    await page.getByRole("button", { name: "Edit Timeline" }).click();
    await page.getByRole("button", { name: "Cancel" }).click();
  };
  await cycle();
  const before = await heap();
  for (let i = 1; i < 30; i++) await cycle();
  console.log(`heap after 30 edit/cancel cycles: ${((await heap()) - before).toFixed(2)} MiB over the first (limit 3)`);
} finally {
  await browser.close();
  await Promise.all([server.stop(), service.stop()]);
}
