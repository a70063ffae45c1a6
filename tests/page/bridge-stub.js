'use strict';
// A stand-in for the shell's script bridge, for page tests only. installBridgeStub is handed to
// Playwright's addInitScript, so it runs in the page before any of the page's own scripts and
// must not refer to anything outside its own body.
//
// In the page, window.tessaline has exactly the shell's API:
//   invoke(cmd, args) -> Promise         resolves with the scripted value or rejects with the
//                                        scripted error text
//   listen(event, handler) -> Promise<unlisten>
//   resizeWindow(width, height) -> Promise
//   openUrl(url) -> Promise
//   pickFolder() -> Promise<string|null>
// and window.__bridgeStub lets the test drive it:
//   log                      every call in order: {kind: 'listen'|'unlisten'|'invoke'|'resizeWindow'|
//                            'openUrl'|'pickFolder', ...}, with arguments copied as JSON
//   emit(event, payload)     calls each live handler of the event; returns how many there were
//   answer(name, answer)     scripts the answer of a command (or of a bridge call by its name)
//   settle(name, answer)     settles the oldest held call of that name
// An answer is {value: v} (resolve), {error: 'text'} (reject) or {hold: true} (stay pending until
// settled); a list of answers is used one per call, the last one repeating. Without a script a
// call resolves with null.
function installBridgeStub(config) {
  const cfg = config || {};
  const script = Object.assign({}, cfg.answers || {});
  const used = {};
  const held = {};
  const handlers = {};
  const log = [];
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  if (cfg.hooks) window.__tessalineTestHooks = cfg.hooks;

  function nextAnswer(name) {
    const entry = script[name];
    if (entry === undefined) return { value: null };
    if (!Array.isArray(entry)) return entry;
    const index = Math.min(used[name] || 0, entry.length - 1);
    used[name] = (used[name] || 0) + 1;
    return entry[index];
  }

  function settleWith(answer, resolve, reject) {
    if (answer && Object.prototype.hasOwnProperty.call(answer, 'error')) reject(answer.error);
    else resolve(answer ? copy(answer.value) : null);
  }

  function respond(name) {
    const answer = nextAnswer(name);
    return new Promise((resolve, reject) => {
      if (answer && answer.hold) {
        (held[name] = held[name] || []).push({ resolve, reject });
        return;
      }
      // Answer asynchronously, as the real bridge does.
      setTimeout(() => settleWith(answer, resolve, reject), 0);
    });
  }

  const tessaline = {
    invoke(cmd, args) {
      log.push({ kind: 'invoke', cmd, args: copy(args) });
      return respond(cmd);
    },
    listen(event, handler) {
      log.push({ kind: 'listen', event });
      const entry = { handler, live: true };
      (handlers[event] = handlers[event] || []).push(entry);
      return Promise.resolve(() => {
        if (entry.live) log.push({ kind: 'unlisten', event });
        entry.live = false;
      });
    },
    resizeWindow(width, height) {
      log.push({ kind: 'resizeWindow', width, height });
      return respond('resizeWindow');
    },
    openUrl(url) {
      log.push({ kind: 'openUrl', url });
      return respond('openUrl');
    },
    pickFolder() {
      log.push({ kind: 'pickFolder' });
      return respond('pickFolder');
    },
  };
  Object.freeze(tessaline);
  Object.defineProperty(window, 'tessaline', { value: tessaline, enumerable: true });

  Object.defineProperty(window, '__bridgeStub', {
    value: Object.freeze({
      log,
      emit(event, payload) {
        const live = (handlers[event] || []).filter((entry) => entry.live);
        for (const entry of live) entry.handler(copy(payload));
        return live.length;
      },
      answer(name, answer) {
        script[name] = answer;
        used[name] = 0;
      },
      settle(name, answer) {
        const waiting = held[name] || [];
        if (waiting.length === 0) throw new Error('no held call of ' + name);
        const call = waiting.shift();
        settleWith(answer, call.resolve, call.reject);
      },
    }),
  });
}

module.exports = { installBridgeStub };
