// The road of one note through the real desktop program, against the Substack stand-in and on a private
// session bus: a login through the login window, a note added by the tool server, its draft created and
// later kept in step with an edit, drafts recovered from Substack, publication (like, "posted", archive,
// notification) and an ended session. Checks are started with the page command, not by the minute timer.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readdir, readFile, stat } from "node:fs/promises";
import path from "node:path";

import { until } from "../lib/cdp.js";
import { SchedulerRig, contentHash } from "../lib/scheduler_rig.js";

// ---- ProseMirror nodes, keys in ascending byte order as the program writes them ----
const text = (t) => ({ text: t, type: "text" });
const marked = (t, ...marks) => ({ marks, text: t, type: "text" });
const BOLD = { type: "bold" };
const ITALIC = { type: "italic" };
const CODE = { type: "code" };
const link = (href) => ({ attrs: { href }, type: "link" });
const paragraph = (...nodes) => ({ content: nodes, type: "paragraph" });
const blockquote = (...nodes) => ({ content: [paragraph(...nodes)], type: "blockquote" });
const doc = (...blocks) => ({ attrs: { schemaVersion: "v1" }, content: blocks, type: "doc" });

const FIRST_LINES = [
  "Morning notes: **bold move** and *quiet italics* with `npm test` inside.",
  "See [the docs](https://example.com/docs) — café ❤ today.",
  "",
  "> A quoted line",
  "> and its second line",
  "",
];
const BODY = [...FIRST_LINES, "Last words."].join("\n");
const EDITED_BODY = [...FIRST_LINES, "Last words, edited: https://example.com/more."].join("\n");

const FIRST_BLOCKS = [
  paragraph(
    text("Morning notes: "),
    marked("bold move", BOLD),
    text(" and "),
    marked("quiet italics", ITALIC),
    text(" with "),
    marked("npm test", CODE),
    text(" inside.\nSee "),
    marked("the docs", link("https://example.com/docs")),
    text(" — café ❤ today."),
  ),
  blockquote(text("A quoted line\nand its second line")),
];
const DOC = doc(...FIRST_BLOCKS, paragraph(text("Last words.")));
// Only white space and ")" end a bare address: the full stop belongs to it.
const EDITED_DOC = doc(
  ...FIRST_BLOCKS,
  paragraph(text("Last words, edited: "), marked("https://example.com/more.", link("https://example.com/more."))),
);

const RECOVERED_BODY = "Recovered: a note that only Substack still had.";
const EXPIRED_BODY = "A note that meets an ended session.";

// The notification's body: whole below 101 bytes, else at most 97 bytes cut at a character's start, and "...".
function notificationBody(body) {
  const bytes = Buffer.from(body, "utf8");
  if (bytes.length < 101) return body;
  let end = 97;
  while (end > 0 && (bytes[end] & 0xc0) === 0x80) end--;
  return `${bytes.subarray(0, end).toString("utf8")}...`;
}

const preview = (body) => `"${body.split(/\s+/u).filter(Boolean).slice(0, 6).join(" ")}"`;
const triggerAt = (scheduledAt) => new Date(scheduledAt).toISOString();
const utcSeconds = (ms) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, "Z");

let rig;
before(async () => {
  rig = await SchedulerRig.start("road");
});
after(async () => {
  await rig?.stop();
});

test("the road of one note in the real program", { timeout: 240000 }, async (t) => {
  let failed = false;
  const step = (name, body) =>
    t.test(name, { skip: failed && "an earlier step failed" }, async () => {
      try {
        await body();
      } catch (e) {
        failed = true;
        throw rig.explain(e);
      }
    });

  let token;
  let noteId;
  let noteFile;
  let scheduledAt;
  let draftId;

  await step("a login through the login window stores the session and tells the pages", async () => {
    await rig.signIn();
    await until("auth-changed true", async () => (await rig.page.events("auth-changed")).at(-1) === true);
    const cookieFile = path.join(rig.home, ".veltmarsh", "cookie.json");
    token = JSON.parse(await readFile(cookieFile, "utf8")).substack_sid;
    assert.ok(token, "cookie.json holds the session");
    assert.equal((await stat(cookieFile)).mode & 0o777, 0o600);
    assert.equal(await rig.page.call("get_cookie"), token);
  });

  await step("the tool server adds a note with a time hint", async () => {
    const added = await rig.mcp("add_note", { content: BODY, when: "tomorrow" });
    noteId = added.id;
    scheduledAt = added.scheduled_at;
    assert.match(noteId, /^[0-9a-f]{8}$/);
    assert.match(scheduledAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+0[12]:00$/, "local time of the zone");
    assert.ok(Date.parse(scheduledAt) > Date.now());
    noteFile = path.join(rig.queueDir, `${noteId}.md`);
    assert.equal((await rig.note(noteId)).frontmatter.status, "pending");
  });

  await step("a check creates the draft with the converted body and the UTC trigger time", async () => {
    const { frontmatter } = await rig.checkUntil("the draft", async () => {
      const note = await rig.note(noteId);
      return note?.frontmatter.status === "scheduled" && note;
    });
    const posts = await rig.standin.requests({ method: "POST", path: "^/api/v1/comment/draft$" });
    assert.equal(posts.length, 1, "one draft for one note");
    assert.equal(posts[0].status, 200);
    assert.equal(
      posts[0].body,
      JSON.stringify({
        bodyJson: DOC,
        replyMinimumRole: "everyone",
        surface: "feed",
        tabId: "for-you",
        trigger_at: triggerAt(scheduledAt),
      }),
    );
    assert.equal(posts[0].headers.cookie, `substack.sid=${token}`, "the web view's session");
    // The direct session check before the submission carries the stored cookie itself.
    const checks = await rig.standin.requests({ method: "GET", path: "^/api/v1/activity/unread$" });
    const direct = checks.filter((c) => c.seq < posts[0].seq).at(-1);
    assert.equal(direct?.headers.cookie, `substack.sid=${token}`);

    const [draft] = (await rig.standin.state()).drafts;
    draftId = draft.id;
    assert.equal(frontmatter.substackId, draftId);
    assert.equal(frontmatter.contentHash, contentHash(BODY, scheduledAt));
    assert.equal(frontmatter.error, undefined);
    const activity = await until("the activity line", async () => {
      const lines = await rig.page.activity();
      return lines.includes(`Scheduled: ${preview(BODY)}`) && lines;
    });
    assert.ok(activity.includes(`Scheduling ${preview(BODY)}...`));
  });

  await step("an edit of the file is pushed to the draft once the file is 2 seconds old", async () => {
    await rig.rewrite(noteFile, (old) => old.replace(BODY, EDITED_BODY));
    const edited = (await stat(noteFile)).mtimeMs;
    const patchPath = `^/api/v1/feed/comment/${draftId}$`;
    await rig.checkUntil(
      "the pushed edit",
      async () => (await rig.note(noteId)).frontmatter.contentHash === contentHash(EDITED_BODY, scheduledAt),
    );
    const patches = await rig.standin.requests({ method: "PATCH", path: patchPath });
    assert.equal(patches.length, 1);
    assert.equal(patches[0].status, 200);
    assert.equal(
      patches[0].body,
      JSON.stringify({ bodyJson: EDITED_DOC, replyMinimumRole: "everyone", trigger_at: triggerAt(scheduledAt) }),
    );
    // Checks ran from the moment of the edit on; the one that pushed it came 2 seconds after the write.
    // The line can reach this process after the file it came before.
    const decided = await until("the sync's line", () =>
      rig.program.lines.find((l) => l.text === `[scheduler] Syncing changed note: ${noteId}`),
    );
    assert.ok(decided.at - edited >= 2000, `pushed ${decided.at - edited} ms after the write`);
    await until("the activity line", async () => (await rig.page.activity()).includes(`Synced: ${preview(EDITED_BODY)}`));
  });

  let recoveredId;
  const recoveredTrigger = utcSeconds(Date.now() + 36 * 3600 * 1000).replace("Z", ".000Z");
  let recoveredDraft;

  await step("the recovery writes the draft no local note refers to, and a second run writes nothing", async () => {
    ({
      ids: [recoveredDraft],
    } = await rig.standin.control("POST", "drafts", {
      drafts: [{ body: RECOVERED_BODY, trigger_at: recoveredTrigger }, { body: "A draft without a time." }],
    }));
    const before = await rig.queueFiles();
    const startedAt = Date.now();
    const queueEvents = (await rig.page.events("queue-updated")).length;
    assert.equal(await rig.page.call("recover_from_substack"), "Recovered 1 drafts from Substack (1 already local)");
    const finishedAt = Date.now();
    const added = (await rig.queueFiles()).filter((f) => !before.includes(f));
    assert.equal(added.length, 1, `new files: ${added}`);
    recoveredId = added[0].replace(/\.md$/, "");
    assert.match(recoveredId, /^[0-9a-f]{8}$/);
    const written = await readFile(path.join(rig.queueDir, added[0]), "utf8");
    const createdAt = written.split("\n")[5].replace(/^createdAt: /, "");
    assert.match(createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/);
    assert.doesNotMatch(createdAt, /\.(\d{3})*000\+/, "the fewest digits that show the clock");
    const created = Date.parse(createdAt);
    assert.ok(created >= startedAt - 1000 && created <= finishedAt + 1000);
    assert.equal(
      written,
      "---\n" +
        `id: ${recoveredId}\n` +
        `scheduledAt: ${recoveredTrigger}\n` +
        "status: scheduled\n" +
        "media: []\n" +
        `createdAt: ${createdAt}\n` +
        `substackId: ${recoveredDraft}\n` +
        `contentHash: "${contentHash(RECOVERED_BODY, recoveredTrigger)}"\n` +
        "---\n\n" +
        `${RECOVERED_BODY}\n`,
    );
    await until("queue-updated after the recovery", async () =>
      (await rig.page.events("queue-updated")).length > queueEvents,
    );

    const contents = await Promise.all(
      (await rig.queueFiles()).map((f) => readFile(path.join(rig.queueDir, f), "utf8")),
    );
    assert.equal(await rig.page.call("recover_from_substack"), "Recovered 0 drafts from Substack (2 already local)");
    const again = await Promise.all((await rig.queueFiles()).map((f) => readFile(path.join(rig.queueDir, f), "utf8")));
    assert.deepEqual(again, contents, "the second run changed the queue");
    const activity = await rig.page.activity();
    assert.equal(activity[0], "Recovered 0 drafts from Substack (2 already local)");
    assert.equal(activity[1], "Recovered 1 drafts from Substack (1 already local)");
  });

  await step("notes whose time passed 6 minutes ago are liked, posted, archived and announced", async () => {
    // A test cannot wait for a day: the two scheduled notes are written as the program keeps them once
    // their time lies 6 minutes back (time and fingerprint agree, so there is nothing to push), and
    // Substack publishes their drafts.
    const past = utcSeconds(Date.now() - 6 * 60 * 1000);
    const bodies = new Map([
      [draftId, { id: noteId, body: EDITED_BODY }],
      [recoveredDraft, { id: recoveredId, body: RECOVERED_BODY }],
    ]);
    for (const { id, body } of bodies.values()) {
      await rig.rewrite(path.join(rig.queueDir, `${id}.md`), (old) =>
        old
          .replace(/^scheduledAt: .*$/m, `scheduledAt: ${past}`)
          .replace(/^contentHash: .*$/m, `contentHash: "${contentHash(body, past)}"`),
      );
    }
    await rig.standin.control("POST", "publish", { ids: [draftId, recoveredDraft] });
    const announced = rig.bus.notifications.length;

    await rig.checkUntil("both publications", () => rig.bus.notifications.length >= announced + 2);
    const reactions = await rig.standin.requests({ method: "POST", path: "^/api/v1/comment/\\d+/reaction$" });
    assert.equal(reactions.length, 2);
    for (const r of reactions) {
      assert.equal(r.status, 200);
      assert.equal(r.body, '{"publication_id":null,"reaction":"❤","tabId":"for-you"}');
    }
    const order = reactions.map((r) => bodies.get(Number(r.path.split("/")[4])));
    assert.deepEqual(rig.bus.notifications.slice(announced), [
      // After the first, the second is still scheduled; after the second, nothing waits.
      { title: "Note published (1 remaining)", body: notificationBody(order[0].body) },
      { title: "Note published", body: notificationBody(order[1].body) },
    ]);
    assert.notEqual(notificationBody(EDITED_BODY), EDITED_BODY, "the long body is shortened");

    assert.deepEqual(await rig.queueFiles(), []);
    const archived = (await rig.mcp("list_notes", { include_archive: true })).filter((n) => n.status === "posted");
    assert.deepEqual(archived.map((n) => n.id).sort(), order.map((n) => n.id).sort());
    for (const { id, body } of order) {
      const month = (await readdir(rig.archiveDir)).find((m) => existsSync(path.join(rig.archiveDir, m, `${id}.md`)));
      const file = await readFile(path.join(rig.archiveDir, month, `${id}.md`), "utf8");
      // Stamped in UTC, so its month is the folder's.
      const postedAt = file.match(/^postedAt: ['"]?(\d{4}-\d\d)-\d\dT[^\n]*\+00:00['"]?$/m)?.[1];
      assert.equal(month, postedAt, `archived under the month of its publication:\n${file}`);
      assert.ok(file.endsWith(`\n\n${body}\n`));
    }
    const activity = await rig.page.activity();
    for (const draft of [draftId, recoveredDraft]) {
      assert.ok(activity.includes(`Auto-liked note ${draft}`), activity.join("\n"));
      await rig.program.waitForLine(`[scheduler] Auto-liked note ${draft}\n`);
    }
    assert.ok(activity.includes(`Published: ${preview(EDITED_BODY)}`));
    assert.ok(activity.includes(`Published: ${preview(RECOVERED_BODY)}`));
  });

  await step("a 401 from Substack ends the session: auth-changed false and \"Session expired\"", async () => {
    const { id } = await rig.mcp("add_note", { content: EXPIRED_BODY, when: "tomorrow" });
    await rig.standin.control("POST", "faults", {
      pattern: "^/api/v1/comment/draft$",
      method: "POST",
      status: 401,
      body: { error: "Not authorized" },
    });
    const authEvents = (await rig.page.events("auth-changed")).length;
    const announced = rig.bus.notifications.length;
    const note = await rig.checkUntil("the failed note", async () => {
      const n = await rig.note(id);
      return n?.frontmatter.status === "failed" && n;
    });
    await until("the notification", () => rig.bus.notifications.length > announced);
    const error = 'API error: 401:{"error":"Not authorized"}';
    assert.equal(note.frontmatter.error, error);
    await until("auth-changed false", async () => (await rig.page.events("auth-changed")).length > authEvents);
    assert.deepEqual((await rig.page.events("auth-changed")).slice(authEvents), [false]);
    assert.deepEqual(rig.bus.notifications.slice(announced), [
      { title: "Session expired", body: "Open Quenlark and log in to Substack again" },
    ]);
    assert.equal(await rig.page.call("get_cookie"), null, "the held session is gone");
    const cookieFile = path.join(rig.home, ".veltmarsh", "cookie.json");
    assert.equal(JSON.parse(await readFile(cookieFile, "utf8")).substack_sid, token, "the cookie file stays");
    assert.ok((await rig.page.activity()).includes(`Failed ${preview(EXPIRED_BODY)}: ${error}`));
  });
});
