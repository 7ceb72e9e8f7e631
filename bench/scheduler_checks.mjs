// The driver of bench/scheduler_checks.sh: the real program against the Substack stand-in, logged in, and
// one check per line "check" on standard input, each submitting one new note through the bridge. It answers
// "ready <program pid>" once logged in, "done <ms>" after each check, and ends at "quit" or end of input.
import { createInterface } from "node:readline";

import { SchedulerRig } from "../packages/desktop/web-tests/lib/scheduler_rig.js";

const rig = await SchedulerRig.start("bench", { setUp: true });
let count = 0;
try {
  await rig.signIn();
  rig.page.detach();
  console.log(`ready ${rig.program.child.pid}`);
  for await (const line of createInterface({ input: process.stdin })) {
    if (line !== "check") break;
    count += 1;
    // One hour apart from the day after tomorrow on: a time hint would run out of free slots.
    const at = new Date(Date.now() + (48 + count) * 3600 * 1000).toISOString().replace(/\.\d{3}Z$/, "Z");
    const { id } = await rig.mcp("add_note", { content: `Benchmark note ${count}.`, at });
    await rig.page.attach();
    const started = Date.now();
    await rig.checkUntil(`note ${count} scheduled`, async () => (await rig.note(id))?.frontmatter.status === "scheduled");
    const ms = Date.now() - started;
    rig.page.detach();
    console.log(`done ${ms}`);
  }
} catch (e) {
  console.error(rig.explain(e));
  process.exitCode = 1;
} finally {
  await rig.page?.attach().catch(() => {});
  await rig.stop();
  process.stdin.destroy();
}
