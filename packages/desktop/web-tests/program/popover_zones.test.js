// The popover inside the real program under time zones that its web engine's zone data lacks (POSIX forms, a
// zone newer than that data) and under zones it knows. In the first kind the engine names its zone
// "Etc/Unknown", in which nothing can be formatted, and counts its own local time as UTC. One user with four
// notes: two that the tool server kept with their own offsets (UTC, and seven hours west), one it placed at a
// local time (so it wrote the machine's offset), and one written by hand without an offset. Once logged in, the
// popover shows the queue, the login and the activity, each time being the machine's local time as the program
// reads it, in the order of the notes' instants: in a zone the engine lacks, the same text as in one it knows
// with the same offsets.
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import path from "node:path";

import { until } from "../lib/cdp.js";
import { pageScreenshot } from "../lib/program_pages.js";
import { SchedulerRig } from "../lib/scheduler_rig.js";

const IN_UTC = { content: "Written in UTC.", at: "2031-12-02T14:00:00Z" };
const WEST = { content: "Written seven hours west.", at: "2031-12-02T09:00:00-07:00" };
const PLACED = { content: "Placed by the tool server at ten.", at: "2031-12-02T10:00:00" };
const OFFSET_LESS = { content: "Written without an offset.", at: "2031-12-02T08:30:00" };
const NOTES = [IN_UTC, WEST, PLACED, OFFSET_LESS];

// `local`: the wall-clock readings of the notes in order, where the zone's offsets are known here (both
// Mountain zones keep UTC-7 in December). EST5 and UTC0 are no zone the program's zone library holds: it then
// takes the system's zone, which the test learns from the offset the tool server wrote.
const MOUNTAIN = ["2031-12-02T07:00", "2031-12-02T08:30", "2031-12-02T09:00", "2031-12-02T10:00"];
const CASES = [
  { zone: "America/Ciudad_Juarez", known: false, local: MOUNTAIN },
  { zone: "America/Denver", known: true, local: MOUNTAIN },
  { zone: "EST5", known: false },
  { zone: "UTC0", known: false },
  {
    zone: "Europe/Berlin",
    known: true,
    local: ["2031-12-02T08:30", "2031-12-02T10:00", "2031-12-02T15:00", "2031-12-02T17:00"],
  },
];

const popoverState = (page) =>
  page.session.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const shown = (id) => el(id).getClientRects().length > 0;
    const rows = [...el("pending-list").querySelectorAll(".pending-row")];
    return {
      zone: Intl.DateTimeFormat().resolvedOptions().timeZone,
      main: shown("main-content"),
      banner: shown("login-banner"),
      indicator: el("substack-tooltip").textContent,
      // The card, then the pending list: each note's time and text.
      notes: [
        [el("next-time").firstChild?.textContent.trim() ?? "", shown("next-note") ? el("next-preview").textContent : null],
        ...rows.map((r) => [
          r.querySelector(".pending-time").firstChild.textContent.trim(),
          r.querySelector(".pending-text").textContent,
        ]),
      ],
      activity: el("activity-latest").textContent,
    };
  });

// The engine's own text for wall-clock readings (milliseconds whose UTC fields hold them): the card's form for
// the first, the pending list's for the others.
const formatReadings = (page, readings) =>
  page.session.evaluate(
    (readings) =>
      readings.map((ms, i) =>
        new Intl.DateTimeFormat(undefined, {
          ...(i === 0 ? { month: "short", day: "numeric" } : {}),
          weekday: "short", hour: "2-digit", minute: "2-digit", timeZone: "UTC",
        }).format(new Date(ms)),
      ),
    readings,
  );

const wallClock = (text) => Date.parse(`${text.slice(0, 16)}:00Z`);
const asText = (ms) => new Date(ms).toISOString().slice(0, 16);

for (const { zone, known, local } of CASES) {
  test(`TZ=${zone}: the popover shows the queue at the program's local times, earliest instant first`, { timeout: 120000 }, async () => {
    const rig = await SchedulerRig.start("zones", { setUp: true, timeZone: zone });
    const errors = [];
    rig.page.session.on("Runtime.consoleAPICalled", ({ type, args }) => {
      if (type === "error") errors.push(args.map((a) => a.value ?? a.description).join(" "));
    });
    try {
      await rig.page.session.send("Runtime.enable");
      for (const note of [IN_UTC, WEST, PLACED]) await rig.mcp("add_note", note);
      // The tool server would write the machine's offset into it; a hand-written file keeps none.
      await writeFile(
        path.join(rig.queueDir, "0ff5e7e5.md"),
        `---\nid: 0ff5e7e5\nscheduledAt: ${OFFSET_LESS.at}\nstatus: pending\nmedia: []\n` +
          `createdAt: 2031-04-01T08:00:00+00:00\n---\n\n${OFFSET_LESS.content}\n`,
      );
      const written = Object.fromEntries((await rig.notes()).map((n) => [n.content.trim(), n.frontmatter.scheduledAt]));
      const placed = written[PLACED.content];
      assert.match(placed, /^2031-12-02T10:00:00[+-]\d\d:\d\d$/);
      assert.deepEqual(written, {
        [IN_UTC.content]: "2031-12-02T14:00:00+00:00",
        [WEST.content]: WEST.at,
        [PLACED.content]: placed,
        [OFFSET_LESS.content]: OFFSET_LESS.at,
      });
      // The machine's offset that day, as the program reads it; the offset-less time is local time there.
      const offset = wallClock(PLACED.at) - Date.parse(placed);
      const instant = (note) => (note === OFFSET_LESS ? wallClock(note.at) - offset : Date.parse(written[note.content]));
      const order = [...NOTES].sort((a, b) => instant(a) - instant(b));
      const readings = order.map((note) => instant(note) + offset);
      if (local !== undefined) assert.deepEqual(readings.map(asText), local, "the program's local times");

      await rig.page.call("add_activity", { message: "Four notes queued" });
      // The login's "auth-changed" refreshes the page.
      await rig.signIn();
      const st = await until("the notes in the popover", async () => {
        const now = await popoverState(rig.page);
        const shown = now.notes.map(([, text]) => text);
        // A refresh from before the activity line may already show the notes: wait for one that shows both.
        const whole = shown.length === NOTES.length && NOTES.every((n) => shown.includes(n.content));
        return now.main && whole && / \u2014 Four notes queued$/.test(now.activity) ? now : undefined;
      }, { timeout: 30000 });
      assert.equal(st.zone === "Etc/Unknown", !known, `the engine's zone: ${st.zone}`);
      assert.equal(st.indicator, "Substack: authenticated");
      assert.equal(st.banner, false);
      assert.match(st.activity, / \u2014 Four notes queued$/);
      const times = await formatReadings(rig.page, readings);
      assert.deepEqual(
        st.notes,
        order.map((note, i) => [times[i], note.content]),
        "Up Next and the pending list: the program's local times, earliest instant first",
      );
      assert.deepEqual(errors, []);
      await rig.page.session.evaluate(async () => (await window.quenlarkBridge).shell(-1, "window.show", "{}"));
      await pageScreenshot(rig.page.session, `popover-tz-${zone.replace("/", "-")}`);
    } catch (e) {
      throw rig.explain(e);
    } finally {
      await rig.stop();
    }
  });
}
