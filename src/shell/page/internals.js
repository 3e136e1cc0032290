// window.__VEXAMORA_INTERNALS__: the shell's page object, defined in every window the shell creates
// before any script of the page runs. The page kit wraps exactly this:
//
//   invoke(cmd, args?) -> Promise
//       Calls a program command ("capture_full_screen") or a platform operation
//       ("plugin:event|emit"). `args` is one plain object (or nothing). Resolves with the decoded
//       JSON reply, or with an ArrayBuffer holding exactly the bytes of a raw reply; rejects with
//       the failure text, a plain string.
//   metadata.currentWindow.label
//       The label of this page's window, as the shell knows it.
//   listen(event, handler) -> Promise<unlisten: () => Promise<void>>
//       `handler` receives {event, id, payload} for every emission of `event` that reaches this
//       window (from any page or from the native side).
//   emit(event, payload?) -> Promise<void>
//       To every window's listeners and the native listeners.
//   emitTo(label, event, payload?) -> Promise<void>
//       To the listeners of the window `label` and the native listeners.
//   recycle(buffer)
//       Hands an ArrayBuffer from a raw reply back once the page is done with it: a later raw
//       reply of the same size is copied into it and resolves with that same object, instead of
//       allocating (and first-touching) that much memory anew. After recycle() the page must not
//       read or keep the buffer. Optional: buffers never handed back are simply collected.
//
// `_dispatch(event, payload)` is the shell's own entry for delivering events; pages never call it.
// The object and its functions are frozen so page code cannot swap them out.
(function (label) {
  'use strict';
  if (window.__VEXAMORA_INTERNALS__) return;

  // Captured now, so later page code replacing these cannot intercept command traffic.
  const fetchFn = window.fetch.bind(window);
  const encode = encodeURIComponent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const RAW_SLOT_HEADER = 'X-Vexamora-Raw-Slot';

  const listeners = new Map(); // event -> Map(id -> handler)
  let nextId = 1;

  function failureText(error) {
    if (typeof error === 'string') return error;
    if (error && typeof error.message === 'string') return error.message;
    return String(error);
  }

  async function invoke(cmd, args) {
    let response;
    try {
      response = await fetchFn('ipc://localhost/' + encode(String(cmd)), {
        method: 'POST',
        body: args === undefined ? '' : stringify(args),
      });
    } catch (error) {
      throw failureText(error);
    }
    if (!response.ok) throw await response.text();
    const slot = response.headers.get(RAW_SLOT_HEADER);
    if (slot !== null) {
      // Defined by the shell's web-process extension in pages of the app origin only.
      const take = window.__vexamoraTakeRaw;
      const bytes = typeof take === 'function' ? take(Number(slot)) : null;
      if (!(bytes instanceof ArrayBuffer)) throw 'raw reply unavailable';
      return bytes;
    }
    return parse(await response.text());
  }

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    await invoke('plugin:event|listen', { event: event });
    const id = nextId++;
    let handlers = listeners.get(event);
    if (!handlers) {
      handlers = new Map();
      listeners.set(event, handlers);
    }
    handlers.set(id, handler);
    return async function unlisten() {
      const current = listeners.get(event);
      if (!current || !current.delete(id)) return;
      if (current.size === 0) listeners.delete(event);
      await invoke('plugin:event|unlisten', { event: event, eventId: id });
    };
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload })
      .then(function () {});
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', {
      target: target,
      event: event,
      payload: payload === undefined ? null : payload,
    }).then(function () {});
  }

  function recycle(buffer) {
    const give = window.__vexamoraRecycleRaw;
    if (typeof give === 'function' && buffer instanceof ArrayBuffer && buffer.byteLength > 0) give(buffer);
  }

  function dispatch(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const [id, handler] of Array.from(handlers)) {
      try {
        handler({ event: event, id: id, payload: payload });
      } catch (error) {
        setTimeout(function () { throw error; });
      }
    }
  }

  const internals = Object.freeze({
    invoke: invoke,
    listen: listen,
    emit: emit,
    emitTo: emitTo,
    recycle: recycle,
    metadata: Object.freeze({ currentWindow: Object.freeze({ label: label }) }),
    _dispatch: dispatch,
  });
  Object.defineProperty(window, '__VEXAMORA_INTERNALS__', {
    value: internals,
    writable: false,
    configurable: false,
    enumerable: false,
  });
})
