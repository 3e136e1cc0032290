import { describe, expect, it } from "vitest";
import {
  dataUrlBlob,
  imageSource,
  POLL_INTERVAL_MS,
  TIMEOUT_MESSAGE,
  usableData,
  WAIT_LIMIT_MS,
  waitForScreenshotData,
  type DataOutcome,
  type DataWaitIO,
} from "../../../screenshot-editor/src/intake";

// A page on a hand-driven clock: the global, the event's listeners and the timers are plain values.
function fakePage(initial: unknown = undefined) {
  let now = 0;
  let global = initial;
  let reads = 0;
  const listeners = new Set<() => void>();
  type Timer = { at: number; every: number | null; fn: () => void };
  const timers = new Set<Timer>();
  const io: DataWaitIO = {
    read: () => {
      reads++;
      return global;
    },
    listen(ready) {
      listeners.add(ready);
      return () => listeners.delete(ready);
    },
    every(ms, tick) {
      const t = { at: now + ms, every: ms, fn: tick };
      timers.add(t);
      return () => timers.delete(t);
    },
    after(ms, fire) {
      const t = { at: now + ms, every: null, fn: fire };
      timers.add(t);
      return () => timers.delete(t);
    },
  };
  return {
    io,
    set: (value: unknown) => {
      global = value;
    },
    // The program's data script: the global first, then the event.
    handOver(value: unknown) {
      global = value;
      for (const l of [...listeners]) l();
    },
    advance(ms: number) {
      const end = now + ms;
      for (;;) {
        const due = [...timers].filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
        if (!due) break;
        now = due.at;
        if (due.every === null) timers.delete(due);
        else due.at += due.every;
        due.fn();
      }
      now = end;
    },
    idle: () => listeners.size === 0 && timers.size === 0,
    reads: () => reads,
  };
}

// The outcome once it has settled, or "pending".
async function outcomeOf(p: Promise<DataOutcome>): Promise<DataOutcome | "pending"> {
  return Promise.race([p, new Promise<"pending">((r) => setTimeout(() => r("pending"), 0))]);
}

describe("usableData", () => {
  it.each([
    ["a data URI", "data:image/png;base64,AA", "data:image/png;base64,AA"],
    ["blanks are a value", " ", " "],
    ["empty", "", null],
    ["unset", undefined, null],
    ["null", null, null],
    ["not a text", 42, null],
  ])("%s", (_name, value, expected) => {
    expect(usableData(value)).toBe(expected);
  });
});

describe("waitForScreenshotData", () => {
  it("takes a global already set at load without listening or polling", async () => {
    const page = fakePage("data:image/png;base64,AA");
    expect(await waitForScreenshotData(page.io)).toEqual({ kind: "data", value: "data:image/png;base64,AA" });
    expect(page.idle()).toBe(true);
  });

  it("takes the global when the event fires, before the next poll, and then stops both", async () => {
    const page = fakePage("");
    const waiting = waitForScreenshotData(page.io);
    page.advance(POLL_INTERVAL_MS * 3 + 10);
    expect(await outcomeOf(waiting)).toBe("pending");
    page.handOver("data:image/png;base64,EVENT");
    expect(await outcomeOf(waiting)).toEqual({ kind: "data", value: "data:image/png;base64,EVENT" });
    expect(page.idle()).toBe(true);
  });

  it("finds a global set without an event by polling every 50 ms", async () => {
    const page = fakePage();
    const waiting = waitForScreenshotData(page.io);
    page.advance(POLL_INTERVAL_MS - 1);
    page.set("data:image/png;base64,POLL");
    expect(await outcomeOf(waiting)).toBe("pending");
    const readsBefore = page.reads();
    page.advance(1);
    expect(page.reads()).toBe(readsBefore + 1);
    expect(await outcomeOf(waiting)).toEqual({ kind: "data", value: "data:image/png;base64,POLL" });
    expect(page.idle()).toBe(true);
  });

  it("an event with the global still empty keeps waiting", async () => {
    const page = fakePage();
    const waiting = waitForScreenshotData(page.io);
    page.handOver("");
    expect(await outcomeOf(waiting)).toBe("pending");
    page.handOver("data:image/png;base64,LATER");
    expect(await outcomeOf(waiting)).toEqual({ kind: "data", value: "data:image/png;base64,LATER" });
  });

  it("gives up 5 s after it began, and a later hand-over changes nothing", async () => {
    const page = fakePage();
    const waiting = waitForScreenshotData(page.io);
    page.advance(WAIT_LIMIT_MS - 1);
    expect(await outcomeOf(waiting)).toBe("pending");
    page.advance(1);
    expect(await outcomeOf(waiting)).toEqual({ kind: "timeout" });
    expect(page.idle()).toBe(true);
    page.handOver("data:image/png;base64,LATE");
    expect(await waiting).toEqual({ kind: "timeout" });
    expect(TIMEOUT_MESSAGE).toBe("Timeout waiting for screenshot data");
  });

  it("a page built ahead only listens, for as long as it takes, and still takes a global set at load", async () => {
    const page = fakePage();
    const waiting = waitForScreenshotData(page.io, { builtAhead: true });
    page.set("data:image/png;base64,UNANNOUNCED");
    page.advance(10 * WAIT_LIMIT_MS);
    const readsBefore = page.reads();
    expect(await outcomeOf(waiting)).toBe("pending");
    expect(page.reads()).toBe(readsBefore);
    page.handOver("data:image/png;base64,SHOWN");
    expect(await outcomeOf(waiting)).toEqual({ kind: "data", value: "data:image/png;base64,SHOWN" });
    expect(page.idle()).toBe(true);

    const preset = fakePage("data:image/png;base64,EARLY");
    expect(await waitForScreenshotData(preset.io, { builtAhead: true })).toEqual({
      kind: "data",
      value: "data:image/png;base64,EARLY",
    });
  });

  it("data found by a poll shortly before the limit wins", async () => {
    const page = fakePage();
    const waiting = waitForScreenshotData(page.io);
    page.advance(WAIT_LIMIT_MS - 2 * POLL_INTERVAL_MS);
    page.set("data:image/png;base64,JUST");
    page.advance(2 * POLL_INTERVAL_MS);
    expect(await waiting).toEqual({ kind: "data", value: "data:image/png;base64,JUST" });
  });
});

describe("imageSource", () => {
  it.each([
    ["a data URI is used as it is", "data:image/png;base64,AA", "data:image/png;base64,AA", []],
    ["https goes through the program", "https://cdn.example/a.png", "data:image/png;base64,REMOTE", ["https://cdn.example/a.png"]],
    ["http too", "http://images.test/a.png", "data:image/png;base64,REMOTE", ["http://images.test/a.png"]],
    ["the scheme is case-sensitive", "HTTPS://cdn.example/a.png", "HTTPS://cdn.example/a.png", []],
    ["a path is used as it is", "/img/a.png", "/img/a.png", []],
  ])("%s", async (_name, value, expected, fetched) => {
    const asked: string[] = [];
    const source = await imageSource(value, async (url) => {
      asked.push(url);
      return "data:image/png;base64,REMOTE";
    });
    expect(source).toBe(expected);
    expect(asked).toEqual(fetched);
  });
});

describe("dataUrlBlob", () => {
  // A strict decoder as an engine has it: anything but the base64 alphabet (and padding) is refused.
  const strict = (text: string) => {
    if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text)) throw new SyntaxError("not base64");
    return new Uint8Array(Buffer.from(text, "base64"));
  };

  it.each([
    ["a PNG data URL", "data:image/png;base64,iVBORw0K", "image/png", [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a]],
    ["parameters before base64, the marker in capitals", "data:image/jpeg;charset=x;BASE64,/9j/", "image/jpeg", [0xff, 0xd8, 0xff]],
    ["no type", "data:;base64,AAE=", "", [0, 1]],
  ])("%s becomes a blob of its bytes", async (_name, value, type, bytes) => {
    const blob = dataUrlBlob(value, strict);
    expect(blob?.type).toBe(type);
    expect(Array.from(new Uint8Array(await blob!.arrayBuffer()))).toEqual(bytes);
  });

  it.each([
    ["not base64", "data:image/svg+xml,%3Csvg%3E", strict],
    ["base64 only inside the type", "data:image/base64,AAAA", strict],
    ["no comma", "data:image/png;base64", strict],
    ["a remote address", "https://cdn.example/a.png", strict],
    ["text the decoder refuses", "data:image/png;base64,%%%", strict],
    ["no decoder", "data:image/png;base64,AAAA", null],
  ])("%s is shown from the value itself", (_name, value, decode) => {
    expect(dataUrlBlob(value, decode)).toBeNull();
  });
});
