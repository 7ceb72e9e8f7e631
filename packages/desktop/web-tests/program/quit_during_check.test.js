// A user signs in, the network then stalls while a pending note's session check is on its way, and the user
// quits. The quit must end that check rather than wait it out: the program ends promptly and through its
// normal exit, so the web engine keeps the session it was given, the next start still finds it, and the
// note is left for the next check as it was; so too when what stalls is the name lookup of the Substack host.
// And a quit is as prompt while a notification waits for a desktop that never answers.
import { test, afterEach } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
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

// Two ways the session check stalls: the stand-in takes its request and never answers, or the name server
// never answers for the Substack host. For the latter the library of QUENLARK_HELD_LOOKUP, preloaded into the
// program, holds every lookup of that name while a file exists, from the start: the web engine answers names
// under "localhost" itself, so the sign-in goes through, and the program's own session checks (the popover's
// after the sign-in, then the note's) wait. A lookup cannot be called off: the quit must not wait for it
// either.
const HELD_NAME = "substack.localhost";
const stalls = [
  {
    name: "a quit during a stalled session check is prompt and keeps the login",
    options: () => ({}),
    stall: () =>
      rig.standin.control("POST", "faults", { pattern: "^/api/v1/activity/unread", hang: true, count: null }),
    stalled: () =>
      until("the session check to hang", async () =>
        (await rig.standin.requests({ path: "^/api/v1/activity/unread" })).some((r) => r.status === null),
        { timeout: 60000 },
      ),
    release: () => rig.standin.control("DELETE", "faults"),
  },
  {
    name: "a quit while the Substack host's name lookup hangs is prompt and keeps the login",
    skip: process.env.QUENLARK_HELD_LOOKUP ? false : "QUENLARK_HELD_LOOKUP names no lookup-holding library",
    options: (dir) => {
      const hold = path.join(dir, "hold");
      writeFileSync(hold, "");
      return {
        host: HELD_NAME,
        env: {
          LD_PRELOAD: process.env.QUENLARK_HELD_LOOKUP,
          QUENLARK_HELD_NAME: HELD_NAME,
          QUENLARK_HELD_NAME_FILE: hold,
        },
      };
    },
    // Held from the start (see above).
    stall: async () => {},
    stalled: () => rig.program.waitForLine(`[held-lookup] ${HELD_NAME} held`, 60000),
    release: () => rm(rig.env.QUENLARK_HELD_NAME_FILE, { force: true }),
  },
];

for (const stall of stalls) {
  test(stall.name, { timeout: 180000, skip: stall.skip }, async () => {
    const dir = await mkdtemp(path.join(tmpdir(), "quenlark-stall-"));
    try {
      rig = await SchedulerRig.start("quit-during-check", { setUp: true, ...stall.options(dir) });
      await rig.signIn();
      await stall.stall();
      const { id } = await rig.mcp("add_note", { content: "A note that waits out a quit.", when: "tomorrow" });
      await rig.standin.control("DELETE", "requests");

      await startCheck();
      await stall.stalled();
      await sleep(1500);

      const took = await quit();
      assert.ok(took < PROMPT_QUIT_MS, `the quit took ${took} ms`);
      assert.equal(await noteStatus(id), "pending", "the quit must not fail the note whose check it cut short");

      // The network is back; the next start checks the stored cookie and then the web session.
      await stall.release();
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
      throw rig?.explain(e) ?? e;
    } finally {
      // Also ends a lookup still held, should the test have failed before its release.
      await rm(dir, { recursive: true, force: true });
    }
  });
}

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
