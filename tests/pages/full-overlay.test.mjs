// The full overlay and the compare widget in Chromium under the program's policy, with the fake
// bridge answering their commands.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { openPage, sharedBrowser } from "./harness.mjs";

const FULL = "/full-overlay/dist/index.html";
const WIDGET = "/compare-widget/index.html";

const shared = sharedBrowser();

async function fullOverlay(replies = {}) {
  const opened = await openPage(await shared.program(), FULL, { label: "overlay-2", replies });
  await opened.page.evaluate(() => window.__initFullOverlay(2, "user-5"));
  return opened;
}

// Commands other than the usage-event emissions, and the usage events, in order.
function sent(page) {
  return page.evaluate(() => {
    const calls = window.__FAKE_BRIDGE__.state.calls;
    return {
      commands: calls.filter((c) => c.cmd !== "plugin:event|emit"),
      usage: calls.filter((c) => c.cmd === "plugin:event|emit").map((c) => c.args),
    };
  });
}

const waitForCall = (page, cmd, count = 1) =>
  page.waitForFunction(
    ([c, n]) => window.__FAKE_BRIDGE__.state.calls.filter((x) => x.cmd === c).length >= n,
    [cmd, count],
  );

describe("full overlay page", { concurrency: 4 }, () => {
  test("initialised for the third monitor it shows Monitor 3, sets its globals and says it is shown", async () => {
    const { page, problems } = await fullOverlay();
    assert.equal(await page.textContent("#monitor-number"), "3");
    assert.equal(await page.title(), "Screen Selection");
    assert.deepEqual(await page.evaluate(() => [window.active_monitor_index, window.monitor_id, window.user_id]), [2, 2, "user-5"]);
    assert.deepEqual((await sent(page)).usage, [
      {
        event: "analytics",
        payload: {
          name: "desktop_capture_overlay_shown",
          props: { surface: "full", monitor_index: 2, prepare_ms: 0, is_compare_pending: false },
        },
      },
    ]);
    const card = await page.evaluate(() => {
      const s = getComputedStyle(document.getElementById("card"));
      return { font: s.fontFamily, radius: s.borderRadius, maxWidth: s.maxWidth };
    });
    assert.deepEqual(card, { font: '"Lexend Deca", sans-serif', radius: "16px", maxWidth: "500px" });
    await page.evaluate(() => window.__resetFullOverlay());
    assert.equal(await page.textContent("#monitor-number"), "1");
    assert.deepEqual(await problems(), []);
  });

  const INPUTS = [
    { name: "Copy", act: (p) => p.click("#copy-btn"), cmd: "capture_full_screen", args: { monitorIndex: 2, action: "copy" }, source: "button" },
    { name: "Save", act: (p) => p.click("#save-btn"), cmd: "capture_full_screen", args: { monitorIndex: 2, action: "save" }, source: "button" },
    { name: "Edit", act: (p) => p.click("#edit-btn"), cmd: "capture_full_screen", args: { monitorIndex: 2, action: "edit" }, source: "button" },
    { name: "Enter", act: (p) => p.keyboard.press("Enter"), cmd: "capture_full_screen", args: { monitorIndex: 2, action: "copy" }, source: "keyboard" },
    { name: "Shift+Enter", act: (p) => p.keyboard.press("Shift+Enter"), cmd: "capture_full_screen", args: { monitorIndex: 2, action: "copy" }, source: "keyboard" },
    { name: "Control+Enter", act: (p) => p.keyboard.press("Control+Enter"), cmd: "capture_full_screen", args: { monitorIndex: 2, action: "copy" }, source: "keyboard" },
    { name: "Alt+Enter", act: (p) => p.keyboard.press("Alt+Enter"), cmd: "capture_full_screen", args: { monitorIndex: 2, action: "copy" }, source: "keyboard" },
    { name: "Cancel", act: (p) => p.click("#cancel-btn"), cmd: "exit_overlay", reason: "cancel_button" },
    { name: "the close control", act: (p) => p.click("#close-btn"), cmd: "exit_overlay", reason: "cancel_button" },
    { name: "Escape", act: (p) => p.keyboard.press("Escape"), cmd: "exit_overlay", reason: "escape" },
  ];

  for (const input of INPUTS) {
    test(`${input.name} sends ${input.cmd} and its usage event`, async () => {
      const { page, problems } = await fullOverlay();
      await input.act(page);
      await waitForCall(page, input.cmd);
      // The usage event follows the reply, so wait for it too.
      await page.waitForFunction(() => window.__FAKE_BRIDGE__.state.calls.filter((c) => c.cmd === "plugin:event|emit").length >= 2);
      const { commands, usage } = await sent(page);
      assert.deepEqual(commands, [input.args ? { cmd: input.cmd, args: input.args } : { cmd: input.cmd }]);
      const event = usage[1].payload;
      if (input.reason) {
        assert.equal(event.name, "desktop_capture_abandoned");
        assert.equal(typeof event.props.time_open_ms, "number");
        assert.deepEqual({ ...event.props, time_open_ms: 0 }, {
          surface: "full", monitor_index: 2, reason: input.reason, had_selection: true, time_open_ms: 0, annotation_count: 0,
        });
      } else {
        assert.equal(event.name, "desktop_capture_action");
        assert.ok(Number.isInteger(event.props.duration_ms));
        assert.deepEqual({ ...event.props, duration_ms: 0 }, {
          surface: "full", monitor_index: 2, action: input.args.action, source: input.source, outcome: "success", duration_ms: 0, annotation_count: 0,
        });
      }
      assert.deepEqual(await problems(), []);
    });
  }

  test("a held Enter copies once; the failure is reported as a failed action and a later Cancel sends no abandon", async () => {
    const { page } = await fullOverlay({ capture_full_screen: { fail: "No captured image for monitor 2" } });
    const errors = [];
    page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
    await page.keyboard.down("Enter");
    await page.keyboard.down("Enter"); // repeats while held
    await page.keyboard.down("Enter");
    await page.click("#cancel-btn");
    await waitForCall(page, "exit_overlay");
    let { commands, usage } = await sent(page);
    assert.deepEqual(commands.map((c) => c.cmd), ["capture_full_screen", "exit_overlay"]);
    assert.deepEqual(usage.map((u) => u.payload.name), ["desktop_capture_overlay_shown", "desktop_capture_action"]);
    assert.equal(usage[1].payload.props.outcome, "failure");
    assert.equal(usage[1].payload.props.error_message, "No captured image for monitor 2");
    assert.ok(errors.some((e) => e.startsWith("Failed to copy screenshot:")), errors.join("\n"));

    await page.keyboard.up("Enter");
    await page.keyboard.down("Enter");
    await waitForCall(page, "capture_full_screen", 2);
    ({ commands } = await sent(page));
    assert.equal(commands.filter((c) => c.cmd === "capture_full_screen").length, 2);
  });

  test("a click on the dimmed area does nothing", async () => {
    const { page, problems } = await fullOverlay();
    await page.mouse.click(3, 3);
    await page.keyboard.press("Escape");
    await waitForCall(page, "exit_overlay");
    assert.deepEqual((await sent(page)).commands, [{ cmd: "exit_overlay" }]);
    assert.deepEqual(await problems(), []);
  });
});

describe("compare widget page", { concurrency: 4 }, () => {
  test("shows the pill, styled under the policy, with no style attribute in its markup", async () => {
    const { page, response, problems } = await openPage(await shared.program(), WIDGET, { label: "compare-widget-0" });
    assert.doesNotMatch(await response.text(), /\sstyle\s*=/i);
    const look = await page.evaluate(() => {
      const pill = document.querySelector(".pill");
      const s = getComputedStyle(pill);
      return {
        text: pill.textContent.replace(/\s+/g, " ").trim(),
        background: s.backgroundColor,
        display: s.display,
        page: getComputedStyle(document.body).backgroundColor,
        capture: getComputedStyle(document.getElementById("captureBtn")).color,
        cancel: getComputedStyle(document.getElementById("cancelBtn")).color,
      };
    });
    assert.deepEqual(look, {
      text: "📸 Compare pending — take 2nd screenshot Capture Cancel",
      background: "rgba(30, 30, 46, 0.95)",
      display: "flex",
      page: "rgba(0, 0, 0, 0)",
      capture: "rgb(147, 197, 253)",
      cancel: "rgb(252, 165, 165)",
    });
    assert.equal(await page.title(), "Compare Pending");
    assert.deepEqual(await problems(), []);
  });

  test("Capture asks for an area capture and Cancel clears the comparison; refusals are dropped", async () => {
    const { page, problems } = await openPage(await shared.program(), WIDGET, {
      label: "compare-widget-1",
      replies: {
        take_screenshot: { fail: "Another screenshot capture is in progress" },
        clear_compare_state: { fail: "nothing to clear" },
      },
    });
    await page.click("#captureBtn");
    await page.click("#captureBtn");
    await page.click("#cancelBtn");
    await waitForCall(page, "clear_compare_state");
    assert.deepEqual(await page.evaluate(() => window.__FAKE_BRIDGE__.state.calls), [
      { cmd: "take_screenshot", args: { screenshotType: "area" } },
      { cmd: "take_screenshot", args: { screenshotType: "area" } },
      { cmd: "clear_compare_state" },
    ]);
    assert.deepEqual(await problems(), []);
  });
});
