import { describe, expect, it } from "vitest";
import { createIntake, pixelReplyFault, ShowingCounter, type IntakeIO } from "../../../area-overlay/src/intake";

describe("pixelReplyFault", () => {
  it.each([
    ["exactly width × height × 4 bytes", new ArrayBuffer(48), 4, 3, null],
    ["one pixel wide", new ArrayBuffer(12), 1, 3, null],
    ["one byte short", new ArrayBuffer(47), 4, 3, "the pixel reply has 47 bytes, 48 expected for 4x3"],
    ["a frame too many", new ArrayBuffer(96), 4, 3, "the pixel reply has 96 bytes, 48 expected for 4x3"],
    ["the right count for swapped sides", new ArrayBuffer(48), 3, 4, null],
    ["empty", new ArrayBuffer(0), 4, 3, "the pixel reply has 0 bytes, 48 expected for 4x3"],
    ["a typed array, not the buffer", new Uint8Array(48), 4, 3, "the pixel reply is not raw bytes"],
    ["JSON", [1, 2, 3], 1, 1, "the pixel reply is not raw bytes"],
    ["null", null, 1, 1, "the pixel reply is not raw bytes"],
    ["a zero size", new ArrayBuffer(0), 0, 3, "invalid capture size 0x3"],
    ["a fractional size", new ArrayBuffer(48), 4, 3.5, "invalid capture size 4x3.5"],
    ["a missing size", new ArrayBuffer(48), undefined as unknown as number, 3, "invalid capture size undefinedx3"],
  ])("%s", (_name, reply, width, height, fault) => {
    expect(pixelReplyFault(reply, width, height)).toBe(fault);
  });
});

describe("ShowingCounter", () => {
  it("keeps only the newest showing current, and none after a retire", () => {
    const showings = new ShowingCounter();
    const first = showings.begin();
    expect(showings.isCurrent(first)).toBe(true);
    const second = showings.begin();
    expect([showings.isCurrent(first), showings.isCurrent(second)]).toEqual([false, true]);
    showings.retire();
    expect(showings.isCurrent(second)).toBe(false);
    expect(showings.isCurrent(showings.begin())).toBe(true);
  });
});

// Records every effect in order; fetches wait until the test answers them.
function fakeIO() {
  const effects: string[] = [];
  const tracked: { name: string; props: Record<string, unknown> }[] = [];
  const pending: { index: number; answer: (reply: unknown) => void; refuse: (failure: unknown) => void }[] = [];
  const recycled: ArrayBuffer[] = [];
  const painted: Uint8Array[] = [];
  let clock = 1000;
  const io: IntakeIO = {
    fetchPixels: (index) =>
      new Promise((answer, refuse) => {
        effects.push(`fetch ${index}`);
        pending.push({ index, answer, refuse });
      }),
    paint: (pixels, width, height) => {
      effects.push(`paint ${width}x${height}`);
      painted.push(new Uint8Array(pixels.slice(0)));
    },
    clear: () => effects.push("clear"),
    recycle: (buffer) => {
      effects.push(`recycle ${buffer.byteLength}`);
      recycled.push(buffer);
    },
    setCursor: (cursor) => effects.push(`cursor ${cursor}`),
    log: (level, message) => effects.push(`log ${level} ${message}`),
    report: (error) => effects.push(`report ${error instanceof Error ? error.message : String(error)}`),
    track: (name, props) => {
      effects.push(`track ${name}`);
      tracked.push({ name, props });
    },
    now: () => clock,
  };
  return {
    io,
    effects,
    tracked,
    pending,
    recycled,
    painted,
    advance: (ms: number) => (clock += ms),
  };
}

describe("show", () => {
  it("paints, then says it is shown, in that order, and keeps the capture for the showing", async () => {
    const fake = fakeIO();
    const intake = createIntake(fake.io);
    const done = intake.show(2, 4, 3, true);
    expect(intake.state()).toBe("loading");
    expect(intake.capture()).toBeNull();
    fake.advance(12.4);
    const reply = new Uint8Array(48).map((_, i) => i).buffer;
    fake.pending[0].answer(reply);
    await done;
    expect(fake.effects).toEqual([
      "cursor wait",
      "log debug __showOverlay called: monitor=2, 4x3",
      "fetch 2",
      "log debug Raw RGBA loaded: 0.00 MB for 4x3",
      "paint 4x3",
      "cursor crosshair",
      "log debug Screenshot ready — user can now select",
      "track desktop_capture_overlay_shown",
    ]);
    expect(Array.from(fake.painted[0])).toEqual(Array.from({ length: 48 }, (_, i) => i));
    const capture = intake.capture()!;
    expect([capture.pixels.buffer, capture.width, capture.height]).toEqual([reply, 4, 3]);
    expect(fake.recycled).toEqual([]);
    expect(fake.tracked[0].props).toEqual({
      surface: "area",
      annotation_count: 0,
      prepare_ms: 12,
      monitor_index: 2,
      is_compare_pending: true,
    });
    expect(intake.state()).toBe("ready");
  });

  it("logs the size in megabytes with two decimals", async () => {
    const fake = fakeIO();
    const done = createIntake(fake.io).show(0, 1920, 1080, false);
    fake.pending[0].answer(new ArrayBuffer(1920 * 1080 * 4));
    await done;
    expect(fake.effects).toContain("log debug Raw RGBA loaded: 7.91 MB for 1920x1080");
  });

  it.each([
    ["a short reply", (f: ReturnType<typeof fakeIO>) => f.pending[0].answer(new ArrayBuffer(47)), "Error: the pixel reply has 47 bytes, 48 expected for 4x3", true],
    ["a JSON reply", (f: ReturnType<typeof fakeIO>) => f.pending[0].answer({ bytes: [] }), "Error: the pixel reply is not raw bytes", false],
    ["the command's failure", (f: ReturnType<typeof fakeIO>) => f.pending[0].refuse("No cached screenshot for monitor 1"), "No cached screenshot for monitor 1", false],
  ])("fails the show on %s without painting", async (_name, answer, logged, hadBuffer) => {
    const fake = fakeIO();
    const intake = createIntake(fake.io);
    const done = intake.show(1, 4, 3, false);
    answer(fake);
    await done;
    expect(fake.effects.slice(3)).toEqual([
      ...(hadBuffer ? ["recycle 47"] : []),
      "clear",
      `report ${logged.replace(/^Error: /, "")}`,
      "cursor crosshair",
      `log error __showOverlay failed: ${logged}`,
      "track desktop_capture_overlay_failed",
    ]);
    expect(fake.tracked[0].props).toEqual({
      surface: "area",
      annotation_count: 0,
      monitor_index: 1,
      error_message: logged.replace(/^Error: /, ""),
    });
    expect(intake.state()).toBe("failed");
  });

  it("cuts the failure's message to 200 characters in the usage event", async () => {
    const fake = fakeIO();
    const done = createIntake(fake.io).show(0, 1, 1, false);
    fake.pending[0].refuse("x".repeat(300));
    await done;
    expect(fake.tracked[0].props.error_message).toBe("x".repeat(200));
  });

  it("drops pixels that arrive after a reset or a newer show, handing their buffer back", async () => {
    const fake = fakeIO();
    const intake = createIntake(fake.io);
    const stale = intake.show(0, 1, 1, false);
    intake.reset();
    const older = intake.show(0, 1, 1, false);
    const newer = intake.show(0, 1, 1, false);
    fake.pending[0].answer(new ArrayBuffer(4));
    fake.pending[1].refuse("No cached screenshot for monitor 0");
    await Promise.all([stale, older]);
    const afterStale = fake.effects.length;
    expect(fake.effects.filter((e) => /^(paint|track|report|log error)/.test(e))).toEqual([]);
    expect(fake.recycled).toHaveLength(1);
    expect(intake.state()).toBe("loading");

    fake.pending[2].answer(new ArrayBuffer(4));
    await newer;
    expect(fake.effects.slice(afterStale)).toContain("paint 1x1");
    expect(fake.recycled).toHaveLength(1);
    expect(intake.state()).toBe("ready");
  });

  it("hands a painted capture back at the next show, before asking for its pixels", async () => {
    const fake = fakeIO();
    const intake = createIntake(fake.io);
    const first = intake.show(0, 1, 1, false);
    const painted = new ArrayBuffer(4);
    fake.pending[0].answer(painted);
    await first;
    fake.effects.length = 0;
    const second = intake.show(0, 1, 1, false);
    expect(fake.effects.slice(0, 1)).toEqual(["recycle 4"]);
    expect(fake.effects).toContain("fetch 0");
    expect(fake.recycled).toEqual([painted]);
    expect(intake.capture()).toBeNull();
    const next = new ArrayBuffer(4);
    fake.pending[1].answer(next);
    await second;
    expect(intake.capture()!.pixels.buffer).toBe(next);
  });

  it("a show that fails after painting hands its capture back and offers none", async () => {
    const fake = fakeIO();
    const intake = createIntake({ ...fake.io, shown: () => Promise.reject(new Error("no compare state")) });
    const done = intake.show(0, 1, 1, false);
    const painted = new ArrayBuffer(4);
    fake.pending[0].answer(painted);
    await done;
    expect(intake.state()).toBe("failed");
    expect(intake.capture()).toBeNull();
    expect(fake.recycled).toEqual([painted]);
    expect(fake.effects.slice(-6, -4)).toEqual(["recycle 4", "clear"]);
  });
});

// An intake whose 1 × 1 showing has painted, with its effects so far forgotten.
async function shownIntake() {
  const fake = fakeIO();
  const intake = createIntake(fake.io);
  const done = intake.show(0, 1, 1, false);
  fake.pending[0].answer(new ArrayBuffer(4));
  await done;
  fake.effects.length = 0;
  return { fake, intake };
}

describe("reset", () => {
  it("hands the capture back, clears the canvas and the shown state", async () => {
    const { fake, intake } = await shownIntake();
    const held = intake.capture()!.pixels.buffer;
    intake.reset();
    expect(fake.effects).toEqual(["recycle 4", "cursor default", "clear"]);
    expect(fake.recycled).toEqual([held]);
    expect(intake.state()).toBe("idle");
    expect(intake.capture()).toBeNull();
    intake.reset();
    expect(fake.recycled).toHaveLength(1);
  });
});

describe("warm", () => {
  it("touches a buffer of the capture's size, puts it through the canvas once, clears it and hands it back", () => {
    const fake = fakeIO();
    createIntake(fake.io).warm(4, 3);
    expect(fake.effects).toEqual(["paint 4x3", "clear", "recycle 48"]);
    expect(fake.painted[0].every((b) => b === 0xff)).toBe(true);
  });

  it("leaves a showing's canvas alone but still hands a warm buffer back", async () => {
    const { fake, intake } = await shownIntake();
    intake.warm(4, 3);
    expect(fake.effects).toEqual(["recycle 48"]);
  });

  it("does nothing for a size that is no capture", () => {
    const fake = fakeIO();
    createIntake(fake.io).warm(0, 1080);
    expect(fake.effects).toEqual([]);
  });
});
