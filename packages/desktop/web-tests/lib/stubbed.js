// The pages against the recording double of shell.js (stub/shell.js): opening a page with scripted answers,
// reading and answering its calls, sending it program events, and saving screenshots.
import { before, after } from "node:test";
import path from "node:path";
import { mkdir } from "node:fs/promises";

import { startServer, launchBrowser, openPage, screenshotDir } from "./harness.js";

// The page server (with the double of shell.js) and the browser of a test file: started before its first test,
// ended after its last. Their `base` and `browser` are there once the tests run.
export function useStubbedPages() {
  const shared = {};
  before(async () => {
    shared.server = await startServer({ stub: true });
    shared.base = shared.server.base;
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}

// Opens `url` with the scripted answers (see stub/shell.js) once the page's module has loaded.
export async function openStubbed(browser, url, script = {}, options = {}) {
  const opened = await openPage(browser, url, {
    ...options,
    init: (s) => {
      window.__stub = { script: s };
    },
    initArg: script,
  });
  await opened.page.waitForFunction(() => window.__stub?.release !== undefined);
  return opened;
}

// A fake clock that stands at `time` from the page's first script on and moves only when the test moves it
// (clock.runFor). It is stopped before the page loads: no time of the machine's passes between the two.
export async function stoppedClock(context, time) {
  await context.clock.install({ time });
  await context.clock.pauseAt(time);
}

export const calls = (page) =>
  page.evaluate(() => window.__stub.calls.map((c) => `${c.kind}:${c.name}:${JSON.stringify(c.args)}`));

export const release = (page, name, answer) =>
  page.evaluate(([n, a]) => window.__stub.release(n, a), [name, answer]);

export const emit = (page, event, payload = null) =>
  page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload]);

export const waitForHeld = (page, name) =>
  page.waitForFunction((n) => window.__stub.held.some((h) => h.name === n), name, { polling: 10 });

// Lets the page take every answer already given and react to it: one task later, which a fake clock does
// not hold back.
export const settle = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = resolve;
        channel.port2.postMessage(0);
      }),
  );

// The page's own console lines; the font service's failed loads are the machine's, not the page's.
export const pageConsole = (logs) => logs.filter((line) => !line.includes("Failed to load resource"));

export async function shot(page, name, options = {}) {
  if (!screenshotDir) return;
  await mkdir(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`), ...options });
}

// Waits until the first element that matches has ended its transitions and finite animations (a transition
// that a newer one replaces ends cancelled; the newer one is waited for in turn), so that its style and its
// box are the ones the page settles in, not a frame on the way there. Endless animations are left running.
export const transitionsDone = (page, selector) =>
  page
    .locator(selector)
    .first()
    .evaluate(async (e) => {
      for (;;) {
        const running = e
          .getAnimations()
          .filter((a) => a.playState === "running" && a.effect?.getComputedTiming().endTime !== Infinity);
        if (running.length === 0) return;
        await Promise.allSettled(running.map((a) => a.finished));
      }
    });

// Computed style properties of the first element that matches, as they are once its transitions have ended.
export async function style(page, selector, props) {
  await transitionsDone(page, selector);
  return page
    .locator(selector)
    .first()
    .evaluate((e, p) => {
      const cs = getComputedStyle(e);
      return Object.fromEntries(p.map((k) => [k, cs.getPropertyValue(k)]));
    }, props);
}
