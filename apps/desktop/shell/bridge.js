// The page's bridge to the program, injected at document start into the app's own pages
// (tarnwick://app/...) only. Everything the page does with the back end goes through it.
//
// Contract (the front end's bridge module wraps exactly this):
//   window.__TARNWICK__.invoke(name, args) -> Promise
//       Calls the back-end command `name`. `args` is a plain object (camel-case keys) or
//       omitted; it crosses as JSON text. Resolves with the command's JSON result (null when
//       it returns nothing); rejects with the failure message, a string.
//   window.__TARNWICK__.listen(event, callback) -> unlisten()
//       `callback({event, payload})` runs for every event `event` the program emits, in the
//       order emitted, until unlisten() is called. `payload` is the event's JSON value.
//   window.alert(text)   shows the native message dialog and returns at once.
//   window.confirm(text) returns a Promise<boolean> from the native confirm dialog.
//   The console is left to the page: the front end mirrors its own lines into the program's
//   log through the log commands, so that each line is logged once.
//
// Wire form (only this file and the shell speak it): messages to the "tarnwick" handler are
//   {kind: "invoke", cmd, args: "<JSON text>", id: <call number>}. The program acknowledges a
//   call at once (or refuses it, e.g. malformed) and answers it later, in order with the events,
//   through the non-enumerable window.__TARNWICK_REPLY__(id, ok, text): text is the result's
//   JSON text when ok, else the failure message.
// Events arrive through the non-enumerable window.__TARNWICK_EVENT__(name, payloadText).
(() => {
  "use strict";
  if (window.__TARNWICK__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarnwick;
  const post = (message) => {
    if (!handler) return Promise.reject("The program's channel is not available");
    return handler.postMessage(message);
  };
  const messageOf = (e) => (e instanceof Error ? e.message : String(e));

  const pending = new Map();  // call number -> {resolve, reject}, until the program answers
  let lastId = 0;
  function invoke(name, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (text === undefined) return Promise.reject("The arguments cannot be written as JSON");
    const id = ++lastId;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      post({ kind: "invoke", cmd: String(name), args: text, id }).catch((e) => {
        if (pending.delete(id)) reject(messageOf(e));
      });
    });
  }
  Object.defineProperty(window, "__TARNWICK_REPLY__", {
    value: (id, ok, text) => {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (!ok) {
        call.reject(String(text));
        return;
      }
      let result;
      try {
        result = text === undefined || text === null ? null : JSON.parse(text);
      } catch (e) {
        call.reject(String(e));
        return;
      }
      call.resolve(result);
    },
    enumerable: false,
    writable: false,
    configurable: false,
  });

  const listeners = new Map();  // event name -> Set of callbacks
  function listen(event, callback) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (e) => callback(e);
    listeners.get(name).add(entry);
    return () => {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    };
  }
  Object.defineProperty(window, "__TARNWICK_EVENT__", {
    value: (name, payloadText) => {
      const set = listeners.get(name);
      if (!set) return;
      const payload = JSON.parse(payloadText);
      for (const cb of [...set]) {
        try {
          cb({ event: name, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
    enumerable: false,
    writable: false,
    configurable: false,
  });

  window.alert = (message) => {
    invoke("plugin:dialog|message", { message: String(message) }).catch(() => {});
  };
  window.confirm = (message) => invoke("plugin:dialog|confirm", { message: String(message) });

  Object.defineProperty(window, "__TARNWICK__", {
    value: Object.freeze({ invoke, listen }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
})();
