// Files that users and assistants put in the real program's way, against the Substack stand-in: a copied note
// file whose copy is withdrawn, a note whose media is an endless device, and a stored cookie that is a FIFO.
// Each must cost its own note at most, never another note, the program's memory or its start.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

import { DesktopProgram } from "../lib/program.js";
import { SchedulerRig } from "../lib/scheduler_rig.js";

let rig;
before(async () => {
  rig = await SchedulerRig.start("odd-files", { setUp: true });
  await rig.signIn();
});
after(async () => {
  await rig?.stop();
});

const preview = (body) => `"${body.split(/\s+/u).filter(Boolean).slice(0, 6).join(" ")}"`;

// The program's peak resident memory so far, in MiB, from the kernel's own count.
async function peakMiB(pid) {
  const status = await readFile(`/proc/${pid}/status`, "utf8");
  return Number(status.match(/^VmHWM:\s+(\d+) kB$/m)[1]) / 1024;
}

async function scheduledDraft(id) {
  return rig.checkUntil(`note ${id} scheduled`, async () => {
    const note = await rig.note(id);
    return note?.frontmatter.status === "scheduled" && note.frontmatter.substackId;
  });
}

test("a withdrawn copy of a note file takes its own file and draft, not its twin's", { timeout: 120000 }, async () => {
  try {
    const keptBody = "Twin kept: the original stays scheduled.";
    const takenBody = "Twin taken back: the copy is withdrawn.";
    const kept = await rig.mcp("add_note", { content: keptBody, when: "tomorrow" });
    const taken = await rig.mcp("add_note", { content: takenBody, when: "tomorrow" });
    const keptDraft = await scheduledDraft(kept.id);
    const takenDraft = await scheduledDraft(taken.id);

    // The copy carries the original's id and asks to be withdrawn; the scheduled twin is listed first, so a
    // removal by id would take the wrong file.
    const fileOf = (id) => path.join(rig.queueDir, `${id}.md`);
    await rig.rewrite(fileOf(taken.id), (text) =>
      text.replace(`id: ${taken.id}\n`, `id: ${kept.id}\n`).replace("status: scheduled\n", "status: cancelling\n"),
    );
    const listed = await rig.notes();
    if (listed[0].content === takenBody) {
      const [first, second] = [await readFile(fileOf(kept.id), "utf8"), await readFile(fileOf(taken.id), "utf8")];
      await rig.rewrite(fileOf(kept.id), () => second);
      await rig.rewrite(fileOf(taken.id), () => first);
    }
    const ordered = await rig.notes();
    assert.deepEqual(
      ordered.map((n) => [n.frontmatter.status, n.content]),
      [
        ["scheduled", keptBody],
        ["cancelling", takenBody],
      ],
    );
    const cancellingFile = ordered[1].filePath;
    const scheduledFile = ordered[0].filePath;

    await rig.page.call("trigger_check_queue");
    assert.ok(!existsSync(cancellingFile), "the withdrawn copy's file is removed");
    assert.match(await readFile(scheduledFile, "utf8"), /^status: scheduled$/m);
    const drafts = (await rig.standin.state()).drafts.map((d) => d.id);
    assert.ok(drafts.includes(keptDraft), "the twin's draft stays");
    assert.ok(!drafts.includes(takenDraft), "the withdrawn copy's draft is deleted");
    assert.ok((await rig.page.activity()).includes(`Cancelled: ${preview(takenBody)}`));
  } catch (e) {
    throw rig.explain(e);
  }
});

test("a note whose media is /dev/zero fails alone; the next note is still submitted", { timeout: 120000 }, async () => {
  try {
    const before = await peakMiB(rig.program.child.pid);
    const endless = await rig.mcp("add_note", {
      content: "Media that never ends.",
      at: "2031-03-04T09:00:00+01:00",
      media: ["/dev/zero"],
    });
    const next = await rig.mcp("add_note", { content: "The note after it.", at: "2031-03-04T10:00:00+01:00" });
    const started = Date.now();
    await scheduledDraft(next.id);
    const failed = await rig.note(endless.id);
    assert.equal(failed.frontmatter.status, "failed");
    assert.equal(failed.frontmatter.error, "Failed to read media /dev/zero: Not a regular file");
    const after = await peakMiB(rig.program.child.pid);
    console.log(
      `# /dev/zero media: peak resident ${before.toFixed(0)} -> ${after.toFixed(0)} MiB; ` +
        `next note scheduled ${Date.now() - started} ms after the first check`,
    );
    // Reading the device whole would have taken gigabytes.
    assert.ok(after - before < 256, `peak memory grew from ${before} to ${after} MiB`);
  } catch (e) {
    throw rig.explain(e);
  }
});

test("a stored cookie that is a FIFO neither hangs the start nor counts as a session", { timeout: 90000 }, async () => {
  const home = await mkdtemp(path.join(tmpdir(), "quenlark-fifo-cookie-"));
  await mkdir(path.join(home, ".veltmarsh"), { recursive: true });
  await writeFile(path.join(home, ".veltmarsh", ".setup-complete"), "");
  execFileSync("mkfifo", [path.join(home, ".veltmarsh", "cookie.json")]);
  const program = new DesktopProgram(rig.desktop, home, { env: rig.env });
  try {
    const started = Date.now();
    await program.start();
    await program.waitForLine("[auth] No persisted cookie found", 30000);
    await program.waitForLine("[shell] tray main-tray registered", 30000);
    console.log(`# cookie.json a FIFO: tray icon ${Date.now() - started} ms after the start`);
    // Standard error carries the program's own lines, not the web engine's GL report.
    assert.doesNotMatch(program.output, /GL Type|Init Parameters/);
  } catch (e) {
    if (e instanceof Error) e.message += `\n--- program output ---\n${program.output}`;
    throw e;
  } finally {
    await program.stop();
    await rm(home, { recursive: true, force: true });
  }
});
