import { afterEach, describe, expect, it, vi } from "vitest";
import { logToTerminal, track, trackThroughEmitCommand } from "@vexamora/page-kit";
import { installInternals, removeWindow } from "./fake-internals";

afterEach(() => {
  removeWindow();
  vi.restoreAllMocks();
});

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("track", () => {
  it("emits analytics with the name and props, props defaulting to an empty object", () => {
    const { internals } = installInternals();
    track("desktop_area_captured", { monitor_count: 2 });
    track("desktop_editor_opened");
    expect(internals.emit.mock.calls).toEqual([
      ["analytics", { name: "desktop_area_captured", props: { monitor_count: 2 } }],
      ["analytics", { name: "desktop_editor_opened", props: {} }],
    ]);
  });

  it.each([
    ["the emission rejects", (i: ReturnType<typeof installInternals>["internals"]) => i.emit.mockRejectedValue("denied")],
    ["the emission throws", (i: ReturnType<typeof installInternals>["internals"]) => i.emit.mockImplementation(() => { throw new Error("gone"); })],
    ["there is no bridge", () => removeWindow()],
  ])("never fails the caller when %s", async (_name, breakIt) => {
    const { internals } = installInternals();
    breakIt(internals);
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    expect(() => track("desktop_x")).not.toThrow();
    expect(() => trackThroughEmitCommand("desktop_x")).not.toThrow();
    await settle();
    process.off("unhandledRejection", unhandled);
    expect(unhandled).not.toHaveBeenCalled();
  });

  it("the full overlay's route calls the shell's emit command with event and payload", () => {
    const { internals } = installInternals();
    trackThroughEmitCommand("desktop_full_copy", { monitor_index: 1 });
    expect(internals.invoke).toHaveBeenCalledWith("plugin:event|emit", {
      event: "analytics",
      payload: { name: "desktop_full_copy", props: { monitor_index: 1 } },
    });
  });
});

describe("logToTerminal", () => {
  it.each([
    ["error", "error"],
    ["warn", "warn"],
    ["info", "log"],
    ["debug", "log"],
    ["Error", "log"],
  ] as const)("writes level %s to console.%s and sends it on", async (level, method) => {
    const { internals } = installInternals();
    const spy = vi.spyOn(console, method).mockImplementation(() => {});
    await logToTerminal(level, "hello");
    expect(spy).toHaveBeenCalledWith("hello");
    expect(internals.invoke).toHaveBeenCalledWith("log_to_terminal", { level, message: "hello" });
  });

  it("sends a message that is not text as its JSON text", async () => {
    const { internals } = installInternals();
    vi.spyOn(console, "log").mockImplementation(() => {});
    await logToTerminal("info", { a: [1, "b"] });
    await logToTerminal("info", undefined);
    expect(internals.invoke.mock.calls.map((c) => c[1])).toEqual([
      { level: "info", message: '{"a":[1,"b"]}' },
      { level: "info", message: "undefined" },
    ]);
  });

  it("writes a failed call to the console and never rejects", async () => {
    const { internals } = installInternals();
    internals.invoke.mockRejectedValueOnce("no logger");
    vi.spyOn(console, "log").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(logToTerminal("info", "x")).resolves.toBeUndefined();
    expect(error).toHaveBeenCalledWith("Failed to log to terminal:", "no logger");
  });
});
