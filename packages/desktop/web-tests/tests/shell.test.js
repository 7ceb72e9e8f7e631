// The real shell module against a stand-in of the program's bridge object, which answers the way the
// Qt WebChannel proxy does: through its `answered` signal, here in reverse order of the calls.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { startServer, launchBrowser, openPage } from "../lib/harness.js";

let server;
let browser;

before(async () => {
  server = await startServer({ stub: false });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

function fakeBridge(answers) {
  const signal = () => {
    const slots = [];
    return { connect: (f) => slots.push(f), emit: (...a) => slots.forEach((f) => f(...a)) };
  };
  const bridge = {
    label: "main",
    sent: [],
    answered: signal(),
    event: signal(),
    invoke(id, command, argsJson) {
      bridge.sent.push(["invoke", id, command, argsJson]);
    },
    shell(id, operation, argsJson) {
      bridge.sent.push(["shell", id, operation, argsJson]);
    },
    // Answers every call sent so far, last first, from the table keyed by name.
    flush() {
      const calls = bridge.sent.splice(0);
      for (const [, id, name] of calls.reverse()) {
        const [ok, text] = answers[name] ?? [true, "null"];
        bridge.answered.emit(id, ok, text);
      }
      return calls.length;
    },
  };
  window.__bridge = bridge;
  window.quenlarkBridge = new Promise((resolve) => setTimeout(() => resolve(bridge), 10));
}

// An empty page of our origin that imports the real module as `window.shell`.
async function shellPage(answers) {
  const opened = await openPage(browser, `${server.base}/theme.css`, { init: fakeBridge, initArg: answers });
  await opened.page.addScriptTag({ type: "module", content: "import * as s from '/shell.js'; window.shell = s;" });
  await opened.page.waitForFunction(() => window.shell !== undefined);
  return opened;
}

test("invoke sends JSON arguments and matches answers to calls by id", async () => {
  const { page, context } = await shellPage({
    list_notes: [true, '[{"frontmatter":{"id":"a"}}]'],
    get_cookie: [true, "null"],
    run_mcp_setup: [false, "Copy failed: No space left on device"],
  });
  const result = await page.evaluate(async () => {
    const out = {};
    const a = window.shell.invoke("list_notes");
    const b = window.shell.invoke("get_cookie", { extra: 1 });
    const c = window.shell.invoke("run_mcp_setup").catch((e) => ({ rejected: e }));
    while (window.__bridge.sent.length < 3) await new Promise((r) => setTimeout(r, 5));
    out.sent = window.__bridge.sent.map((s) => s.slice());
    window.__bridge.flush();
    out.a = await a;
    out.b = await b;
    out.c = await c;
    return out;
  });
  assert.deepEqual(
    result.sent.map(([kind, , name, args]) => [kind, name, args]),
    [
      ["invoke", "list_notes", "{}"],
      ["invoke", "get_cookie", '{"extra":1}'],
      ["invoke", "run_mcp_setup", "{}"],
    ],
  );
  assert.equal(new Set(result.sent.map((s) => s[1])).size, 3);
  assert.deepEqual(result.a, [{ frontmatter: { id: "a" } }]);
  assert.equal(result.b, null);
  assert.deepEqual(result.c, { rejected: "Copy failed: No space left on device" });
  await context.close();
});

test("shell operations, version and launch at login go through bridge.shell", async () => {
  const { page, context } = await shellPage({
    "app.version": [true, '"0.7.0"'],
    "autostart.is_enabled": [true, "true"],
    "window.inner_size": [true, '{"width":350,"height":320}'],
  });
  const result = await page.evaluate(async () => {
    const pending = [
      window.shell.getVersion(),
      window.shell.autostart.isEnabled(),
      window.shell.autostart.enable(),
      window.shell.autostart.disable(),
      window.shell.setSize(350, 420),
      window.shell.innerSize(),
    ];
    while (window.__bridge.sent.length < pending.length) await new Promise((r) => setTimeout(r, 5));
    const sent = window.__bridge.sent.map(([kind, , op, args]) => [kind, op, args]);
    window.__bridge.flush();
    return { sent, answers: await Promise.all(pending) };
  });
  assert.deepEqual(result.sent, [
    ["shell", "app.version", "{}"],
    ["shell", "autostart.is_enabled", "{}"],
    ["shell", "autostart.enable", "{}"],
    ["shell", "autostart.disable", "{}"],
    ["shell", "window.set_size", '{"width":350,"height":420}'],
    ["shell", "window.inner_size", "{}"],
  ]);
  assert.deepEqual(result.answers, ["0.7.0", true, null, null, null, { width: 350, height: 320 }]);
  await context.close();
});

test("listen delivers events by name with the parsed payload until unlistened", async () => {
  const { page, context } = await shellPage({});
  const seen = await page.evaluate(async () => {
    const seen = [];
    const stop = await window.shell.listen("auth-changed", (e) => seen.push(e));
    await window.shell.listen("queue-updated", (e) => seen.push(e));
    window.__bridge.event.emit("auth-changed", "true");
    window.__bridge.event.emit("queue-updated", "null");
    window.__bridge.event.emit("other", "1");
    stop();
    window.__bridge.event.emit("auth-changed", "false");
    return seen;
  });
  assert.deepEqual(seen, [
    { event: "auth-changed", payload: true },
    { event: "queue-updated", payload: null },
  ]);
  await context.close();
});

test("without a bridge every call fails with a text", async () => {
  const opened = await openPage(browser, `${server.base}/theme.css`);
  await opened.page.addScriptTag({ type: "module", content: "import * as s from '/shell.js'; window.shell = s;" });
  await opened.page.waitForFunction(() => window.shell !== undefined);
  const error = await opened.page.evaluate(() => window.shell.invoke("list_notes").catch((e) => e));
  assert.equal(error, "The program's page bridge is not available");
  await opened.context.close();
});
