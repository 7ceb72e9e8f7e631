// Recovery from Substack in the real program, started with the page command of the popover's settings menu,
// against the Substack stand-in: a drafts listing that hands back a cursor it handed out before (met by the
// queue check's reconciliation too), a queue with a note file the store cannot read, and a listing that shifts
// while it is read. Each draft may become at most one note, never a second beside a note that refers to it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";

import { until } from "../lib/cdp.js";
import { SchedulerRig, contentHash } from "../lib/scheduler_rig.js";

const BODIES = ["One of five.", "Two of five.", "Three of five.", "Four of five.", "Five of five."];
const TRIGGERS = BODIES.map((_, i) => `2031-05-0${i + 1}T07:00:00.000Z`);
const LISTING = "^/api/v1/feed/drafts$";

let rig;
let draftIds;
before(async () => {
  rig = await SchedulerRig.start("recovery", { setUp: true });
  await rig.signIn();
  await mkdir(rig.queueDir, { recursive: true });
  ({ ids: draftIds } = await rig.standin.control("POST", "drafts", {
    drafts: BODIES.map((body, i) => ({ body, trigger_at: TRIGGERS[i] })),
  }));
});
after(async () => {
  await rig?.stop();
});

async function queueContents() {
  const files = await rig.queueFiles();
  return Object.fromEntries(
    await Promise.all(files.map(async (f) => [f, await readFile(path.join(rig.queueDir, f), "utf8")])),
  );
}

async function listingRequests() {
  return (await rig.standin.requests({ method: "GET", path: LISTING })).length;
}

test("a cursor that comes back ends the check's reconciliation and the recovery", { timeout: 120000 }, async () => {
  const requestsBefore = await listingRequests();
  await rig.standin.control("POST", "faults", {
    pattern: "^/api/v1/feed/drafts",
    method: "GET",
    count: null,
    status: 200,
    body: { drafts: [], hasMore: true, nextCursor: "again" },
  });
  const error = 'Failed to list drafts: cursor "again" came back on page 2';
  try {
    // The note of the first draft is still here: scheduled, in step with its draft. Written only now, so the
    // first check that reconciles it, the command's or the timer's, meets the looping listing.
    await writeFile(
      path.join(rig.queueDir, "0000beef.md"),
      "---\nid: 0000beef\n" +
        `scheduledAt: ${TRIGGERS[0]}\nstatus: scheduled\nmedia: []\ncreatedAt: 2031-04-01T08:00:00+00:00\n` +
        `substackId: ${draftIds[0]}\ncontentHash: "${contentHash(BODIES[0], TRIGGERS[0])}"\n---\n\n${BODIES[0]}\n`,
    );
    const before = await queueContents();
    // A command that meets the timer's check answers at once; either check's listing ends.
    assert.equal((await rig.page.invoke("trigger_check_queue")).ok, true);
    await rig.program.waitForLine(`[scheduler] Draft reconciliation failed: ${error}`);
    const started = Date.now();
    assert.deepEqual(await rig.page.invoke("recover_from_substack"), { ok: false, error });
    console.log(`# recovery against a looping listing answered in ${Date.now() - started} ms`);
    assert.equal((await listingRequests()) - requestsBefore, 4, "two pages for each listing");
    assert.deepEqual(await queueContents(), before);
    assert.equal((await rig.note("0000beef")).frontmatter.status, "scheduled");
  } catch (e) {
    throw rig.explain(e);
  } finally {
    await rig.standin.control("DELETE", "faults");
  }
});

test("a note file the queue listing cannot read ends the recovery, writing nothing", { timeout: 90000 }, async () => {
  const unreadable = path.join(rig.queueDir, "unreadable.md");
  await writeFile(unreadable, Buffer.concat([Buffer.from("---\nid: unreadable\n"), Buffer.from([0xff, 0x0a])]));
  try {
    const before = await queueContents();
    assert.deepEqual(await rig.page.invoke("recover_from_substack"), {
      ok: false,
      error: `Failed to read ${unreadable}: stream did not contain valid UTF-8`,
    });
    assert.deepEqual(await queueContents(), before);
    assert.ok(!(await rig.page.activity()).some((line) => line.startsWith("Recovered")));
  } catch (e) {
    throw rig.explain(e);
  } finally {
    await rm(unreadable, { force: true });
  }
});

test("a note file whose front matter cannot be read stops the recovery, named", { timeout: 90000 }, async () => {
  // Valid text, but a time holding ": " is no plain YAML scalar: the queue listing skips the file.
  const broken = path.join(rig.queueDir, "broken.md");
  await writeFile(broken, `---\nid: broken\nscheduledAt: ${TRIGGERS[1]}: soon\nstatus: scheduled\n---\n\n${BODIES[1]}\n`);
  try {
    const before = await queueContents();
    const answer = await rig.page.invoke("recover_from_substack");
    assert.equal(answer.ok, false);
    assert.ok(answer.error.includes(broken), answer.error);
    assert.deepEqual(await queueContents(), before);
  } catch (e) {
    throw rig.explain(e);
  } finally {
    await rm(broken, { force: true });
  }
});

test("a draft that a shifting listing names on two pages becomes one note", { timeout: 120000 }, async () => {
  try {
    // Pages of two drafts, each after the first beginning with the last draft of the page before.
    await rig.standin.control("POST", "config", { drafts_page_size: 2, drafts_page_overlap: 1 });
    const requestsBefore = await listingRequests();
    assert.equal(await rig.page.call("recover_from_substack"), "Recovered 4 drafts from Substack (1 already local)");
    assert.equal((await listingRequests()) - requestsBefore, 4);
    const notes = await rig.notes();
    assert.deepEqual(
      notes.map((n) => n.frontmatter.substackId).sort((a, b) => a - b),
      draftIds,
      "one note for each draft",
    );
    for (const note of notes) {
      const i = draftIds.indexOf(note.frontmatter.substackId);
      assert.equal(note.content, BODIES[i]);
      assert.equal(note.frontmatter.scheduledAt, TRIGGERS[i]);
    }
    assert.equal((await rig.page.activity())[0], "Recovered 4 drafts from Substack (1 already local)");
  } catch (e) {
    throw rig.explain(e);
  }
});

test("a note withdrawn while the drafts are listed is not written again", { timeout: 120000 }, async () => {
  const first = (await rig.notes()).find((n) => n.frontmatter.substackId === draftIds[0]);
  try {
    // The second page waits; meanwhile the note of a draft the first page named goes, as a withdrawal does.
    await rig.standin.control("POST", "config", { drafts_page_size: 2, drafts_page_overlap: 0 });
    await rig.standin.control("POST", "faults", { pattern: "^/api/v1/feed/drafts\\?.*cursor=", method: "GET", delay_ms: 3000 });
    const recovery = rig.page.invoke("recover_from_substack");
    await until("the second page on its way", async () =>
      (await rig.standin.requests({ method: "GET", path: LISTING })).some((r) => r.query.includes("cursor=") && r.status === null),
    );
    await rm(path.join(rig.queueDir, `${first.frontmatter.id}.md`));
    assert.deepEqual(await recovery, { ok: true, value: "Recovered 0 drafts from Substack (4 already local)" });
    assert.ok(!(await rig.notes()).some((n) => n.frontmatter.substackId === draftIds[0]));
  } catch (e) {
    throw rig.explain(e);
  } finally {
    await rig.standin.control("DELETE", "faults");
  }
});
