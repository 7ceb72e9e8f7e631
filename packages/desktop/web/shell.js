// The pages' way into the program: commands, events and the few window and application operations the
// program grants its own pages. Everything travels over the window's bridge object, which the program
// hands out as the promise `window.quenlarkBridge` (a Qt WebChannel proxy).
//
//   invoke(command, args)   -> Promise of the command's JSON result; rejects with the error text (a string)
//   listen(event, handler)  -> Promise of an unlisten function; handler({ event, payload })
//   getVersion()            -> Promise of the application version text
//   setSize(width, height)  -> resizes the current window (logical pixels)
//   innerSize()             -> Promise of { width, height } of the current window
//   autostart.isEnabled() / autostart.enable() / autostart.disable()   launch at login

let bridgeReady = null;
let nextId = 1;
const pending = new Map();
const handlers = new Map();

function bridge() {
  if (bridgeReady === null) {
    const offered = window.quenlarkBridge;
    bridgeReady =
      offered === undefined
        ? Promise.reject("The program's page bridge is not available")
        : Promise.resolve(offered).then((b) => {
            b.answered.connect(onAnswer);
            b.event.connect(onEvent);
            return b;
          });
  }
  return bridgeReady;
}

function onAnswer(id, ok, text) {
  const call = pending.get(id);
  if (call === undefined) return;
  pending.delete(id);
  if (!ok) {
    call.reject(String(text));
    return;
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    call.reject(`Unreadable answer: ${e.message}`);
    return;
  }
  call.resolve(value);
}

function onEvent(name, payloadJson) {
  const set = handlers.get(name);
  if (set === undefined) return;
  let payload = null;
  try {
    payload = JSON.parse(payloadJson);
  } catch {
    payload = payloadJson;
  }
  for (const handler of [...set]) handler({ event: name, payload });
}

async function call(method, name, args) {
  const b = await bridge();
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    b[method](id, name, JSON.stringify(args ?? {}));
  });
}

export function invoke(command, args = {}) {
  return call("invoke", command, args);
}

export async function listen(event, handler) {
  await bridge();
  if (!handlers.has(event)) handlers.set(event, new Set());
  const entry = (e) => handler(e);
  handlers.get(event).add(entry);
  return () => handlers.get(event)?.delete(entry);
}

export function getVersion() {
  return call("shell", "app.version", {});
}

export function setSize(width, height) {
  return call("shell", "window.set_size", { width, height });
}

export function innerSize() {
  return call("shell", "window.inner_size", {});
}

export const autostart = {
  isEnabled: () => call("shell", "autostart.is_enabled", {}),
  enable: () => call("shell", "autostart.enable", {}),
  disable: () => call("shell", "autostart.disable", {}),
};
