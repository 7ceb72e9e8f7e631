// A small Chrome DevTools Protocol client for the pages inside the real desktop program. Qt WebEngine 6.4
// (Chromium 102) serves the protocol when QTWEBENGINE_REMOTE_DEBUGGING names an address, but it has no
// browser-context management, which playwright's connectOverCDP needs; so the tests speak to one page target
// at a time over its own WebSocket.
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const modulesDir = process.env.QUENLARK_NODE_MODULES ?? path.resolve(here, "../node_modules");
const WebSocket = createRequire(path.join(modulesDir, "resolve.js"))("ws");

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Calls `probe` until it returns something other than undefined/false, or throws with `what` at the deadline.
export async function until(what, probe, { timeout = 15000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() >= deadline) {
      const cause = last ? ` (last error: ${last.message})` : "";
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${cause}`);
    }
    await sleep(interval);
  }
}

// The page targets the debugging server lists: [{ id, url, title, webSocketDebuggerUrl }].
export async function listTargets(port) {
  const res = await fetch(`http://127.0.0.1:${port}/json/list`, { signal: AbortSignal.timeout(3000) });
  if (!res.ok) throw new Error(`/json/list answered ${res.status}`);
  return (await res.json()).filter((t) => t.type === "page");
}

export class PageSession {
  static async connect(target, { timeout = 10000 } = {}) {
    const socket = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false, handshakeTimeout: timeout });
    await new Promise((resolve, reject) => {
      socket.once("open", resolve);
      socket.once("error", reject);
    });
    return new PageSession(socket, target);
  }

  constructor(socket, target) {
    this.target = target;
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = new Map();
    this.closed = false;
    socket.on("message", (data) => this.#receive(JSON.parse(data.toString())));
    socket.on("close", () => {
      this.closed = true;
      for (const { reject, timer } of this.pending.values()) {
        clearTimeout(timer);
        reject(new Error("the page's debugging connection closed"));
      }
      this.pending.clear();
    });
    socket.on("error", () => {});
  }

  #receive(message) {
    if (message.id !== undefined) {
      const call = this.pending.get(message.id);
      if (call === undefined) return;
      this.pending.delete(message.id);
      clearTimeout(call.timer);
      if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
      else call.resolve(message.result);
      return;
    }
    for (const handler of this.listeners.get(message.method) ?? []) handler(message.params);
  }

  send(method, params = {}, { timeout = 10000 } = {}) {
    if (this.closed) return Promise.reject(new Error(`${method}: the page's debugging connection is closed`));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method}: no answer within ${timeout} ms`));
      }, timeout);
      this.pending.set(id, { resolve, reject, timer, method });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  on(method, handler) {
    if (!this.listeners.has(method)) this.listeners.set(method, []);
    this.listeners.get(method).push(handler);
  }

  // Evaluates `fn(arg)` in the page and returns its (awaited) value; a page exception becomes an error here.
  async evaluate(fn, arg, { timeout = 10000 } = {}) {
    const expression = `(${fn.toString()})(${JSON.stringify(arg ?? null)})`;
    const { result, exceptionDetails } = await this.send(
      "Runtime.evaluate",
      { expression, awaitPromise: true, returnByValue: true },
      { timeout },
    );
    if (exceptionDetails) {
      throw new Error(`page script failed: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    }
    return result.value;
  }

  // Presses and releases the left mouse button over the middle of the element, as a user's click: the
  // browser's hit test decides what receives it, so a covered or disabled button does not react. An element
  // not shown or covered yet is waited for. The layout may change between reading the point and pressing there
  // (a window that grows, a refresh of the page): while the button goes down and up, the page lets through
  // only the events that reach the element; events that reach something else are held back, and the
  // element's point is read again.
  // `closesPage`: the click may close the page before the release is acknowledged.
  async click(selector, { closesPage = false, timeout = 15000 } = {}) {
    const deadline = Date.now() + timeout;
    for (;; await sleep(50)) {
      const point = await this.evaluate((sel) => {
        const el = document.querySelector(sel);
        if (el === null) return { error: `no element ${sel}` };
        const r = el.getBoundingClientRect();
        const x = r.left + r.width / 2;
        const y = r.top + r.height / 2;
        if (r.width === 0 || r.height === 0) return { error: `${sel} is not shown` };
        const hit = document.elementFromPoint(x, y);
        if (hit === null || !el.contains(hit)) return { error: `${sel} is covered by ${hit?.outerHTML.slice(0, 80)}` };
        const types = ["pointerdown", "mousedown", "pointerup", "mouseup", "click", "auxclick", "dblclick"];
        const guard = { missed: null, remove: () => types.forEach((t) => window.removeEventListener(t, hold, true)) };
        function hold(e) {
          if (el.contains(e.target)) return;
          guard.missed ??= `${e.type} on ${e.target?.outerHTML?.slice(0, 80) ?? e.target}`;
          e.preventDefault();
          e.stopImmediatePropagation();
        }
        types.forEach((t) => window.addEventListener(t, hold, true));
        window.__clickGuard = guard;
        return { x, y };
      }, selector);
      if (point.error) {
        if (Date.now() >= deadline) throw new Error(point.error);
        continue;
      }
      const base = { x: point.x, y: point.y, button: "left", clickCount: 1 };
      const endGuard = () =>
        this.evaluate(() => {
          const guard = window.__clickGuard;
          delete window.__clickGuard;
          guard?.remove();
          return guard?.missed ?? null;
        });
      try {
        await this.send("Input.dispatchMouseEvent", { type: "mouseMoved", x: point.x, y: point.y });
        await this.send("Input.dispatchMouseEvent", { type: "mousePressed", ...base });
        await this.send("Input.dispatchMouseEvent", { type: "mouseReleased", ...base }).catch((e) => {
          if (!(closesPage && this.closed)) throw e;
        });
      } catch (e) {
        await endGuard().catch(() => {});
        throw e;
      }
      // A page that the click closed or replaced holds no guard any more.
      const missed = await endGuard().catch((e) => {
        if (closesPage) return null;
        throw e;
      });
      if (missed === null) return;
      if (Date.now() >= deadline) throw new Error(`the click on ${selector} kept missing it: ${missed}`);
    }
  }

  close() {
    this.socket.terminate();
  }
}
