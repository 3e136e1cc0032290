// The reports tab under a heavy day (200 sessions of 2-3 work periods each) in Chromium: paint of a
// chosen day from its reply, a keystroke while editing, the overview's revisit from its cache, and
// the heap over repeated visits and edit/cancel cycles. Each timed measure prints its first run,
// median and p95 over REPORTS_BENCH_RUNS runs (default 15) beside a floor taken in the same page.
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

const RUNS = Number(process.env.REPORTS_BENCH_RUNS ?? 15);

// First run, median and p95 of a list of samples in milliseconds.
function figures(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
  return { first: samples[0], median: at(0.5), p95: at(0.95) };
}
const ms = (x) => `${x.toFixed(1)} ms`;
function row(label, samples, limit, floorLabel, floor) {
  const f = figures(samples);
  const g = figures(floor);
  const over = f.median < limit && f.p95 < limit ? "" : "  OVER";
  console.log(`${label}: first ${ms(f.first)}, median ${ms(f.median)}, p95 ${ms(f.p95)} (limit ${limit} ms, ${samples.length} runs)${over}`);
  console.log(`  floor, ${floorLabel}: first ${ms(g.first)}, median ${ms(g.median)}, p95 ${ms(g.p95)}`);
}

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
  // Today's report from the stand-in's demo day, so that the overview has figures to show.
  await fetch(`${service.origin}/api/v1/activity/generate-report`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${native.state.tokens.access}` },
    body: JSON.stringify({ date_str: new Date().toISOString().slice(0, 10), regenerate_sessions: true }),
  });
  const prog = await newProgramContext(browser, server.origin, {
    service: service.origin, native: native.handle, context: { timezoneId: "UTC", locale: "en-US", viewport: { width: 1400, height: 900 } },
  });
  const heavy = heavyReport();
  await prog.context.route("**/api/v1/activity/available-dates", (r) => r.fulfill({ json: { dates: [DAY], dates_with_reports: [DAY] } }));
  await prog.context.route(`**/api/v1/activity/report/${DAY}`, (r) => (r.request().method() === "GET" ? r.fulfill({ json: heavy }) : r.fallback()));
  const { page } = await openPage(prog, "/?tab=reports", { label: "main" });
  await page.getByRole("heading", { name: "Daily Activity Report" }).waitFor();

  const toTab = async (name) => {
    await page.getByRole("button", { name }).click();
    if (name === "Overview") await page.locator(".overview-heading").waitFor();
    else await page.getByRole("heading", { name: "Daily Activity Report" }).waitFor();
  };
  // In the page: the time of the frame after the one that first shows every card of the report, with
  // both doughnuts made (a chart sizes its canvas when it is made, and draws).
  const watchForReport = () =>
    page.evaluate(() => {
      const painted = () =>
        document.querySelector(".focus-card") !== null &&
        [...document.querySelectorAll(".chart-card canvas")].filter((c) => c.style.boxSizing === "border-box").length === 2;
      window.__painted = new Promise((done) => {
        const poll = () => (painted() ? requestAnimationFrame(() => done(performance.now())) : requestAnimationFrame(poll));
        requestAnimationFrame(poll);
      });
    });
  const sinceReply = (ending) =>
    page.evaluate(async (end) => {
      const painted = await window.__painted;
      const reply = performance.getEntriesByType("resource").filter((e) => e.name.endsWith(end)).at(-1);
      return painted - reply.responseEnd;
    }, ending);
  const chooseDay = async () => {
    await page.getByRole("button", { name: "Select a date" }).click();
    await watchForReport();
    await page.locator(".report-calendar td:not(.rdp-outside) button:not([disabled])").getByText("10", { exact: true }).click();
    await page.locator(".focus-card").waitFor();
  };

  // Day chosen → every card painted, counted from the reply's arrival; the floor is a reply that
  // changes nothing, in the same page, to its next frame.
  const paints = [];
  const bareReplies = [];
  for (let i = 0; i < RUNS; i++) {
    if (i > 0) await toTab("Reports");
    await chooseDay();
    paints.push(await sinceReply(`/activity/report/${DAY}`));
    bareReplies.push(await page.evaluate(async (n) => {
      await (await fetch(`/favicon.svg?bare=${n}`)).blob();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return performance.now() - performance.getEntriesByType("resource").filter((e) => e.name.endsWith(`?bare=${n}`)).at(-1).responseEnd;
    }, i));
    await toTab("Overview");
  }
  await toTab("Reports");
  await chooseDay();
  row("day chosen -> report painted", paints, 300, "a reply that changes nothing -> next frame", bareReplies);

  // One character typed into a title → the next frame; the floor is the same keystroke into a bare
  // field outside the page's components.
  await page.getByRole("button", { name: "Edit Timeline" }).click();
  await page.getByRole("button", { name: "Edit", exact: true }).first().click();
  const title = page.getByPlaceholder("Session title");
  await page.evaluate(() => {
    const bare = document.createElement("input");
    bare.id = "bench-bare-field";
    document.body.append(bare);
  });
  const keystroke = async (field) => {
    await field.focus();
    await page.evaluate(() => {
      window.__typed = new Promise((done) => {
        document.addEventListener("keydown", () => {
          const t0 = performance.now();
          requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
        }, { once: true, capture: true });
      });
    });
    await page.keyboard.type("x");
    const took = await page.evaluate(() => window.__typed);
    // The background render the keystroke started settles before the next one.
    await page.waitForTimeout(100);
    return took;
  };
  const keys = [];
  const bareKeys = [];
  for (let i = 0; i < RUNS; i++) {
    keys.push(await keystroke(title));
    bareKeys.push(await keystroke(page.locator("#bench-bare-field")));
  }
  await page.evaluate(() => document.getElementById("bench-bare-field").remove());
  row("keystroke while editing -> next frame", keys, 50, "the same keystroke into a bare field", bareKeys);
  await page.getByRole("button", { name: "Cancel" }).click();

  // Overview revisit from the cache → dashboard painted, with no request; the floor is a click that
  // changes nothing, measured the same way.
  const overviewCalls = async () =>
    (await service.control("/_test/journal?path=/api/v1/activity/overview-stats&method=GET")).requests.length;
  await toTab("Overview");
  const calls = await overviewCalls();
  const revisits = [];
  const idleClicks = [];
  for (let i = 0; i < RUNS; i++) {
    await toTab("Reports");
    revisits.push(await page.evaluate(async () => {
      const t0 = performance.now();
      document.querySelector('button[aria-label="Overview"]').click();
      while (!document.querySelector(".overview-heading")) await new Promise((r) => requestAnimationFrame(r));
      await new Promise((r) => requestAnimationFrame(r));
      return performance.now() - t0;
    }));
    idleClicks.push(await page.evaluate(async () => {
      const t0 = performance.now();
      document.querySelector(".overview-heading").click();
      while (!document.querySelector(".overview-heading")) await new Promise((r) => requestAnimationFrame(r));
      await new Promise((r) => requestAnimationFrame(r));
      return performance.now() - t0;
    }));
  }
  row("overview revisit from the cache -> painted", revisits, 50, "a click that changes nothing", idleClicks);
  console.log(`overview requests on ${RUNS} revisits: ${(await overviewCalls()) - calls} (expected 0)`);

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
