import { describe, expect, it, vi } from "vitest";
import { createFullOverlay } from "../../../full-overlay/src/overlay";

// Commands answer from a table; the clock moves only when the test moves it.
function fakePage(failures: Record<string, unknown> = {}) {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const events: { name: string; props: Record<string, unknown> }[] = [];
  const reported: unknown[] = [];
  const shown: string[] = [];
  let globals: unknown[] = [];
  let clock = 1000;
  const overlay = createFullOverlay({
    invoke: async (cmd, args) => {
      calls.push(args === undefined ? { cmd } : { cmd, args });
      clock += 37.6;
      if (cmd in failures) throw failures[cmd];
      return "ok";
    },
    track: (name, props) => events.push({ name, props }),
    report: (error) => reported.push(error),
    now: () => clock,
    showMonitorNumber: (text) => shown.push(text),
    setGlobals: (index, userId) => (globals = [index, userId]),
  });
  return { overlay, calls, events, reported, shown, globals: () => globals, advance: (ms: number) => (clock += ms) };
}

const flush = () => new Promise((done) => setTimeout(done, 0));

describe("full overlay", () => {
  it.each<[unknown, string, number]>([
    [0, "1", 0],
    [2, "3", 2],
    [undefined, "1", 0],
    [-1, "1", 0],
    [1.5, "1", 0],
  ])("init with index %s shows Monitor %s and sends index %s with its actions", async (index, number, sent) => {
    const p = fakePage();
    p.overlay.init(index, "user-3");
    expect(p.shown).toEqual([number]);
    expect(p.globals()).toEqual([sent, "user-3"]);
    expect(p.events).toEqual([
      { name: "desktop_capture_overlay_shown", props: { surface: "full", monitor_index: sent, prepare_ms: 0, is_compare_pending: false } },
    ]);
    await p.overlay.capture("save", "button");
    expect(p.calls).toEqual([{ cmd: "capture_full_screen", args: { monitorIndex: sent, action: "save" } }]);
    expect(p.events[1]).toEqual({
      name: "desktop_capture_action",
      props: { surface: "full", monitor_index: sent, action: "save", source: "button", outcome: "success", duration_ms: 38, annotation_count: 0 },
    });
  });

  it("a failed action is reported with its message cut to 200 characters, and a later cancel sends no abandon", async () => {
    const long = "x".repeat(250);
    const p = fakePage({ capture_full_screen: { message: long } });
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    p.overlay.init(1, "u");
    await p.overlay.capture("copy", "button");
    expect(consoleError).toHaveBeenCalledWith("Failed to copy screenshot:", { message: long });
    consoleError.mockRestore();
    expect(p.events[1].props).toMatchObject({ outcome: "failure", error_message: "x".repeat(200), monitor_index: 1 });
    expect(p.reported).toEqual([{ message: long }]);
    await p.overlay.cancel("cancel_button");
    expect(p.calls.map((c) => c.cmd)).toEqual(["capture_full_screen", "exit_overlay"]);
    expect(p.events.map((e) => e.name)).toEqual(["desktop_capture_overlay_shown", "desktop_capture_action"]);
  });

  it.each<[string, (p: ReturnType<typeof fakePage>) => void, Record<string, unknown>]>([
    ["after init", (p) => (p.overlay.init(2, "u"), p.advance(1234.4)), { monitor_index: 2, reason: "escape", time_open_ms: 1234 }],
    ["reset, never initialised", (p) => p.overlay.reset(), { monitor_index: 0, reason: "escape", time_open_ms: 0 }],
    ["init then reset", (p) => (p.overlay.init(2, "u"), p.advance(50), p.overlay.reset()), { monitor_index: 0, reason: "escape", time_open_ms: 0 }],
  ])("Escape %s sends the abandon event before exit_overlay", async (_name, setup, props) => {
    const p = fakePage();
    setup(p);
    expect(p.overlay.keyDown("Escape", false)).toBe(true);
    await flush();
    expect(p.events.at(-1)).toEqual({
      name: "desktop_capture_abandoned",
      props: { surface: "full", ...props, had_selection: true, annotation_count: 0 },
    });
    expect(p.calls).toEqual([{ cmd: "exit_overlay" }]);
  });

  it("a held Enter copies once until it is released; a new showing or lost focus lets it act again", async () => {
    const p = fakePage();
    p.overlay.init(0, "u");
    const presses: [string, boolean][] = [
      ["Enter", false],
      ["Enter", true],
      ["Enter", true],
      ["Enter", false], // a second keydown with no keyup between: still the same press
    ];
    for (const [key, repeat] of presses) expect(p.overlay.keyDown(key, repeat)).toBe(true);
    await flush();
    expect(p.calls).toHaveLength(1);
    p.overlay.keyUp("Enter");
    p.overlay.keyDown("Enter", false);
    await flush();
    expect(p.calls).toHaveLength(2);
    p.overlay.init(1, "u");
    p.overlay.keyDown("Enter", false);
    p.overlay.focusLost();
    p.overlay.keyDown("Enter", false);
    await flush();
    expect(p.calls.map((c) => c.args)).toEqual([
      { monitorIndex: 0, action: "copy" },
      { monitorIndex: 0, action: "copy" },
      { monitorIndex: 1, action: "copy" },
      { monitorIndex: 1, action: "copy" },
    ]);
    expect(p.events.filter((e) => e.name === "desktop_capture_action").every((e) => e.props.source === "keyboard")).toBe(true);
    expect(p.overlay.keyDown("a", false)).toBe(false);
  });
});
