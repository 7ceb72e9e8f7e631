// A user signs in, the network then stalls while a pending note's session check is on its way, and the user
// quits. The quit must end that check rather than wait it out: the program ends promptly and through its
// normal exit, so the web engine keeps the session it was given, the next start still finds it, and the
// note is left for the next check as it was. So too for a notification that the desktop never answers.
import { test, afterEach } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";

import { sleep, until } from "../lib/cdp.js";
import { DesktopProgram } from "../lib/program.js";
import { SchedulerRig } from "../lib/scheduler_rig.js";

// The last-resort bound is 5 s; a quit that cancels what is in flight takes a fraction of that.
const PROMPT_QUIT_MS = 2500;

let rig;
afterEach(async () => {
  await rig?.stop();
  rig = null;
});

// Asks for the quit without waiting for the answer, which may never come; the time until the program ended.
async function quit() {
  const asked = Date.now();
  await rig.page.session
    .send("Runtime.evaluate", { expression: 'window.quenlarkTest.shell.invoke("quit_app")' }, { timeout: 3000 })
    .catch(() => {});
  assert.ok(await rig.program.waitForExit(15000), "the program did not end");
  const took = Date.now() - asked;
  rig.page.close();
  rig.page = null;
  assert.deepEqual(rig.program.exit, { code: 0, signal: null });
  return took;
}

// Starts a check without waiting for its answer, which comes only when the check ends.
const startCheck = () =>
  rig.page.session.send("Runtime.evaluate", { expression: 'window.quenlarkTest.shell.invoke("trigger_check_queue")' });

const noteStatus = async (id) =>
  (await readFile(path.join(rig.queueDir, `${id}.md`), "utf8")).match(/^status: (\w+)$/m)?.[1];

test("a quit during a stalled session check is prompt and keeps the login", { timeout: 180000 }, async () => {
  rig = await SchedulerRig.start("quit-during-check", { setUp: true });
  try {
    await rig.signIn();
    await rig.standin.control("POST", "faults", { pattern: "^/api/v1/activity/unread", hang: true, count: null });
    const { id } = await rig.mcp("add_note", { content: "A note that waits out a quit.", when: "tomorrow" });
    await rig.standin.control("DELETE", "requests");

    await startCheck();
    await until("the session check to hang", async () =>
      (await rig.standin.requests({ path: "^/api/v1/activity/unread" })).some((r) => r.status === null),
      { timeout: 60000 },
    );
    await sleep(1500);

    const took = await quit();
    assert.ok(took < PROMPT_QUIT_MS, `the quit took ${took} ms`);
    assert.equal(await noteStatus(id), "pending", "the quit must not fail the note whose check it cut short");

    // The network is back; the next start checks the stored cookie and then the web session.
    await rig.standin.control("DELETE", "faults");
    await rig.program.stop();
    rig.program = new DesktopProgram(rig.desktop, rig.home, { env: rig.env });
    await rig.program.start();
    const verdict = await until(
      "the start-up's verdict on the session",
      () => rig.program.output.match(/^\[auth\] (Cookie .*|Persisted cookie .*)$/m)?.[0],
      { timeout: 60000 },
    );
    assert.equal(verdict, "[auth] Cookie + webview session valid");
  } catch (e) {
    throw rig.explain(e);
  }
});

test("a quit while a notification waits for the desktop is prompt", { timeout: 120000 }, async () => {
  rig = await SchedulerRig.start("quit-during-notification", { setUp: true });
  try {
    // The notification service takes the call and never answers.
    rig.bus.server.kill("SIGSTOP");
    // Without a login the submission fails at once, and says so in a notification.
    const { id } = await rig.mcp("add_note", { content: "A note that meets no session.", when: "tomorrow" });
    await startCheck();
    await until("the failed note", async () => (await noteStatus(id)) === "failed", { timeout: 60000 });
    await sleep(300);
    const took = await quit();
    assert.ok(took < PROMPT_QUIT_MS, `the quit took ${took} ms`);
  } catch (e) {
    throw rig.explain(e);
  } finally {
    rig.bus.server.kill("SIGCONT");
  }
});
