// The popover inside the real program under time zones that its web engine's zone data lacks: POSIX forms, and
// a zone newer than that data. The engine then names its zone "Etc/Unknown", in which nothing can be
// formatted, and counts its own local time as UTC. One logged-in user with one note per zone: every refresh
// still shows the note, the login and the activity, and the note's time is the local time the program wrote
// for it; in a zone the engine knows, that is the engine's own reading of the instant.
import { test } from "node:test";
import assert from "node:assert/strict";

import { until } from "../lib/cdp.js";
import { pageScreenshot } from "../lib/program_pages.js";
import { SchedulerRig } from "../lib/scheduler_rig.js";

const BODY = "A note for the morning, whatever the zone.";
// Three days from now at 09:30, as a local reading without offset: the tool server places it in its zone.
const day = new Date(Date.now() + 3 * 24 * 3600 * 1000).toISOString().slice(0, 10);
const AT = `${day}T09:30:00`;

const CASES = [
  { zone: "UTC0", known: false },
  { zone: "EST5", known: false },
  { zone: "America/Ciudad_Juarez", known: false },
  { zone: "Europe/Berlin", known: true },
];

const popoverState = (page) =>
  page.session.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const shown = (id) => el(id).getClientRects().length > 0;
    return {
      zone: Intl.DateTimeFormat().resolvedOptions().timeZone,
      main: shown("main-content"),
      banner: shown("login-banner"),
      indicator: el("substack-tooltip").textContent,
      preview: shown("next-note") ? el("next-preview").textContent : null,
      time: el("next-time").firstChild?.textContent ?? "",
      activity: el("activity-latest").textContent,
    };
  });

for (const { zone, known } of CASES) {
  test(`TZ=${zone}: the popover shows the logged-in queue with the note's local time`, { timeout: 120000 }, async () => {
    const rig = await SchedulerRig.start("zones", { setUp: true, timeZone: zone });
    const errors = [];
    rig.page.session.on("Runtime.consoleAPICalled", ({ type, args }) => {
      if (type === "error") errors.push(args.map((a) => a.value ?? a.description).join(" "));
    });
    try {
      await rig.page.session.send("Runtime.enable");
      await rig.signIn();
      const { id } = await rig.mcp("add_note", { content: BODY, at: AT });
      const [note] = await rig.notes();
      assert.equal(note.frontmatter.id, id);
      const scheduledAt = note.frontmatter.scheduledAt;
      assert.ok(scheduledAt.startsWith(AT), `written in the machine's zone: ${scheduledAt}`);

      // The check's "queue-updated" refreshes the page.
      await rig.page.call("trigger_check_queue");
      const st = await until("the note in the popover", async () => {
        const now = await popoverState(rig.page);
        return now.preview === BODY && now.main ? now : undefined;
      }, { timeout: 30000 });
      assert.equal(st.zone === "Etc/Unknown", !known, `the engine's zone: ${st.zone}`);
      assert.equal(st.indicator, "Substack: authenticated");
      assert.equal(st.banner, false);
      assert.notEqual(st.activity, "No recent activity");
      // The reading 09:30 of that day, as the engine formats it: the machine's local time of the instant.
      const expected = await rig.page.session.evaluate(
        (day) =>
          new Intl.DateTimeFormat(undefined, {
            weekday: "short", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", timeZone: "UTC",
          }).format(new Date(`${day}T09:30:00Z`)),
        day,
      );
      assert.equal(st.time.trim(), expected);
      if (known) {
        const inZone = await rig.page.session.evaluate(
          (at) =>
            new Intl.DateTimeFormat(undefined, {
              weekday: "short", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit",
            }).format(new Date(at)),
          scheduledAt,
        );
        assert.equal(st.time.trim(), inZone, "the engine's own reading in the zone it knows");
      }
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
