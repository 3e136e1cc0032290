import { afterEach, describe, expect, it, vi } from "vitest";
import {
  NO_BRIDGE,
  appVersion,
  checkForUpdate,
  downloadAndInstall,
  emit,
  emitTo,
  failureText,
  invoke,
  invokeQuietly,
  listen,
  openUrl,
  recycleBuffer,
  relaunch,
  UPDATE_PROGRESS_EVENT,
  windowLabel,
} from "@vexamora/page-kit";
import { installInternals, removeWindow } from "./fake-internals";

afterEach(removeWindow);

describe("invoke", () => {
  it("calls a command without parameters with no argument object at all", async () => {
    const { internals } = installInternals();
    await invoke("exit_area_overlay");
    expect(internals.invoke).toHaveBeenCalledWith("exit_area_overlay");
    expect(internals.invoke.mock.calls[0]).toHaveLength(1);
  });

  it("hands replies on unchanged: JSON values and the very same ArrayBuffer", async () => {
    const { internals } = installInternals();
    const bytes = new Uint8Array([0, 255, 7, 128]).buffer;
    internals.invoke.mockResolvedValueOnce({ width: 2, list: [1, null] }).mockResolvedValueOnce(bytes);
    await expect(invoke("get_monitor", { monitorIndex: 1 })).resolves.toEqual({ width: 2, list: [1, null] });
    expect(internals.invoke).toHaveBeenLastCalledWith("get_monitor", { monitorIndex: 1 });
    expect(await invoke("get_overlay_raw_data", { index: 0 })).toBe(bytes);
  });

  it("rejects with the plain failure string", async () => {
    const { internals } = installInternals();
    internals.invoke.mockRejectedValueOnce("missing required key monitorIndex");
    await expect(invoke("capture_full_screen", { monitor_index: 0 })).rejects.toBe("missing required key monitorIndex");
  });

  it("rejects every operation with a string outside the shell", async () => {
    removeWindow();
    await expect(invoke("x")).rejects.toBe(NO_BRIDGE);
    await expect(listen("analytics", () => {})).rejects.toBe(NO_BRIDGE);
    await expect(emit("analytics", {})).rejects.toBe(NO_BRIDGE);
    await expect(emitTo("main", "analytics", {})).rejects.toBe(NO_BRIDGE);
    expect(windowLabel()).toBe("");
  });

  it("drops the failure of a fire-and-forget call", async () => {
    const { internals } = installInternals();
    internals.invoke.mockRejectedValueOnce("boom");
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    invokeQuietly("set_analytics_id", { id: "a" });
    await new Promise((r) => setTimeout(r, 0));
    process.off("unhandledRejection", unhandled);
    expect(unhandled).not.toHaveBeenCalled();
  });
});

describe("failureText", () => {
  it.each([
    ["a plain string", "no monitor", "no monitor"],
    ["an object with a message", { message: "bad token" }, "bad token"],
    ["an Error", new Error("broken"), "broken"],
    ["a number", 42, "42"],
    ["null", null, "null"],
  ])("takes %s", (_name, failure, text) => {
    expect(failureText(failure)).toBe(text);
  });
});

describe("events and window", () => {
  it("passes listen, emit and emitTo through and reads the label", async () => {
    const { internals, fire, unlisten } = installInternals("area-overlay-1");
    const heard: unknown[] = [];
    const stop = await listen("analytics", (e) => heard.push(e.payload));
    fire("analytics", { name: "desktop_x", props: {} });
    expect(heard).toEqual([{ name: "desktop_x", props: {} }]);
    stop();
    expect(unlisten).toHaveBeenCalled();
    await emit("keydown", { key: "a" });
    await emitTo("main", "keydown", { key: "b" });
    expect(internals.emit).toHaveBeenCalledWith("keydown", { key: "a" });
    expect(internals.emitTo).toHaveBeenCalledWith("main", "keydown", { key: "b" });
    expect(windowLabel()).toBe("area-overlay-1");
  });
});

describe("recycleBuffer", () => {
  it("hands the very buffer to the page object's recycle", () => {
    const { internals } = installInternals();
    const recycle = vi.fn();
    Object.assign(internals, { recycle });
    const buffer = new ArrayBuffer(16);
    recycleBuffer(buffer);
    expect(recycle).toHaveBeenCalledTimes(1);
    expect(recycle.mock.calls[0][0]).toBe(buffer);
  });

  it.each([
    ["there is no bridge", () => removeWindow()],
    ["the page object cannot recycle", () => {}],
    [
      "recycle throws",
      (i: ReturnType<typeof installInternals>["internals"]) =>
        Object.assign(i, { recycle: () => { throw new Error("gone"); } }),
    ],
  ])("is inert when %s", (_name, setUp) => {
    const { internals } = installInternals();
    setUp(internals);
    expect(() => recycleBuffer(new ArrayBuffer(4))).not.toThrow();
  });
});

describe("shell operations", () => {
  it("uses the shell's operation keys and arguments", async () => {
    const { internals } = installInternals();
    internals.invoke.mockResolvedValueOnce("1.4.2");
    await expect(appVersion()).resolves.toBe("1.4.2");
    await openUrl("https://vexamora.com");
    await relaunch();
    expect(internals.invoke.mock.calls).toEqual([
      ["plugin:app|version"],
      ["plugin:opener|open_url", { url: "https://vexamora.com" }],
      ["plugin:process|restart"],
    ]);
  });

  it.each([
    ["no update", null, null],
    ["an update with notes", { version: "1.5.0", notes: "Faster" }, { version: "1.5.0", notes: "Faster" }],
    ["an update with a body", { version: "1.5.0", body: "Fixes" }, { version: "1.5.0", notes: "Fixes" }],
    ["an update without notes", { version: "2.0.0" }, { version: "2.0.0", notes: null }],
  ])("checkForUpdate reads %s", async (_name, reply, expected) => {
    const { internals } = installInternals();
    internals.invoke.mockResolvedValueOnce(reply);
    await expect(checkForUpdate()).resolves.toEqual(expected);
    expect(internals.invoke).toHaveBeenCalledWith("plugin:updater|check");
  });

  it("reports download progress and stops listening, also when the install fails", async () => {
    const { internals, fire, unlisten } = installInternals();
    const events: unknown[] = [];
    internals.invoke.mockImplementationOnce(async () => {
      fire(UPDATE_PROGRESS_EVENT, { event: "Started", data: { contentLength: 10 } });
      fire(UPDATE_PROGRESS_EVENT, { event: "Progress", data: { chunkLength: 10 } });
      fire(UPDATE_PROGRESS_EVENT, { event: "Finished" });
      throw "signature mismatch";
    });
    await expect(downloadAndInstall((e) => events.push(e))).rejects.toBe("signature mismatch");
    expect(events.map((e) => (e as { event: string }).event)).toEqual(["Started", "Progress", "Finished"]);
    expect(unlisten).toHaveBeenCalledTimes(1);
  });
});
