// A desktop whose notification service runs only once asked for: the session bus starts it on the first call
// to its name. The real program's notification must start it and arrive there with its title and body,
// rather than ending as a line on standard error.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { until } from "../lib/cdp.js";
import { SchedulerRig } from "../lib/scheduler_rig.js";

let rig;
before(async () => {
  rig = await SchedulerRig.start("notify-on-demand", { setUp: true, busOnDemand: true });
});
after(async () => {
  await rig?.stop();
});

test("a failed note's notification starts the notification service and is shown", { timeout: 120000 }, async () => {
  try {
    // Without a login the submission fails at once, and says so in a notification.
    const { id } = await rig.mcp("add_note", { content: "A note that meets no session.", when: "tomorrow" });
    await rig.checkUntil("the failed note", async () => (await rig.note(id))?.frontmatter.status === "failed");
    await until("the notification", () => rig.bus.notifications.length > 0);
    assert.deepEqual(rig.bus.notifications, [
      { title: "Note failed", body: "Not authenticated — please log in to Substack" },
    ]);
    assert.doesNotMatch(rig.program.output, /\[notify\]/);
  } catch (e) {
    throw rig.explain(e);
  }
});
