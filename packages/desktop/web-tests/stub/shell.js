// Test double of the pages' shell module, served in place of web/shell.js. It records every call in
// window.__stub.calls and answers from window.__stub.script, which a test fills before the page loads:
//   script[name] = [answer, ...]   taken in turn; when empty, { ok: true, value: null }
//   script[name] = answer          the answer to every call
//   answer = { ok: true, value } | { ok: false, error: "text" } | { hold: true }
// A held call waits until the test calls window.__stub.release(name, answer). window.__stub.emit(event,
// payload) delivers a program event to the page's listeners.

const stub = (window.__stub ??= {});
stub.calls ??= [];
stub.script ??= {};
stub.held ??= [];
stub.listeners ??= [];
stub.emit = (event, payload) => {
  for (const l of stub.listeners) if (l.event === event) l.handler({ event, payload });
};
stub.release = (name, answer) => {
  const i = stub.held.findIndex((h) => h.name === name);
  if (i < 0) throw new Error(`no held call of ${name}`);
  const [held] = stub.held.splice(i, 1);
  settle(answer, held.resolve, held.reject);
};

function settle(answer, resolve, reject) {
  if (answer.ok === false) reject(answer.error);
  else resolve(structuredClone(answer.value ?? null));  // a fresh value per call, as the bridge gives
}

function answer(kind, name, args) {
  stub.calls.push({ kind, name, args: JSON.parse(JSON.stringify(args ?? {})) });
  const queue = stub.script[name];
  let next = { ok: true, value: null };
  if (Array.isArray(queue)) next = queue.length > 0 ? queue.shift() : next;
  else if (queue !== undefined) next = queue;
  return new Promise((resolve, reject) => {
    if (next.hold) stub.held.push({ name, resolve, reject });
    else settle(next, resolve, reject);
  });
}

export function invoke(command, args = {}) {
  return answer("invoke", command, args);
}

export async function listen(event, handler) {
  stub.calls.push({ kind: "listen", name: event, args: {} });
  stub.listeners.push({ event, handler });
  return () => {};
}

export const getVersion = () => answer("shell", "app.version", {});
export const setSize = (width, height) => answer("shell", "window.set_size", { width, height });
export const innerSize = () => answer("shell", "window.inner_size", {});
export const autostart = {
  isEnabled: () => answer("shell", "autostart.is_enabled", {}),
  enable: () => answer("shell", "autostart.enable", {}),
  disable: () => answer("shell", "autostart.disable", {}),
};
