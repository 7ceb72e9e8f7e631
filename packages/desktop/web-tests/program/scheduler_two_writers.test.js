// Two writers on one queue: while the real program runs checks one after another, tool-server processes
// add notes (three at once), retry the one that failed, withdraw one while the program is creating its
// draft and one that is already scheduled, and add another. Afterwards nothing the assistant kept is lost
// or cut short, and Substack holds exactly one draft for each note that stays, and none for the others.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";

import { sleep, until } from "../lib/cdp.js";
import { SchedulerRig } from "../lib/scheduler_rig.js";

let rig;
before(async () => {
  rig = await SchedulerRig.start("writers");
  await rig.signIn();
});
after(async () => {
  await rig?.stop();
});

// The queue as the files say, read beside the program: id -> { status, text }.
async function queueFiles() {
  const found = new Map();
  for (const name of await readdir(rig.queueDir).catch(() => [])) {
    if (!name.endsWith(".md")) continue;
    const text = await readFile(path.join(rig.queueDir, name), "utf8").catch(() => null);
    if (text !== null) found.set(name.slice(0, -3), { status: text.match(/^status: (\w+)$/m)?.[1], text });
  }
  return found;
}

async function waitForStatus(status, { except = new Set(), timeout = 60000 } = {}) {
  return until(
    `a note "${status}"`,
    async () => {
      for (const [id, note] of await queueFiles()) if (note.status === status && !except.has(id)) return id;
      return undefined;
    },
    { timeout, interval: 50 },
  );
}

test("two writers: checks run while tool-server processes add, remove and retry notes", { timeout: 240000 }, async () => {
  try {
    await writersAndChecks();
  } catch (e) {
    throw rig.explain(e);
  }
});

async function writersAndChecks() {
  // The first draft Substack is asked for fails once, so that one note needs a retry.
  await rig.standin.control("POST", "faults", {
    pattern: "^/api/v1/comment/draft$",
    method: "POST",
    status: 500,
    body: { error: "Try again later" },
  });
  // The next one is held until the note it is for has been withdrawn: a note is "scheduling" only while its
  // draft is being made, which a look now and then could see too late to withdraw it in time.
  await rig.standin.control("POST", "faults", { pattern: "^/api/v1/comment/draft$", method: "POST", delay_ms: 60000 });
  const bodies = new Map();
  const add = async (body) => {
    const { id } = await rig.mcp("add_note", { content: body, when: "tomorrow" });
    bodies.set(id, body);
    return id;
  };
  await Promise.all([1, 2, 3].map((n) => add(`Two writers, note ${n}: added while nothing runs yet.`)));
  assert.equal(bodies.size, 3, "notes added at the same moment keep ids of their own");

  let writersDone = false;
  const settled = async () => [...(await queueFiles()).values()].every((n) => n.status === "scheduled");
  const checks = (async () => {
    const deadline = Date.now() + 180000;
    for (let n = 1; Date.now() < deadline; n++) {
      await rig.page.call("trigger_check_queue");
      if (writersDone && (await settled())) return n;
      await sleep(100);
    }
    throw new Error("the queue did not settle");
  })();

  const withdrawn = new Map();
  const writers = (async () => {
    const failed = await waitForStatus("failed");
    assert.deepEqual(await rig.mcp("retry_note", { id: failed }), { id: failed, status: "pending" });

    // Withdrawn while its draft is being made: the tool server deletes the file at once.
    const scheduling = await waitForStatus("scheduling", { except: new Set([failed]) });
    try {
      const [outcome] = await Promise.all([
        rig.mcp("remove_note", { id: scheduling }),
        add("Two writers, note 5: added while a draft is being made."),
      ]);
      withdrawn.set(scheduling, outcome);
    } finally {
      await rig.standin.control("DELETE", "faults");
    }

    // Withdrawn once scheduled: the next check deletes its draft.
    const scheduled = await waitForStatus("scheduled", { except: new Set(withdrawn.keys()) });
    withdrawn.set(scheduled, await rig.mcp("remove_note", { id: scheduled }));
    await add("Two writers, note 6: added after the withdrawals.");
    writersDone = true;
  })();
  await Promise.all([writers, checks]);

  const [first, second] = withdrawn.values();
  assert.deepEqual(first, { cancelling: false, removed: true }, "removed while scheduling");
  assert.deepEqual(second, { cancelling: true, removed: false });

  // Every note the assistant kept is in the queue, whole; the withdrawn ones are gone.
  const files = await queueFiles();
  const kept = [...bodies.keys()].filter((id) => !withdrawn.has(id));
  assert.deepEqual([...files.keys()].sort(), kept.sort());
  for (const id of kept) {
    assert.ok(files.get(id).text.endsWith(`---\n\n${bodies.get(id)}\n`), `note ${id} is whole`);
  }
  assert.deepEqual((await readdir(rig.queueDir)).filter((f) => !f.endsWith(".md")), [], "no leftover files");
  const listed = await rig.notes();
  assert.equal(listed.length, files.size, "every note file reads back");
  assert.deepEqual((await readdir(rig.archiveDir).catch(() => [])), [], "nothing was published");

  // Drafts: one successful creation per note, none left for a withdrawn note.
  const created = new Map();
  for (const r of await rig.standin.requests({ method: "POST", path: "^/api/v1/comment/draft$" })) {
    if (r.status !== 200) continue;
    const text = r.json.bodyJson.content[0].content[0].text;
    created.set(text, (created.get(text) ?? 0) + 1);
  }
  for (const [id, body] of bodies) assert.ok((created.get(body) ?? 0) <= 1, `note ${id}: ${created.get(body)} drafts`);
  assert.equal(created.size, bodies.size, "every note got a draft once");

  // A draft made for a note withdrawn meanwhile is deleted right after; a check may still be at it.
  const deletes = await until("one deletion per withdrawn note", async () => {
    const sent = await rig.standin.requests({ method: "DELETE", path: "^/api/v1/comment/\\d+$" });
    return sent.filter((r) => r.status === 200).length >= 2 && sent;
  });
  assert.equal(deletes.length, 2);
  const drafts = (await rig.standin.state()).drafts;
  const byNote = new Map(listed.map((n) => [n.frontmatter.substackId, n]));
  assert.deepEqual(drafts.map((d) => d.id).sort(), [...byNote.keys()].sort(), "Substack's drafts are the kept notes'");
  for (const d of drafts) {
    const note = byNote.get(d.id);
    assert.equal(note.frontmatter.status, "scheduled");
    assert.equal(d.body, note.content);
    assert.equal(d.trigger_at, new Date(note.frontmatter.scheduledAt).toISOString());
  }

  assert.ok(
    rig.bus.notifications.some(
      (n) => n.title === "Note failed" && n.body === 'API error: 500:{"error":"Try again later"}',
    ),
    JSON.stringify(rig.bus.notifications),
  );
}
