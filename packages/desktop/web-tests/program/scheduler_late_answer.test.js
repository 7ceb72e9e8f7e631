// Draft requests whose answer comes late, in the real program against the Substack stand-in: a poster window
// whose page arrives long after the window opened, and a draft made at once whose answer comes after the
// bridge stopped waiting. Either way the note ends with exactly the one draft made for it, never "failed"
// beside it, and no later check makes a second one.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { SchedulerRig } from "../lib/scheduler_rig.js";

const CREATE = "^/api/v1/comment/draft$";

let rig;
before(async () => {
  rig = await SchedulerRig.start("late-answer", { setUp: true });
  await rig.signIn();
});
after(async () => {
  await rig?.stop();
});

async function draftsFor(body) {
  return (await rig.standin.state()).drafts.filter((d) => d.body === body);
}

// Adds the note, lets checks run until it leaves "pending" and "scheduling", then two more checks: the note
// holds the one draft made for it.
async function scheduleThrough(body) {
  const { id } = await rig.mcp("add_note", { content: body, when: "tomorrow" });
  const settled = await rig.checkUntil(
    "the note out of pending and scheduling",
    async () => {
      const note = await rig.note(id);
      return !["pending", "scheduling"].includes(note.frontmatter.status) && note;
    },
    { timeout: 150000 },
  );
  await rig.page.call("trigger_check_queue");
  await rig.page.call("trigger_check_queue");
  const note = await rig.note(id);
  const drafts = await draftsFor(body);
  assert.equal(drafts.length, 1, `one draft for the note: ${JSON.stringify(drafts)}`);
  assert.equal(settled.frontmatter.status, "scheduled", JSON.stringify(settled.frontmatter));
  assert.equal(note.frontmatter.status, "scheduled");
  assert.equal(note.frontmatter.substackId, drafts[0].id);
  assert.equal(drafts[0].trigger_at, new Date(note.frontmatter.scheduledAt).toISOString());
  return { id, draft: drafts[0] };
}

test("a page that comes 34 s after its window: the request is answered, not timed out", { timeout: 200000 }, async () => {
  try {
    // The next poster window's page (the create's) arrives 34 s late; the draft is answered 3 s after its request.
    await rig.standin.control("POST", "faults", { pattern: "^/sign-in", method: "GET", delay_ms: 34000 });
    await rig.standin.control("POST", "faults", { pattern: CREATE, method: "POST", after: true, delay_ms: 3000 });
    await scheduleThrough("Late page: the draft request waits for its page.");
    assert.ok(!rig.program.output.includes("Request timed out"), "no request timed out");
  } catch (e) {
    throw rig.explain(e);
  } finally {
    await rig.standin.control("DELETE", "faults");
  }
});

test("a draft whose answer comes 40 s late is the note's, and the note is never failed", { timeout: 200000 }, async () => {
  try {
    const createsBefore = (await rig.standin.requests({ method: "POST", path: CREATE })).length;
    await rig.standin.control("POST", "faults", { pattern: CREATE, method: "POST", after: true, delay_ms: 40000 });
    const { id, draft } = await scheduleThrough("Late answer: the draft was made at once, the answer came later.");
    await rig.program.waitForLine(
      `[scheduler] Draft ${draft.id} on Substack is note ${id}'s, made by a request whose answer never came`,
    );
    const creates = (await rig.standin.requests({ method: "POST", path: CREATE })).length - createsBefore;
    assert.equal(creates, 1, "one create request");
    assert.ok(!rig.bus.notifications.some((n) => n.title === "Note failed"), JSON.stringify(rig.bus.notifications));
  } catch (e) {
    throw rig.explain(e);
  } finally {
    await rig.standin.control("DELETE", "faults");
  }
});
