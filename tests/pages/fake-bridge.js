// The fake native bridge for page tests, installed before any page script with playwright's
// addInitScript(installFakeBridge, options). It defines the same internal page object as the
// shell, records every call, answers scripted replies, and passes events through a relay that the
// test runner provides, so that one window's emission reaches the listeners of every window.
//
// options: {
//   label: the window label,
//   replies: { [command]: { json: value } | { raw: [byte, ...] } | { frame: { width, height, seed } }
//              | { fail: "text" } | { hold: true } },
// }
// A frame reply is raw bytes generated in the page: an opaque width × height picture whose pixel
// at (x, y) is framePixel(x, y, seed), so tests can check any crop of it exactly.
// A held command answers nothing until the test calls release(command, reply), which answers the
// oldest held call of that command; that is how a test makes a reply late, without timing it.
// Commands without a scripted reply go to the runner's native stand-in when the context has one
// (newProgramContext's options.native), else answer null ("plugin:app|version" answers "1.4.2").
// Tests read what happened from window.__FAKE_BRIDGE__ (its calls, emissions, deliveries and listeners).
// Raw replies pool like the shell's: recycle(buffer) records the buffer (state.recycled), scribbles
// over it (the shell may refill it at any moment) and a later raw reply of its size lands in it;
// state.rawReplies holds every ArrayBuffer answered.
export function installFakeBridge(options) {
  const replies = Object.assign({ "plugin:app|version": { json: "1.4.2" } }, options.replies || {});
  const state = { calls: [], emitted: [], delivered: [], listeners: {}, nextId: 1, held: {}, recycled: [], rawReplies: [] };
  const pool = [];

  function deliver(event, payload) {
    const handlers = state.listeners[event] || {};
    for (const id of Object.keys(handlers)) {
      state.delivered.push({ event, payload });
      try {
        handlers[id]({ event, id: Number(id), payload });
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  }

  // Sends to every window of the test through the runner; a page alone delivers to itself.
  function relay(target, event, payload) {
    state.emitted.push({ target, event, payload });
    const send = window.__fakeBridgeRelay;
    if (typeof send === "function") return send({ target, event, payload }).then(() => undefined);
    if (target === null || target === options.label) deliver(event, payload);
    return Promise.resolve();
  }

  function answer(cmd, args) {
    const reply = replies[cmd];
    if (!reply && typeof window.__fakeNative === "function") {
      return window.__fakeNative({ cmd, args: args === undefined ? null : args }).then((r) => {
        if (r && "fail" in r) throw r.fail;
        return r && "json" in r ? r.json : null;
      });
    }
    if (!reply) return Promise.resolve(null);
    if (reply.hold) return new Promise((settle) => (state.held[cmd] = state.held[cmd] || []).push(settle)).then(answerWith);
    return answerWith(reply);
  }

  function answerWith(reply) {
    if ("fail" in reply) return Promise.reject(reply.fail);
    if ("frame" in reply) return answerWith({ raw: frameBytes(reply.frame) });
    if ("raw" in reply) {
      const at = pool.findIndex((b) => b.byteLength === reply.raw.length);
      const buffer = at >= 0 ? pool.splice(at, 1)[0] : new ArrayBuffer(reply.raw.length);
      new Uint8Array(buffer).set(reply.raw);
      state.rawReplies.push(buffer);
      return Promise.resolve(buffer);
    }
    return Promise.resolve(JSON.parse(JSON.stringify(reply.json)));
  }

  // An opaque frame whose every pixel tells where it is: see framePixel.
  function frameBytes({ width, height, seed }) {
    const bytes = new Uint8Array(width * height * 4);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const i = (y * width + x) * 4;
        bytes[i] = (x * 7 + seed) & 255;
        bytes[i + 1] = (y * 13 + seed * 3) & 255;
        bytes[i + 2] = (x * 3 + y * 5 + seed * 11) & 255;
        bytes[i + 3] = 255;
      }
    }
    return bytes;
  }

  const internals = {
    invoke(cmd, args) {
      state.calls.push(arguments.length < 2 ? { cmd } : { cmd, args: JSON.parse(JSON.stringify(args)) });
      if (cmd === "plugin:event|emit" && args && typeof args.event === "string") {
        return relay(null, args.event, args.payload).then(() => null);
      }
      return answer(cmd, args);
    },
    metadata: { currentWindow: { label: options.label } },
    listen(event, handler) {
      const id = state.nextId++;
      (state.listeners[event] = state.listeners[event] || {})[id] = handler;
      return Promise.resolve(() => {
        delete state.listeners[event][id];
      });
    },
    emit(event, payload) {
      return relay(null, event, payload);
    },
    emitTo(label, event, payload) {
      return relay(label, event, payload);
    },
    recycle(buffer) {
      state.recycled.push(buffer);
      new Uint8Array(buffer).fill(0x5a);
      pool.push(buffer);
    },
  };

  Object.defineProperty(window, "__VEXAMORA_INTERNALS__", { value: Object.freeze(internals), configurable: false });
  window.__FAKE_BRIDGE__ = {
    state,
    deliver,
    setReply(cmd, reply) {
      replies[cmd] = reply;
    },
    heldCount(cmd) {
      return (state.held[cmd] || []).length;
    },
    release(cmd, reply) {
      const settle = (state.held[cmd] || []).shift();
      if (!settle) throw new Error(`no call of ${cmd} is held`);
      settle(reply);
    },
    listenerCount(event) {
      return Object.keys(state.listeners[event] || {}).length;
    },
  };
}

// Watches what the policy refuses and what fails, from the first moment of the page.
export function installPageWatch() {
  const watch = { violations: [], errors: [] };
  window.__PAGE_WATCH__ = watch;
  document.addEventListener("securitypolicyviolation", (e) => {
    watch.violations.push(`${e.violatedDirective} blocked ${e.blockedURI || "inline"} (${e.sourceFile}:${e.lineNumber})`);
  });
  window.addEventListener("error", (e) => watch.errors.push(String(e.message || e.type)));
  window.addEventListener("unhandledrejection", (e) => watch.errors.push(`unhandled rejection: ${String(e.reason)}`));
}

// The RGBA bytes of a frame reply's pixel at (x, y), for tests to check decoded images against;
// the same formula as frameBytes above.
export function framePixel(x, y, seed) {
  return [(x * 7 + seed) & 255, (y * 13 + seed * 3) & 255, (x * 3 + y * 5 + seed * 11) & 255, 255];
}
