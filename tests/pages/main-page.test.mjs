// The main page in Chromium against the service stand-in, with the native side played by the
// fake bridge and a fake token store on the runner's side.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { fakeNative } from "./fake-native.mjs";
import { launchBrowser, newProgramContext, openPage, startAssetServer } from "./harness.mjs";
import { startStandIn } from "./service-standin.mjs";

let server;
let service;
let browser;
const contexts = [];

before(async () => {
  [server, service] = await Promise.all([startAssetServer(), startStandIn()]);
  browser = await launchBrowser();
});

after(async () => {
  for (const c of contexts) await c.close();
  await browser?.close();
  await Promise.all([server?.stop(), service?.stop()]);
});

const post = (path, body) =>
  fetch(`${service.origin}/api/v1/${path}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  }).then((r) => r.json());

// A verified account of its own, for tests that change the user's record.
async function newAccount() {
  const email = `user-${Date.now()}-${Math.random().toString(16).slice(2, 8)}@example.test`;
  await post("auth/register", { email, password: "first-password", first_name: "Grace", last_name: "Hopper" });
  const { code } = await service.control(`/_test/codes?email=${encodeURIComponent(email)}&purpose=verify`);
  const t = await post("auth/verify-email", { email, code });
  return { email, tokens: { access: t.access_token, refresh: t.refresh_token, userId: t.user_id ?? "" } };
}

// A program with its own token store; signedIn puts a session of the demo account into it.
// context: playwright's context options (zone, locale) for its windows.
async function program({ signedIn = false, account = null, context = undefined } = {}) {
  const native = fakeNative(service.origin);
  if (account) native.state.tokens = account.tokens;
  else if (signedIn) {
    const r = await fetch(`${service.origin}/api/v1/auth/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ email: service.demo.email, password: service.demo.password, device_id: "test", device_name: "test" }),
    });
    const t = await r.json();
    native.state.tokens = { access: t.access_token, refresh: t.refresh_token, userId: t.user_id ?? "" };
  }
  const prog = await newProgramContext(browser, server.origin, { service: service.origin, native: native.handle, context });
  contexts.push(prog.context);
  return { prog, native };
}

// Usage events: without an analytics key the page writes them at debug level.
function watchUsage(page) {
  const events = [];
  page.on("console", (m) => {
    if (m.type() === "debug" && m.text().startsWith("usage event ")) events.push(JSON.parse(m.text().slice(12)));
  });
  return events;
}

// Waits for something the page does in the background (the native hand-over after sign-in).
async function until(check, what) {
  for (let i = 0; i < 200; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`gave up waiting for ${what}`);
}

const calls = (page, cmd) =>
  page.evaluate((c) => window.__FAKE_BRIDGE__.state.calls.filter((x) => x.cmd === c), cmd);

// Held commands (fake-bridge.js): wait until the page has made the call, then answer it.
const held = (page, cmd) => until(() => page.evaluate((c) => window.__FAKE_BRIDGE__.heldCount(c) > 0, cmd), `a held ${cmd}`);
const release = (page, cmd, reply) => page.evaluate(([c, r]) => window.__FAKE_BRIDGE__.release(c, r), [cmd, reply]);

// Lets the page finish what a reply set off: its promise callbacks and React's render after them.
const settled = (page) =>
  page.evaluate(() => new Promise((done) => setTimeout(() => requestAnimationFrame(() => setTimeout(done, 0)), 0)));

// The focused element as a person would name it: its id, else its accessible name, else its text.
const focused = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    return e?.id || e?.getAttribute("aria-label") || e?.textContent?.trim() || e?.tagName;
  });

// prepare(prog) runs before the page opens (to add routes to its context).
async function openSignedIn(path = "/", replies = {}, account = null, prepare = async () => {}) {
  const { prog, native } = await program({ signedIn: true, account });
  await prepare(prog);
  const opened = await openPage(prog, path, { label: "main", replies });
  await opened.page.getByText("Daily activity, simplified", { exact: true }).waitFor();
  return { ...opened, native, prog };
}

describe("the main page", { concurrency: 4 }, () => {
  test("register, verify with the printed code, reload stays signed in, sign out", async () => {
    const { prog, native } = await program();
    const { page, problems } = await openPage(prog, "/", { label: "main" });
    await page.waitForURL(/\/login$/);
    await page.getByRole("link", { name: "Create one" }).click();
    const email = `flow-${Date.now()}@example.test`;
    await page.getByLabel("First name").fill("Ada");
    await page.getByLabel("Last name").fill("Lovelace");
    await page.getByLabel("Email").fill(email);
    await page.locator("#password").fill("correct-horse");
    await page.locator("#confirm-password").fill("correct-horse");
    const code = service.printedCode("verification", email);
    await page.getByRole("button", { name: "Create account" }).click();
    await page.getByText("Check your email").waitFor();
    assert.match(await page.textContent("main"), new RegExp(`We sent a 6-digit code to ${email.replace(/[.]/g, "\\.")}`));
    await page.locator("input[autocomplete=one-time-code]").fill(await code);
    await page.getByText("Daily activity, simplified").waitFor();
    await page.getByRole("button", { name: "User menu" }).getByText("AL").waitFor();
    assert.equal(native.calls("store_tokens").length, 1);
    const userId = native.state.tokens.userId;
    assert.ok(userId, "the verification stored the user id with the tokens");
    await until(() => native.state.userId === userId, "save_user_id");

    await page.reload();
    await page.getByText("Daily activity, simplified").waitFor();
    await until(async () => (await calls(page, "sync_watermark_at_startup")).some((c) => c.args.userId === userId), "the watermark sync");

    await page.getByRole("button", { name: "User menu" }).click();
    await page.getByRole("menuitem", { name: "Sign out" }).click();
    await page.waitForURL(/\/login$/);
    assert.equal(native.state.tokens, null);
    assert.equal(native.state.userId, null);
    assert.deepEqual(await problems(), []);
  });

  test("sign-in shows the service's refusal as text and stays on the page", async () => {
    const { prog, native } = await program();
    await service.control("/_test/faults", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ path: "/api/v1/auth/login", method: "POST", status: 401, detail: "<b>Nope</b> & <i>no</i>" }),
    });
    const { page } = await openPage(prog, "/login", { label: "main" });
    const usage = watchUsage(page);
    await page.getByLabel("Email").fill(service.demo.email);
    await page.locator("#password").fill("whatever-pass");
    await page.getByRole("button", { name: "Sign in" }).click();
    const box = page.getByRole("alert");
    await box.waitFor();
    assert.equal(await box.textContent(), "<b>Nope</b> & <i>no</i>");
    assert.equal(await box.locator("b").count(), 0);
    assert.equal(native.calls("store_tokens").length, 0);
    assert.deepEqual(usage.find((e) => e.name === "desktop_login_failed")?.props, {
      email: service.demo.email,
      error_message: "<b>Nope</b> & <i>no</i>",
    });
  });

  test("registration checks a mismatch before the length", async () => {
    const { prog } = await program();
    const { page } = await openPage(prog, "/register", { label: "main" });
    const usage = watchUsage(page);
    for (const [id, value] of [["first-name", "A"], ["last-name", "B"], ["email", "x@example.test"], ["password", "abcdefgh"], ["confirm-password", "abcdefgX"]]) {
      await page.locator(`#${id}`).fill(value);
    }
    await page.getByRole("button", { name: "Create account" }).click();
    assert.equal(await page.getByRole("alert").textContent(), "Passwords do not match");
    assert.deepEqual(usage.at(-1), { name: "desktop_registration_validation_failed", props: { reason: "password_mismatch" } });
  });

  const ROUTES = [
    ["/index.html", /\/login$/, "Welcome back"],
    ["/verify-email", /\/register$/, "Create your account"],
    ["/nowhere", /\/nowhere$/, "Page not found"],
    ["/reset-password", /\/reset-password$/, "Reset password"],
  ];
  for (const [path, url, heading] of ROUTES) {
    test(`a full load of ${path} shows "${heading}"`, async () => {
      const { prog } = await program();
      const { page } = await openPage(prog, path, { label: "main" });
      await page.getByText(heading, { exact: true }).first().waitFor();
      assert.match(page.url(), url);
      if (path === "/reset-password") assert.equal(await page.getByLabel("Email").count(), 1);
    });
  }

  test("the not-found page's Sign in link loads the sign-in page", async () => {
    const { prog } = await program();
    const { page } = await openPage(prog, "/nowhere", { label: "main" });
    await page.getByRole("link", { name: "Sign in" }).click();
    await page.getByText("Welcome back").waitFor();
  });

  test("key presses are forwarded under the debounce, never from password fields", async () => {
    const { prog } = await program();
    const { page } = await openPage(prog, "/login", { label: "main" });
    await page.getByText("Welcome back").waitFor();
    const keydowns = () => page.evaluate(() => window.__FAKE_BRIDGE__.state.emitted.filter((e) => e.event === "keydown"));
    await page.locator("#password").press("k");
    await page.getByRole("button", { name: "Show password" }).click();
    await page.locator("#password").press("j");
    await page.locator("#password").press("Alt+q");
    assert.deepEqual(await keydowns(), [], "nothing typed into the password field leaves the page");
    await page.getByLabel("Email").press("Control+Shift+Escape");
    await page.getByLabel("Email").press("m");
    assert.deepEqual((await keydowns()).map((e) => e.payload), [
      { key: "Escape", ctrlKey: true, altKey: false, shiftKey: true, metaKey: false },
    ]);
  });

  test("tabs live in the address and survive a reload", async () => {
    const { page, problems } = await openSignedIn();
    const usage = watchUsage(page);
    await page.getByRole("button", { name: "Reports" }).click();
    await page.waitForURL(/\/\?tab=reports$/);
    await page.getByRole("heading", { name: "Daily Activity Report" }).waitFor();
    await page.reload();
    await page.getByRole("heading", { name: "Daily Activity Report" }).waitFor();
    const viewed = usage.filter((e) => e.name === "desktop_tab_viewed").map((e) => e.props.tab);
    assert.deepEqual(viewed, ["reports", "overview", "reports"]);
    assert.deepEqual(await problems(), []);
    await page.goto(new URL("/?tab=bogus", page.url()).href);
    await page.getByText("No data available").waitFor();
    assert.match(page.url(), /\?tab=bogus$/);
  });

  test("a tab opens at its top, whatever the last one was scrolled to", async () => {
    const { page } = await openSignedIn();
    await page.setViewportSize({ width: 1000, height: 200 });
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByText("Remove Vexamora").scrollIntoViewIfNeeded();
    assert.ok((await page.evaluate(() => window.scrollY)) > 0, "the settings were scrolled");
    await page.getByRole("button", { name: "Overview" }).click();
    await page.getByText("No data available").waitFor();
    assert.equal(await page.evaluate(() => window.scrollY), 0);
  });

  test("the header's version, logging button and tray item", async () => {
    const { page } = await openSignedIn("/", { get_tracking_status: { json: false }, "plugin:app|version": { json: "9.8.7" } });
    await page.getByText("v9.8.7", { exact: true }).waitFor();
    await page.getByRole("button", { name: "Start Logging" }).click();
    await page.getByRole("button", { name: "Pause Logging" }).waitFor();
    assert.equal((await calls(page, "start_activity_tracking")).length, 1);
    await page.evaluate(() => window.__FAKE_BRIDGE__.deliver("tray-toggle-logging", null));
    await page.getByRole("button", { name: "Start Logging" }).waitFor();
    assert.equal((await calls(page, "stop_activity_tracking")).length, 1);
    assert.deepEqual((await calls(page, "update_tray_logging_status")).map((c) => c.args.isLogging), [false, true, false]);

    await page.evaluate(() => window.__FAKE_BRIDGE__.setReply("start_activity_tracking", { fail: "Tracker busy" }));
    await page.getByRole("button", { name: "Start Logging" }).click();
    await page.getByText("Failed to start tracking").waitFor();
    await page.getByText("Tracker busy").waitFor();
    assert.equal(await page.getByRole("button", { name: "Start Logging" }).count(), 1);
  });

  test("the update checker: start-up badge, failed verification, staged install and restart", async () => {
    const notes = "What’s new\n- Faster sync: Uploads resume after sleep.";
    const { page } = await openSignedIn("/", { "plugin:updater|check": { json: { version: "2.0.0", body: notes } } });
    await page.getByText("Faster sync: Uploads resume after sleep.").waitFor();
    await page.getByRole("button", { name: "v2.0.0 available" }).click();
    await page.getByRole("button", { name: "Install from Settings" }).click();
    await page.waitForURL(/\?tab=settings$/);

    await page.getByRole("button", { name: "Check for updates" }).click();
    await page.getByText("Update available: v2.0.0").waitFor();
    await page.getByRole("button", { name: "Download and install" }).click();
    await page.getByText("Update to v2.0.0 failed to apply. Please try again or download manually.").first().waitFor();
    await page.getByText("Update failed").waitFor();

    await page.getByRole("button", { name: "Try again" }).click();
    await page.getByText("Update available: v2.0.0").waitFor();
    await page.evaluate(() => {
      window.__FAKE_BRIDGE__.setReply("plugin:updater|download_and_install", { fail: "EOF while parsing a value" });
      window.__FAKE_BRIDGE__.setReply("plugin:updater|check", { json: null });
    });
    await page.getByRole("button", { name: "Download and install" }).click();
    await page.getByText("Update ready. Restart to install.").waitFor();
    await page.getByRole("button", { name: "Restart now" }).click();
    await page.waitForFunction(() => window.__FAKE_BRIDGE__.state.calls.some((c) => c.cmd === "plugin:process|restart"));
    const order = (await page.evaluate(() => window.__FAKE_BRIDGE__.state.calls.map((c) => c.cmd))).filter((c) =>
      ["logout", "clear_user_id", "plugin:process|restart"].includes(c),
    );
    assert.deepEqual(order.slice(-3), ["logout", "clear_user_id", "plugin:process|restart"]);
  });

  test("the uninstall survey", async () => {
    const missing = "Could not find the Vexamora uninstaller. Remove it from Settings > Apps.";
    const { page } = await openSignedIn("/?tab=settings", { uninstall_app: { fail: missing } });
    const usage = watchUsage(page);
    await page.getByRole("button", { name: "Uninstall Vexamora" }).click();
    await page.getByRole("radio", { name: "Something else" }).check();
    const uninstall = page.getByRole("button", { name: "Uninstall", exact: true });
    assert.equal(await uninstall.isDisabled(), true);
    assert.equal(await page.getByPlaceholder("Tell us a bit more (required)").count(), 1);
    const details = page.getByLabel("Details");
    await details.fill("d".repeat(1200));
    assert.equal((await details.inputValue()).length, 1000, "typing stops at the limit");
    await details.fill("");
    // A paste over the limit is trimmed before it is cut.
    await details.evaluate((area, text) => {
      const data = new DataTransfer();
      data.setData("text/plain", text);
      area.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, `  \n ${"d".repeat(1200)}  `);
    await until(async () => (await details.inputValue()) === "d".repeat(1000), "the pasted details");
    await uninstall.click();
    await page.getByText(missing).waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Uninstall Vexamora" }).click();
    await page.getByRole("button", { name: "Skip and uninstall" }).waitFor();

    const started = usage.filter((e) => e.name === "desktop_uninstall_started");
    const survey = usage.filter((e) => e.name === "desktop_uninstall_survey_submitted");
    assert.equal(started.length, 1);
    assert.deepEqual(started[0].props, { entry_point: "in_app", os: "linux", app_version: "1.4.2" });
    assert.equal(survey.length, 1);
    assert.equal(survey[0].props.reason, "other");
    assert.equal(survey[0].props.details, "d".repeat(1000));
  });

  test("the danger zone's caption is in the destructive colour, in both themes", async () => {
    const { page } = await openSignedIn("/?tab=settings");
    const colours = () =>
      page.evaluate(() => {
        const caption = [...document.querySelectorAll("p")].find((p) => p.textContent === "Danger zone");
        const probe = document.createElement("span");
        probe.style.color = "var(--destructive)";
        document.body.append(probe);
        const destructive = getComputedStyle(probe).color;
        probe.remove();
        return { caption: getComputedStyle(caption).color, destructive };
      });
    await page.getByText("Danger zone").waitFor();
    const light = await colours();
    assert.equal(light.caption, light.destructive);
    await page.evaluate(() => document.documentElement.classList.add("dark"));
    const dark = await colours();
    assert.equal(dark.caption, dark.destructive);
    assert.notEqual(dark.destructive, light.destructive);
  });

  test("uninstall: busy from the click through the version lookup and the hand-over", async () => {
    const { page } = await openSignedIn("/?tab=settings");
    const usage = watchUsage(page);
    await page.getByRole("button", { name: "Uninstall Vexamora" }).click();
    await page.getByRole("radio", { name: "Too expensive" }).check();
    await page.evaluate(() => {
      window.__FAKE_BRIDGE__.setReply("plugin:app|version", { hold: true });
      window.__FAKE_BRIDGE__.setReply("uninstall_app", { hold: true });
    });
    const uninstall = page.getByRole("button", { name: "Uninstall", exact: true });
    const skip = page.getByRole("button", { name: "Skip and uninstall" });
    await uninstall.click();
    await held(page, "plugin:app|version");
    assert.equal(await uninstall.isDisabled(), true, "disabled while the version is looked up");
    assert.equal(await skip.isDisabled(), true);
    // Clicks as a hurried person makes them; a disabled button takes none.
    await uninstall.evaluate((b) => b.click());
    await skip.evaluate((b) => b.click());
    await release(page, "plugin:app|version", { json: "3.1.0" });
    await held(page, "uninstall_app");
    assert.equal(await uninstall.isDisabled(), true, "disabled while the uninstaller starts");
    await release(page, "uninstall_app", { json: { mode: "manual", instruction: "Remove Vexamora with your package manager." } });
    await page.getByText("Remove Vexamora with your package manager.").waitFor();
    assert.equal((await calls(page, "uninstall_app")).length, 1);
    const surveys = usage.filter((e) => e.name === "desktop_uninstall_survey_submitted");
    assert.deepEqual(surveys.map((e) => e.props), [
      { entry_point: "in_app", os: "linux", app_version: "3.1.0", reason: "too_expensive", details: "" },
    ]);
  });

  test("settings: the logging setting starts logging, the time zone is filled, the theme is kept", async () => {
    const account = await newAccount();
    const replies = { get_tracking_status: { json: false }, get_user_manually_stopped_logging: { json: false } };
    const { page, problems } = await openSignedIn("/?tab=settings", replies, account);
    // The journal holds every test's requests: keep this account's.
    const journal = async () =>
      (await service.control("/_test/journal?path=/api/v1/users/me&method=PATCH")).requests.filter(
        (r) => (r.headers.Authorization ?? r.headers.authorization) === `Bearer ${account.tokens.access}`,
      );
    await until(async () => (await page.evaluate(() => document.body.innerText)).includes("Start logging on startup"), "the settings tab");
    await page.getByRole("switch", { name: "Start logging on startup" }).click();
    await page.getByRole("button", { name: "Pause Logging" }).waitFor();
    assert.equal(await page.getByRole("switch", { name: "Start logging on startup" }).getAttribute("aria-checked"), "true");
    const patches = (await journal()).map((r) => JSON.parse(r.body));
    assert.ok(patches.some((b) => typeof b.settings?.timezone === "string" && b.settings.timezone !== ""), "the time zone was filled in");
    assert.ok(patches.some((b) => b.settings?.start_logging_on_startup === true));

    await page.getByRole("button", { name: "User menu" }).click();
    await page.getByRole("switch", { name: "Dark theme" }).click();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
    await page.keyboard.press("Escape");
    await page.reload();
    await page.getByText("Daily activity, simplified", { exact: true }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
    assert.deepEqual(await problems(), []);
  });

  test("the profile dialog saves the names and checks a new password's length first", async () => {
    const account = await newAccount();
    const { page } = await openSignedIn("/", {}, account);
    await page.getByRole("button", { name: "User menu" }).click();
    await page.getByRole("menuitem", { name: "Profile" }).click();
    const dialog = page.getByRole("dialog");
    assert.equal(await dialog.getByLabel("First name").inputValue(), "Grace");
    await dialog.getByLabel("Current password").fill("first-password");
    await dialog.getByLabel("New password", { exact: true }).fill("short12");
    await dialog.getByLabel("Confirm new password").fill("different");
    await dialog.getByRole("button", { name: "Change Password" }).click();
    assert.equal(await dialog.getByRole("alert").textContent(), "Password must be at least 8 characters");

    await dialog.getByLabel("First name").fill("");
    await dialog.getByLabel("Last name").fill("Brewster");
    await dialog.getByRole("button", { name: "Save Profile" }).click();
    await page.getByText("Profile updated").waitFor();
    assert.equal(await page.getByRole("dialog").count(), 0);
    assert.deepEqual((await calls(page, "show_notification")).map((c) => c.args), [
      { title: "Profile Updated", body: "Your profile details have been saved." },
    ]);
    assert.equal(await page.getByRole("button", { name: "User menu" }).textContent(), "B");
  });

  test("logging: a double click starts once, and a status reply older than the transitions is dropped", async () => {
    const replies = { get_tracking_status: { hold: true }, start_activity_tracking: { hold: true }, stop_activity_tracking: { hold: true } };
    const { page } = await openSignedIn("/", replies);
    const usage = watchUsage(page);
    await held(page, "get_tracking_status");
    const start = page.getByRole("button", { name: "Start Logging" });
    // Two clicks in one task, before React renders the first.
    await start.evaluate((b) => {
      b.click();
      b.click();
    });
    await held(page, "start_activity_tracking");
    assert.equal(await start.isDisabled(), true, "disabled while the start runs");
    await page.evaluate(() => window.__FAKE_BRIDGE__.deliver("tray-toggle-logging", null));
    await release(page, "start_activity_tracking", { json: null });
    const pause = page.getByRole("button", { name: "Pause Logging" });
    await pause.waitFor();
    assert.equal((await calls(page, "start_activity_tracking")).length, 1);
    assert.equal((await calls(page, "stop_activity_tracking")).length, 0, "a tray click during the start is not a stop");

    await pause.click();
    await held(page, "stop_activity_tracking");
    await release(page, "stop_activity_tracking", { json: null });
    await start.waitFor();
    // The check asked for when the frame was shown answers only now: logging was running then.
    await release(page, "get_tracking_status", { json: true });
    await settled(page);
    assert.equal(await start.isEnabled(), true);
    assert.deepEqual((await calls(page, "update_tray_logging_status")).map((c) => c.args.isLogging), [false, true, false]);
    assert.deepEqual(
      usage.filter((e) => e.name.startsWith("desktop_activity_logging_")).map((e) => e.name),
      ["desktop_activity_logging_started", "desktop_activity_logging_stopped"],
    );
  });

  test("settings: the logging switch during the time-zone fill keeps the filled zone", async () => {
    const account = await newAccount();
    const patches = [];
    let holding = true;
    const { page } = await openSignedIn(
      "/?tab=settings",
      { get_tracking_status: { json: false }, get_user_manually_stopped_logging: { json: true } },
      account,
      (prog) =>
        prog.context.route(`${service.origin}/api/v1/users/me`, (route) => {
          if (route.request().method() !== "PATCH") return route.fallback();
          patches.push({ body: JSON.parse(route.request().postData()), route });
          if (!holding) return route.fallback();
        }),
    );
    await until(() => patches.length === 1, "the time-zone fill");
    const zone = patches[0].body.settings.timezone;
    assert.ok(zone, "the fill sends a zone");
    const toggle = page.getByRole("switch", { name: "Start logging on startup" });
    await toggle.click();
    holding = false;
    for (const p of patches.splice(0)) await p.route.fallback();
    await until(async () => (await toggle.getAttribute("aria-checked")) === "true", "the switch to follow the record");
    const sent = patches.map((p) => p.body.settings);
    assert.equal(sent.length, 1, "the switch's change went out after the fill's reply");
    assert.equal(sent[0].start_logging_on_startup, true);
    assert.equal(sent[0].timezone, zone, "made from the record the fill left");
    const stored = await fetch(`${service.origin}/api/v1/users/me`, { headers: { Authorization: `Bearer ${account.tokens.access}` } }).then((r) => r.json());
    assert.equal(stored.settings.timezone, zone);
    assert.equal(stored.settings.start_logging_on_startup, true);
  });

  for (const close of ["Escape", "its X"]) {
    test(`the profile dialog opened from the user menu and closed by ${close} leaves the page clickable`, async () => {
      const { page } = await openSignedIn();
      await page.getByRole("button", { name: "User menu" }).click();
      await page.getByRole("menuitem", { name: "Profile" }).click();
      const dialog = page.getByRole("dialog", { name: "Edit Profile" });
      await dialog.waitFor();
      if (close === "Escape") await page.keyboard.press("Escape");
      else await dialog.getByRole("button", { name: "Close" }).click();
      await dialog.waitFor({ state: "detached" });
      await until(
        () => page.evaluate(() => getComputedStyle(document.body).pointerEvents !== "none"),
        "the page to take pointer events again",
      );
      await page.getByRole("button", { name: "Reports" }).click({ timeout: 5000 });
      await page.waitForURL(/\?tab=reports$/);
      await page.getByRole("button", { name: "User menu" }).click({ timeout: 5000 });
      await page.getByRole("menuitem", { name: "Profile" }).waitFor();
    });
  }

  const TAB_ORDERS = [
    ["/login", ["email", "password", "Sign in", "Forgot password?", "Show password", "Create one"]],
    ["/register", ["first-name", "last-name", "email", "password", "confirm-password", "Show password", "Create account", "Sign in"]],
    // The reset button stays disabled, and so out of the order, until the code is complete.
    ["/reset-password", ["email", "reset-code", "new-password", "confirm-password", "Show password", "Back to sign in"]],
  ];
  for (const [path, order] of TAB_ORDERS) {
    test(`Tab on ${path} goes through the fields before the links and the show/hide button`, async () => {
      const { prog } = await program();
      const { page } = await openPage(prog, path, { label: "main" });
      await page.locator(`#${order[0]}`).focus();
      const seen = [await focused(page)];
      for (let i = 1; i < order.length; i++) {
        await page.keyboard.press("Tab");
        seen.push(await focused(page));
      }
      assert.deepEqual(seen, order);
    });
  }

  test("sign-in as people type it: e-mail, Tab, password, Enter", async () => {
    const { prog, native } = await program();
    const { page, problems } = await openPage(prog, "/login", { label: "main" });
    await page.getByText("Welcome back").waitFor();
    assert.equal(await focused(page), "email", "the e-mail field has the focus at load");
    await page.keyboard.type(service.demo.email);
    await page.keyboard.press("Tab");
    await page.keyboard.type(service.demo.password);
    await page.keyboard.press("Enter");
    await page.getByText("Daily activity, simplified").waitFor();
    assert.equal(native.calls("store_tokens").length, 1);
    assert.deepEqual(await problems(), []);
  });
});

describe("the overview", { concurrency: 3 }, () => {
  const todayUtc = () => new Date().toISOString().slice(0, 10);

  // The stand-in builds the day from its seeded activity when none was uploaded.
  async function reportForToday(account) {
    const r = await fetch(`${service.origin}/api/v1/activity/generate-report`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${account.tokens.access}` },
      body: JSON.stringify({ date_str: todayUtc(), regenerate_sessions: true }),
    });
    assert.equal(r.status, 200);
    return r.json();
  }

  // The overview calls the stand-in received for one user.
  const statsCalls = async (userId) => {
    const { requests } = await service.control("/_test/journal?path=/api/v1/activity/overview-stats&method=GET");
    return requests.filter((q) => new URLSearchParams(q.query).get("user_id") === userId);
  };

  // Signed in as the account, in a window on UTC; by default Spanish-speaking (the heading stays in English).
  async function openOverview(account, { replies = {}, prepare = async () => {}, locale = "es-ES" } = {}) {
    const { prog, native } = await program({ account, context: { timezoneId: "UTC", locale } });
    await prepare(prog);
    const opened = await openPage(prog, "/", { label: "main", replies });
    await opened.page.getByText("Daily activity, simplified", { exact: true }).waitFor();
    return { ...opened, native };
  }

  test("the dashboard: one request a day, none on revisit or reload, the cache entry, the quick actions", async () => {
    const account = await newAccount();
    const userId = account.tokens.userId;
    assert.ok(userId);
    const report = await reportForToday(account);
    const { page, problems } = await openOverview(account, {
      replies: { take_screenshot: { fail: "Screenshot already in progress" } },
    });
    const today = todayUtc();
    const heading = `Overview - ${new Date(`${today}T00:00:00Z`).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric", timeZone: "UTC" })}`;
    await page.getByRole("heading", { name: heading }).waitFor();

    const card = (title) => page.locator(".stat-card").filter({ has: page.getByRole("heading", { name: title, exact: true }) });
    assert.equal(await card("Productivity Score").locator(".stat-value").textContent(), `${report.focus_score}%`);
    const work = report.sessions.filter((s) => s.type !== "break" && s.type !== "distraction").length;
    assert.equal(await card("Work Sessions").locator(".stat-value").textContent(), String(work));
    assert.equal(await card("Work Sessions").locator("p").textContent(), `${report.sessions.length} total sessions`);
    assert.equal(await card("Distractions").locator(".stat-value").textContent(), String(report.insights.focus_interruptions));
    const categories = await page.locator(".top-categories .list-name").allTextContents();
    assert.deepEqual(categories, report.category_breakdown.slice(0, 3).map((c) => c.category));
    assert.ok((await page.locator(".top-apps .list-line").count()) > 0, "the top apps are listed");
    for (const label of ["Focus Mode", "Start Screen Recording"]) {
      assert.ok(await page.getByRole("button", { name: new RegExp(`^${label}`) }).isDisabled(), `${label} is disabled`);
    }

    const calls1 = await statsCalls(userId);
    assert.equal(calls1.length, 1);
    assert.equal(new URLSearchParams(calls1[0].query).get("date"), today);
    const contentType = Object.entries(calls1[0].headers).find(([k]) => k.toLowerCase() === "content-type")?.[1];
    assert.equal(contentType, "application/json", "the GET names JSON too");
    const key = `overview_stats_${userId}_${today}`;
    const entry = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), key));
    assert.equal(entry.fetchedOn, today);
    assert.equal(entry.stats.report_date, report.date);

    await page.getByRole("button", { name: "Reports" }).click();
    await page.getByRole("button", { name: "Overview" }).click();
    await page.getByRole("heading", { name: heading }).waitFor();
    await page.reload();
    await page.getByRole("heading", { name: heading }).waitFor();
    assert.equal((await statsCalls(userId)).length, 1, "the revisit and the reload read the cache");

    await page.getByRole("button", { name: "Take Screenshot" }).click();
    // The capture starts with the call: the menu must be off the page by then, or it is in the picture.
    await page.evaluate(() => {
      const calls = window.__FAKE_BRIDGE__.state.calls;
      const record = calls.push.bind(calls);
      calls.push = (call) => {
        if (call.cmd === "take_screenshot") window.__menuAtCapture = document.querySelector('[role="menu"]') !== null;
        return record(call);
      };
    });
    await page.getByRole("menuitem", { name: /Area Selection/ }).click();
    await page.getByText("Screenshot Failed").waitFor();
    assert.equal(await page.evaluate(() => window.__menuAtCapture), false, "the menu was gone when the capture began");
    await page.getByText("Screenshot already in progress").waitFor();
    assert.deepEqual((await calls(page, "take_screenshot")).map((c) => c.args), [{ screenshotType: "area", triggerSource: "app_ui" }]);
    assert.ok(await page.getByRole("button", { name: "Take Screenshot" }).isEnabled(), "the button is free again");
    assert.deepEqual((await problems()).filter((p) => !p.startsWith("console error: Failed to take screenshot:")), []);
  });

  // The dashboard's texts from a reply of the test's own (the stand-in's reply with its report replaced).
  const yesterdayUtc = () => new Date(Date.now() - 86400000).toISOString().slice(0, 10);
  const breakSession = (id, type) => ({ id, type, title: "Pause", start_time: "2026-03-10T12:00:00Z", end_time: "2026-03-10T12:30:00Z", duration_minutes: 30, apps: [] });
  const DASHBOARDS = [
    {
      name: "yesterday's report with only pauses, five categories and no average",
      stats: () => ({
        report: {
          date: yesterdayUtc(), status: "pending", total_minutes: 487, productive_minutes: 200, focus_score: 72,
          sessions: [breakSession(1, "break"), breakSession(2, "distraction"), breakSession(3, "break")],
          category_breakdown: ["Design", "Research", "Testing", "Meetings", "Break"].map((category, i) => ({ category, minutes: 44.5 - i, color: "#3b82f6" })),
          insights: { peak_productivity_start: null, peak_productivity_end: "2026-03-10T15:00:00Z", longest_session_minutes: 87, focus_interruptions: 4 },
        },
        report_date: yesterdayUtc(), screenshot_count: 12, screenshot_date: yesterdayUtc(),
        top_apps: [{ app: "Editor", minutes: 90, sessions: 1 }, { app: "Browser", minutes: 45, sessions: 2 }],
        active_vs_idle: { active_minutes: 0, idle_minutes: 0 }, average_session_duration_minutes: null,
      }),
      heading: () => "Yesterday's Overview",
      cards: [
        ["Focus Time", "3h 20m", "Out of 8h 7m total"], ["Productivity Score", "72%", "Focus quality rating"],
        ["Work Sessions", "0", "3 total sessions"], ["UploadedScreenshots", "12", "Previous day screenshots uploaded"],
        ["Distractions", "4", "Focus interruptions"], ["Peak Productivity", "N/A", "Most productive time"],
        ["Longest Session", "1.5 hrs", "Deepest focus period"],
      ],
      apps: ["1Editor1 session1.5 hrs", "2Browser2 sessions45 mins"],
      categories: ["Design45 minutes45m", "Research44 minutes44m", "Testing43 minutes43m"],
    },
    {
      name: "an older report without apps or categories, with an average",
      stats: () => ({
        report: {
          date: "2026-03-02", status: "approved", total_minutes: 60, productive_minutes: 59.6, focus_score: 0, sessions: [],
          category_breakdown: [],
          insights: { peak_productivity_start: "2026-03-02T09:00:00Z", peak_productivity_end: "2026-03-02T10:30:00Z", longest_session_minutes: 0, focus_interruptions: 0 },
        },
        report_date: "2026-03-02", screenshot_count: 0, screenshot_date: yesterdayUtc(), top_apps: [],
        active_vs_idle: { active_minutes: 0, idle_minutes: 0 }, average_session_duration_minutes: 61,
      }),
      heading: () => "Overview - Mar 2, 2026",
      cards: [
        ["Focus Time", "60m", "Out of 1h total"], ["Work Sessions", "0", "0 total sessions"],
        ["Peak Productivity", "9:00 AM - 10:30 AM", "Most productive time"], ["Longest Session", "0 mins", "Deepest focus period"],
        ["Avg Session", "1 hr", "Mean session length"],
      ],
      apps: ["No app data available"],
      categories: ["No category data available"],
    },
  ];
  for (const d of DASHBOARDS) {
    test(`the dashboard of ${d.name}`, async () => {
      const account = await newAccount();
      const { page } = await openOverview(account, {
        prepare: (prog) =>
          prog.context.route("**/api/v1/activity/overview-stats*", async (route) => {
            const response = await route.fetch();
            await route.fulfill({ response, json: d.stats() });
          }),
        locale: "en-US",
      });
      await page.getByRole("heading", { name: d.heading(), exact: true }).waitFor();
      const shown = await page.locator(".stat-card").evaluateAll((cards) =>
        cards.map((c) => [c.querySelector(".stat-title").textContent, c.querySelector(".stat-value").textContent, c.querySelector("p").textContent]),
      );
      for (const card of d.cards) assert.deepEqual(shown.find(([title]) => title === card[0]), card);
      assert.equal(shown.length, d.stats().average_session_duration_minutes === null ? 7 : 8);
      const lines = (list) => page.locator(`${list} .card-body`).evaluate((b) => [...b.querySelectorAll("li")].map((li) => li.textContent).concat(b.querySelector("li") ? [] : [b.textContent]));
      assert.deepEqual(await lines(".top-apps"), d.apps);
      assert.deepEqual(await lines(".top-categories"), d.categories);
    });
  }

  test("no report: the no-data card, asked again on every visit; a failed load: the error card and Try Again", async () => {
    const account = await newAccount();
    const userId = account.tokens.userId;
    let refuse = true;
    const { page } = await openOverview(account, {
      prepare: (prog) =>
        prog.context.route("**/api/v1/activity/overview-stats*", (route) => {
          if (!refuse) return route.fallback();
          refuse = false;
          return route.fulfill({ status: 503, contentType: "application/json", body: JSON.stringify({ detail: { busy: true } }) });
        }),
    });
    await page.getByText("Failed to load data").waitFor();
    await page.getByText("Failed to fetch overview stats", { exact: true }).waitFor();
    await page.getByRole("button", { name: "Try Again" }).click();
    await page.getByText("No data available").waitFor();
    await page.getByText("Start tracking your activities to see your overview here.").waitFor();
    assert.equal((await statsCalls(userId)).length, 1);
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Overview" }).click();
    await page.getByText("No data available").waitFor();
    await until(async () => (await statsCalls(userId)).length === 2, "a second request without a cached report");
    const keys = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("overview_stats_")));
    assert.deepEqual(keys, []);
  });
});

describe("the reports tab", { concurrency: 3 }, () => {
  const api = (account, method, path, body) =>
    fetch(`${service.origin}/api/v1/${path}`, {
      method,
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${account.tokens.access}` },
      body: body === undefined ? undefined : JSON.stringify(body),
    });

  // Activity of a UTC day: per run, `count` samples 30 s apart from the given UTC time, in one app.
  async function seedDay(account, date, runs) {
    for (const [time, count, app] of runs) {
      const t0 = Date.parse(`${date}T${time}:00Z`) / 1000;
      for (let i = 0; i < count; i++) {
        const r = await api(account, "POST", "sync/log", {
          ts: t0 + 30 * i, idle: false, input_score: 0.5, screens: [], system: { cpu: 1, ram: 2 },
          active_window: { app, title: `${app} window`, bounds: { x: 0, y: 0, w: 1, h: 1 } },
        });
        assert.equal(r.status, 201);
      }
    }
  }
  const WORKDAY = [["17:00", 40, "Code"], ["17:20", 30, "Slack"], ["17:40", 30, "Code"]];

  // The account's own requests: other tests use the same days.
  const journal = async (account, method, path) =>
    (await service.control(`/_test/journal?path=${encodeURIComponent(`/api/v1/${path}`)}&method=${method}`)).requests.filter((q) =>
      Object.entries(q.headers).some(([k, v]) => k.toLowerCase() === "authorization" && v === `Bearer ${account.tokens.access}`));
  const shortOf = (date) => {
    const [y, m, d] = date.split("-").map(Number);
    return new Date(y, m - 1, d).toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" });
  };

  // A day without a report is read as a 404, which Chromium logs; anything else is a fault.
  const faults = async (problems) =>
    (await problems()).filter((p) => !p.endsWith("the server responded with a status of 404 (Not Found)") && !/^HTTP 404 for .*\/api\/v1\/activity\/report\/[\d-]+$/.test(p));

  async function openReports(account, { timezoneId = "America/Los_Angeles", locale = "en-US", prepare = async () => {} } = {}) {
    const { prog } = await program({ account, context: { timezoneId, locale, viewport: { width: 1400, height: 900 } } });
    await prepare(prog);
    const opened = await openPage(prog, "/?tab=reports", { label: "main" });
    await opened.page.getByRole("heading", { name: "Daily Activity Report" }).waitFor();
    return opened;
  }

  // Opens the popover and picks a day of the shown month.
  async function chooseDay(page, buttonName, day) {
    await page.getByRole("button", { name: buttonName }).click();
    await page.locator(".report-calendar td:not(.rdp-outside) button:not([disabled])").getByText(String(day), { exact: true }).click();
  }

  test("generate, edit and save, approve: west of UTC, with the PUT body in the journal", async () => {
    const account = await newAccount();
    await seedDay(account, "2026-03-10", WORKDAY);
    const { page, problems } = await openReports(account);
    await page.getByText("Select a Date", { exact: true }).waitFor();
    await chooseDay(page, "Select a date", 10);
    await page.getByText("Tuesday, March 10, 2026").first().waitFor();
    await page.getByRole("button", { name: "Mar 10, 2026" }).waitFor();
    await page.getByText("Ready to Generate Report").waitFor();
    await page.getByRole("button", { name: "Generate Daily Report" }).click();
    await page.getByText("Report regenerated successfully").waitFor();
    for (const title of ["Productive Time", "Focus Score", "Work Sessions", "Interruptions"]) {
      await page.getByRole("heading", { name: title, exact: true }).first().waitFor();
    }
    assert.equal(await page.locator(".chart-card canvas").count(), 2, "both charts are drawn");
    await page.getByText("Pending", { exact: true }).waitFor();

    await page.getByRole("button", { name: "Edit Timeline" }).click();
    await page.getByRole("button", { name: "Edit", exact: true }).first().click();
    await page.getByPlaceholder("Session title").fill("Renamed work");
    await page.getByPlaceholder("Add app").fill("  Terminal ");
    await page.getByPlaceholder("Add app").press("Enter");
    await page.getByRole("button", { name: "Save Changes" }).click();
    await page.getByText("Report updated successfully").waitFor();
    const puts = await journal(account, "PUT", "activity/report/2026-03-10");
    assert.equal(puts.length, 1);
    const sent = JSON.parse(puts[0].body).sessions[0];
    assert.equal(sent.title, "Renamed work");
    assert.ok(sent.apps.includes("Terminal"));
    await page.locator(".session-title").getByText("Renamed work").waitFor();

    await page.getByRole("button", { name: "Approve Report" }).click();
    await page.getByText("Report approved successfully").waitFor();
    await page.getByText("Approved", { exact: true }).waitFor();
    for (const gone of ["Regenerate", "Edit Timeline", "Approve Report", "Delete Report"]) {
      assert.equal(await page.getByRole("button", { name: gone }).count(), 0, `${gone} is not offered`);
    }
    assert.deepEqual(await faults(problems), []);
  });

  test("a long day lists every session, and title, type and time edits made in turn all reach the save", async () => {
    const account = await newAccount();
    const day = "2026-03-10";
    const at = (minutes) => new Date(Date.parse(`${day}T15:00:00Z`) + minutes * 60_000).toISOString();
    // 40 sessions, every third one in two work periods; the first is a single span from 8:00 AM Los Angeles time.
    const sessions = Array.from({ length: 40 }, (_, i) => {
      const start = i * 10;
      const blocks = i % 3 === 2
        ? [{ start_time: at(start), end_time: at(start + 3), duration_minutes: 3 }, { start_time: at(start + 300), end_time: at(start + 303), duration_minutes: 3 }]
        : null;
      return {
        id: i + 1, type: "development", title: `Session ${i + 1}`, start_time: at(start), end_time: blocks ? at(start + 303) : at(start + 5),
        duration_minutes: blocks ? 6 : 5, apps: ["Code"], description: "", key_activities: [], time_blocks: blocks,
      };
    });
    const report = {
      date: day, status: "pending", source: "auto", total_minutes: 220, productive_minutes: 200, focus_score: 70, day_summary: "",
      sessions, category_breakdown: [{ category: "development", minutes: 220, color: "#a855f7" }],
      insights: { peak_productivity_start: at(0), peak_productivity_end: at(60), longest_session_minutes: 6, focus_interruptions: 1 },
    };
    const puts = [];
    const { page, problems } = await openReports(account, {
      prepare: async (prog) => {
        await prog.context.route("**/api/v1/activity/available-dates", (r) => r.fulfill({ json: { dates: [day], dates_with_reports: [day] } }));
        await prog.context.route(`**/api/v1/activity/report/${day}`, (r) => {
          if (r.request().method() === "GET") return r.fulfill({ json: report });
          const body = JSON.parse(r.request().postData());
          puts.push(body);
          return r.fulfill({ json: { ...report, sessions: body.sessions } });
        });
      },
    });
    await chooseDay(page, "Select a date", 10);
    const titles = page.locator(".session-list .session-title");
    await titles.nth(39).waitFor({ state: "attached" });
    assert.deepEqual(await titles.allTextContents(), sessions.map((x) => x.title), "every session is listed, in order");

    await page.getByRole("button", { name: "Edit Timeline" }).click();
    await page.getByRole("button", { name: "Edit", exact: true }).first().click();
    const editor = page.locator(".session-editor");
    await editor.getByPlaceholder("Session title").fill("Renamed");
    await editor.getByRole("combobox", { name: "Start Time hour" }).click();
    await page.getByRole("option", { name: "7", exact: true }).click();
    await editor.getByPlaceholder("Session title").press("End");
    await editor.getByPlaceholder("Session title").pressSequentially("!");
    await editor.getByRole("combobox", { name: "Type" }).click();
    await page.getByRole("option", { name: "Research", exact: true }).click();
    await editor.getByRole("button", { name: "Done" }).click();
    // A session of two periods: its period's picker and its title, after the first one's edits.
    await page.locator(".session-row").nth(2).getByRole("button", { name: "Edit", exact: true }).click();
    await editor.getByRole("combobox", { name: "Period 2 end minute" }).click();
    await page.getByRole("option", { name: "30", exact: true }).click();
    await editor.getByPlaceholder("Session title").fill("Split");
    await page.getByRole("button", { name: "Save Changes" }).click();
    await page.getByText("Report updated successfully").waitFor();

    assert.equal(puts.length, 1);
    const [first, , third] = puts[0].sessions;
    assert.equal(first.title, "Renamed!");
    assert.equal(first.type, "research");
    assert.equal(first.start_time, "2026-03-10T14:00:00.000Z", "7:00 AM in Los Angeles");
    assert.equal(first.end_time, sessions[0].end_time);
    assert.equal(third.title, "Split");
    assert.equal(third.time_blocks[1].end_time, "2026-03-10T20:30:00.000Z", "1:30 PM in Los Angeles");
    assert.equal(third.time_blocks[0].start_time, sessions[2].time_blocks[0].start_time);
    assert.deepEqual(puts[0].sessions.slice(3), sessions.slice(3), "the other sessions are sent as they came");
    assert.deepEqual(await faults(problems), []);
  });

  test("a regeneration of A that lands after switching to B: B is shown and only B's sessions reach B", async () => {
    const account = await newAccount();
    await seedDay(account, "2026-03-10", WORKDAY);
    await seedDay(account, "2026-03-11", [["16:00", 40, "Figma"], ["16:30", 30, "Browser"]]);
    for (const d of ["2026-03-10", "2026-03-11"]) assert.equal((await api(account, "POST", "activity/generate-report", { date_str: d, regenerate_sessions: true })).status, 200);
    let release;
    const held = new Promise((r) => (release = r));
    const { page, problems } = await openReports(account, {
      prepare: (prog) =>
        prog.context.route("**/api/v1/activity/generate-report", async (route) => {
          await held;
          await route.continue();
        }),
    });
    await chooseDay(page, "Select a date", 10);
    await page.getByRole("button", { name: "Regenerate" }).click();
    await page.getByRole("button", { name: "Regenerating..." }).waitFor();
    await chooseDay(page, "Mar 10, 2026", 11);
    await page.getByText("Wednesday, March 11, 2026").first().waitFor();
    await page.getByRole("button", { name: "Edit Timeline" }).waitFor();
    const replied = page.waitForResponse((r) => r.url().endsWith("/activity/generate-report"));
    release();
    await (await replied).finished();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    await page.getByRole("button", { name: "Edit Timeline" }).click();
    await page.getByRole("button", { name: "Save Changes" }).click();
    await page.getByText("Report updated successfully").waitFor();
    assert.equal((await journal(account, "PUT", "activity/report/2026-03-10")).length, 0);
    const [put] = await journal(account, "PUT", "activity/report/2026-03-11");
    const b = await (await api(account, "GET", "activity/report/2026-03-11")).json();
    assert.deepEqual(JSON.parse(put.body).sessions.map((s) => s.title), b.sessions.map((s) => s.title));
    assert.ok(b.sessions.every((s) => !/Code|Slack/.test(s.title)), "none of A's sessions reached B");
    await page.getByText("Wednesday, March 11, 2026").first().waitFor();
    assert.equal(await page.getByText("Report regenerated successfully").count(), 0);
    assert.deepEqual(await faults(problems), []);
  });

  test("a hand-made report stays reachable after reopening, and deleting the only date leaves no data", async () => {
    const account = await newAccount();
    const { page, problems } = await openReports(account);
    await page.getByText("No Activity Data Yet").waitFor();
    assert.ok(await page.getByRole("button", { name: "Select a date" }).isDisabled());
    await page.getByRole("button", { name: "Create manually" }).click();
    const dialog = page.getByRole("dialog", { name: "Create Report for Past Date" });
    assert.ok(await dialog.getByRole("button", { name: "Create Report" }).isDisabled());
    // Yesterday in the window's zone (Los Angeles), which may differ from the runner's.
    const yesterday = await page.evaluate(() => { const n = new Date(); return new Date(n.getFullYear(), n.getMonth(), n.getDate() - 1).getDate(); });
    await dialog.locator("td:not(.rdp-outside) button:not([disabled])").getByText(String(yesterday), { exact: true }).click();
    await dialog.getByRole("button", { name: "Create Report" }).click();
    await page.getByText("Report created. Add your sessions below.").waitFor();
    await page.getByRole("button", { name: "Save Changes" }).waitFor();
    assert.equal(await dialog.count(), 0, "the dialog closed");
    const [created] = await journal(account, "POST", "activity/report/create-manual");
    const date = JSON.parse(created.body).date_str;
    assert.equal(Number(date.slice(8)), yesterday);
    await page.getByRole("button", { name: shortOf(date) }).waitFor();

    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Reports" }).click();
    await page.getByText("Select a Date", { exact: true }).waitFor();
    await chooseDay(page, "Select a date", Number(date.slice(8)));
    await page.getByRole("button", { name: shortOf(date) }).waitFor();
    await page.getByText("Not enough activity captured yet").waitFor();
    await page.getByText("Captured: 0 sessions • 0 min").waitFor();
    assert.equal(await page.getByRole("button", { name: "Regenerate" }).count(), 0, "a manual report offers no regeneration");

    await page.getByRole("button", { name: "Delete Report" }).click();
    const confirm = page.getByRole("alertdialog", { name: "Delete Report?" });
    await confirm.getByText(/This will permanently remove the report for \w+day, /).waitFor();
    await confirm.getByRole("button", { name: "Delete", exact: true }).click();
    await page.getByText("Report deleted").waitFor();
    await page.getByText("No Activity Data Yet").waitFor();
    assert.equal((await api(account, "GET", `activity/report/${date}`)).status, 404);
    assert.deepEqual(await faults(problems), []);
  });

  test("editing: a new session ending before it starts is hinted at and still saved; the app chart follows the edits", async () => {
    const account = await newAccount();
    await seedDay(account, "2026-03-10", WORKDAY);
    const before = await (await api(account, "POST", "activity/generate-report", { date_str: "2026-03-10", regenerate_sessions: true })).json();
    const { page, problems } = await openReports(account);
    await chooseDay(page, "Select a date", 10);
    await page.getByRole("button", { name: "Edit Timeline" }).click();
    await page.getByRole("button", { name: "Add Session" }).click();
    const editor = page.locator(".session-editor");
    assert.equal(await editor.getByPlaceholder("Session title").inputValue(), "New Session");
    await editor.getByRole("combobox", { name: "End Time hour" }).click();
    await page.getByRole("option", { name: "8", exact: true }).click();
    await editor.getByText("End time must be after start time").waitFor();
    assert.equal(await editor.getByRole("textbox").first().inputValue(), "0 mins");
    await editor.getByPlaceholder("Add app").fill("Terminal");
    await editor.getByRole("button", { name: "Add", exact: true }).first().click();
    // 0 minutes in Terminal: listed in the app chart's legend while editing, before any save.
    await page.locator(".chart-legend .legend-name").getByText("Terminal", { exact: true }).waitFor();
    await page.getByRole("button", { name: "Save Changes" }).click();
    await page.getByText("Report updated successfully").waitFor();
    const [put] = await journal(account, "PUT", "activity/report/2026-03-10");
    const added = JSON.parse(put.body).sessions.at(-1);
    assert.equal(added.id, Math.max(...before.sessions.map((x) => x.id)) + 1);
    assert.equal(added.duration_minutes, 0);
    assert.ok(Date.parse(added.end_time) < Date.parse(added.start_time));
    assert.deepEqual(added.apps, ["Terminal"]);
    assert.deepEqual(await faults(problems), []);
  });

  test("little data: one session of 30 minutes shows the notice, no figures and no charts", async () => {
    const account = await newAccount();
    await seedDay(account, "2026-03-10", [["17:00", 60, "Code"]]);
    const { page, problems } = await openReports(account);
    await chooseDay(page, "Select a date", 10);
    await page.getByRole("button", { name: "Generate Daily Report" }).click();
    await page.getByText("Not enough activity captured yet").waitFor();
    await page.getByText("Captured: 1 session • 30 min").waitFor();
    assert.equal(await page.locator(".figure-row").count(), 0);
    assert.equal(await page.locator("canvas").count(), 0);
    await page.getByRole("heading", { name: "Timeline View" }).waitFor();
    assert.deepEqual(await faults(problems), []);
  });

  test("the report drawn out of sight when the tab first shows is gone within its task and leaves nothing behind", async () => {
    const account = await newAccount();
    await seedDay(account, "2026-03-10", WORKDAY);
    assert.equal((await api(account, "POST", "activity/generate-report", { date_str: "2026-03-10", regenerate_sessions: true })).status, 200);
    const { page, problems } = await openReports(account, {
      // Every node added to the body, as seen after its task: whether it held charts and was still there.
      prepare: (prog) => prog.context.addInitScript(() => {
        window.__added = [];
        new MutationObserver((records) => {
          for (const r of records) {
            for (const n of r.addedNodes) {
              if (n.nodeType === 1) window.__added.push({ canvases: n.matches("canvas") + n.querySelectorAll("canvas").length, connected: n.isConnected });
            }
          }
        }).observe(document, { childList: true, subtree: true });
      }),
    });
    const charts = async () => (await page.evaluate(() => window.__added)).filter((n) => n.canvases > 0);
    for (let i = 0; i < 50 && (await charts()).length === 0; i++) await page.waitForTimeout(20);
    assert.deepEqual(await charts(), [{ canvases: 2, connected: false }], "one warm-up, taken down before its task ended");
    assert.equal(await page.locator("canvas").count(), 0);
    assert.equal(await page.locator("[aria-hidden=true][inert]").count(), 0);

    // The first day then shows as any other, and leaving the tab and coming back warms nothing again.
    await chooseDay(page, "Select a date", 10);
    await page.locator(".focus-card").waitFor();
    assert.equal(await page.locator(".chart-card canvas").count(), 2);
    await page.getByRole("button", { name: "Overview" }).click();
    await page.getByRole("button", { name: "Reports" }).click();
    await page.getByText("Select a Date", { exact: true }).waitFor();
    await page.waitForTimeout(400);
    assert.equal((await charts()).filter((n) => !n.connected).length, 1);
    assert.deepEqual(await faults(problems), []);
  });

  test("a Spanish-speaking window's pickers show the real times, and a choice keeps the rest", async () => {
    const account = await newAccount();
    await seedDay(account, "2026-03-10", WORKDAY);
    assert.equal((await api(account, "POST", "activity/generate-report", { date_str: "2026-03-10", regenerate_sessions: true })).status, 200);
    const { page, problems } = await openReports(account, { timezoneId: "Europe/Madrid", locale: "es-ES" });
    await chooseDay(page, "Select a date", 10);
    await page.getByRole("button", { name: "Edit Timeline" }).click();
    const row = page.locator(".session-row").filter({ has: page.getByRole("button", { name: "Edit", exact: true }) }).first();
    await row.getByRole("button", { name: "Edit", exact: true }).click();
    const editor = page.locator(".session-editor");
    // 17:00 UTC is 6:00 PM in Madrid; a picker that misread the Spanish text would show 9:00 AM.
    const shown = async (label) => Promise.all(["hour", "minute", "period"].map((p) => editor.getByRole("combobox", { name: `${label} ${p}` }).textContent()));
    const first = (await (await api(account, "GET", "activity/report/2026-03-10")).json()).sessions[0];
    const label = (first.time_blocks?.length ?? 0) >= 2 ? "Period 1 start" : "Start Time";
    const start = new Date((first.time_blocks?.length ?? 0) >= 2 ? first.time_blocks[0].start_time : first.start_time);
    assert.equal(start.getUTCHours(), 17);
    assert.deepEqual(await shown(label), ["6", String(start.getUTCMinutes()).padStart(2, "0"), "PM"]);
    await editor.getByRole("combobox", { name: `${label} minute` }).click();
    await page.getByRole("option", { name: "15", exact: true }).click();
    assert.deepEqual(await shown(label), ["6", "15", "PM"]);
    assert.deepEqual(await faults(problems), []);
  });
});
