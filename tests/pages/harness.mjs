// What the browser tests share: the asset test server (the program's own page table and policy on
// loopback), Debian's Chromium through playwright-core, the fake bridge, and a record of every
// problem a page shows.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { createInterface } from "node:readline";
import { dirname, join, resolve } from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";
import { chromium } from "playwright-core";
import { installFakeBridge, installPageWatch } from "./fake-bridge.js";

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

// The server built by CMake with the pages embedded; tools/test builds into build/.
export function assetServerPath() {
  if (process.env.VEXAMORA_ASSET_SERVER) return process.env.VEXAMORA_ASSET_SERVER;
  const buildDir = process.env.VEXAMORA_BUILD_DIR ? resolve(process.env.VEXAMORA_BUILD_DIR) : join(ROOT, "build");
  return join(buildDir, "src", "shell", "asset-test-server");
}

// Starts the server on a free loopback port. VEXAMORA_PAGE_TEST_ASSETS names a folder of built
// pages to serve instead of the embedded table (quicker while working on a page).
export function startAssetServer() {
  const program = assetServerPath();
  if (!existsSync(program)) {
    return Promise.reject(new Error(`${program} is missing: build the target asset-test-server, or set VEXAMORA_ASSET_SERVER`));
  }
  const args = ["--port", "0"];
  if (process.env.VEXAMORA_PAGE_TEST_ASSETS) args.push("--assets", resolve(process.env.VEXAMORA_PAGE_TEST_ASSETS));
  const child = spawn(program, args, { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolvePromise, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => {
      const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(line.trim());
      if (!m) {
        child.kill("SIGTERM");
        reject(new Error(`asset-test-server said: ${line}`));
        return;
      }
      resolvePromise({
        origin: m[1],
        stop: () =>
          new Promise((done) => {
            if (child.exitCode !== null) return done();
            child.once("exit", () => done());
            process.kill(child.pid, "SIGTERM");
          }),
      });
    });
    child.once("exit", (code) => reject(new Error(`asset-test-server exited with ${code} before listening`)));
    child.once("error", reject);
  });
}

export function launchBrowser() {
  // playwright-core gives every launch a fresh profile folder of its own.
  return chromium.launch({
    executablePath: process.env.VEXAMORA_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// A browser context standing for the program: every window in it shares one event relay.
// options.service: the origin of a running service stand-in, which the pages are given as
// __API_URL__ before their scripts run, as a test build of the program does; their requests to any
// other address (the built-in service's included) are refused and recorded as problems.
// options.native(cmd, args): answers commands that have
// no scripted reply, on the test's side (it outlives page reloads, like the program's state);
// it answers { json }, { fail } or undefined for "not mine".
// options.context: playwright's context options (viewport, deviceScaleFactor) for every window.
export async function newProgramContext(browser, origin, options = {}) {
  const context = await browser.newContext(options.context ?? {});
  const labels = new Map();
  if (options.native) {
    await context.exposeBinding("__fakeNative", async (_source, { cmd, args }) => (await options.native(cmd, args)) ?? null);
  }
  await context.exposeBinding("__fakeBridgeRelay", async (_source, { target, event, payload }) => {
    for (const page of context.pages()) {
      if (target !== null && labels.get(page) !== target) continue;
      await page.evaluate(([e, p]) => window.__FAKE_BRIDGE__?.deliver(e, p), [event, payload]).catch(() => {});
    }
  });
  return { context, labels, origin, service: options.service ?? null };
}

// Opens a page as the program would: the page watch always, the fake bridge unless bridge is false,
// then `before` ([function, argument]), which runs ahead of the page's own scripts.
// Answers the page and a list of every problem seen so far (call problems() at any time).
export async function openPage(program, path, { label, bridge = true, replies = {}, before } = {}) {
  const page = await program.context.newPage();
  const problems = [];
  const requests = [];
  program.labels.set(page, label);
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console error: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => {
    const reason = r.failure()?.errorText ?? "";
    // A reload or a full navigation cancels what is still loading; that is no fault of the page.
    // (Requests the route below refuses are recorded as outside requests.)
    if (reason === "net::ERR_ABORTED") return;
    problems.push(`request failed: ${r.url()} ${reason}`);
  });
  page.on("response", (r) => {
    if (r.status() >= 400) problems.push(`HTTP ${r.status()} for ${r.url()}`);
  });
  await page.route("**/*", (route) => {
    const url = route.request().url();
    requests.push(url);
    // fallback(): a test's own route on the context (one that holds a request) comes next.
    if (url.startsWith(program.origin + "/")) return route.fallback();
    if (program.service && url.startsWith(program.service + "/")) return route.fallback();
    problems.push(`network request outside the pages: ${url}`);
    return route.abort();
  });
  await page.addInitScript(installPageWatch);
  if (program.service) await page.addInitScript((base) => (window.__API_URL__ = base), `${program.service}/api/v1`);
  if (bridge) await page.addInitScript(installFakeBridge, { label, replies });
  if (before) await page.addInitScript(...before);
  const response = await page.goto(program.origin + path, { waitUntil: "load" });
  return {
    page,
    response,
    requests,
    async problems() {
      const watch = await page.evaluate(() => window.__PAGE_WATCH__ ?? { violations: ["page watch missing"], errors: [] });
      return [...problems, ...watch.violations.map((v) => `CSP violation: ${v}`), ...watch.errors.map((e) => `error: ${e}`)];
    },
  };
}

// The page kit as one script, for driving it inside a served page (evaluation is not subject to
// the page's policy, while everything the kit then does is).
let kitBundle = null;
export async function kitScript() {
  if (!kitBundle) {
    const result = await build({
      entryPoints: [join(ROOT, "pages/kit/src/index.ts")],
      bundle: true,
      format: "iife",
      globalName: "__kit",
      write: false,
      define: { "import.meta.env": JSON.stringify({ DEV: false }) },
      logLevel: "silent",
    });
    kitBundle = result.outputFiles[0].text + "\nwindow.__kit = __kit;";
  }
  return kitBundle;
}

// One asset server and one browser for a test file, closed after it; program() opens a fresh
// program context (its own storage) on them.
export function sharedBrowser() {
  const shared = { server: null, browser: null, contexts: [] };
  before(async () => {
    shared.server = await startAssetServer();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    for (const c of shared.contexts) await c.close();
    await shared.browser?.close();
    await shared.server?.stop();
  });
  shared.program = async (options = {}) => {
    const prog = await newProgramContext(shared.browser, shared.server.origin, options);
    shared.contexts.push(prog.context);
    return prog;
  };
  return shared;
}
