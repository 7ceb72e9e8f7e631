// The tray popover in headless Chromium, its shell module replaced by the recording double. Unless a test says
// otherwise the page runs in New York's time zone with the en-US locale.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  useStubbedPages,
  openStubbed,
  calls,
  release,
  emit,
  waitForHeld,
  settle,
  pageConsole,
  shot,
  style,
  transitionsDone,
  stoppedClock,
} from "../lib/stubbed.js";
import { launchBrowser } from "../lib/harness.js";

const pages = useStubbedPages();

const ok = (value) => ({ ok: true, value });
const fail = (error) => ({ ok: false, error });

const note = (id, status, scheduledAt, content, media = []) => ({
  frontmatter: { id, scheduledAt, status, media, createdAt: "2024-11-01T08:00:00.000000+00:00" },
  content,
  filePath: `/home/u/.veltmarsh/queue/${id}.md`,
});

const NOT_DETECTED = { claude_desktop_detected: false, mcp_configured: false };
const DETECTED = { claude_desktop_detected: true, mcp_configured: false };
const CONFIGURED = { claude_desktop_detected: true, mcp_configured: true };

const BASE = {
  list_notes: ok([]),
  check_auth: ok(true),
  get_activity_log: ok([]),
  get_integration_status: ok(NOT_DETECTED),
  "app.version": ok("0.7.0"),
  "autostart.is_enabled": ok(false),
};

const THREE = [
  note("c", "pending", "2024-11-06T08:15:00-05:00", "Third: the garden in the morning light", ["garden.jpg"]),
  note("a", "scheduled", "2024-11-05T09:30:00-05:00", "First: shipping small beats shipping perfect"),
  note("b", "pending", "2024-11-05T18:00:00Z", "Second: a reader who replies, see https://example.com/x"),
];

async function popover(script = {}, { context, prepare } = {}) {
  const opened = await openStubbed(
    pages.browser,
    `${pages.base}/index.html`,
    { ...BASE, ...script },
    {
      width: 350,
      height: 320,
      context: { timezoneId: "America/New_York", locale: "en-US", ...context },
      prepare,
    },
  );
  await settle(opened.page);
  return opened;
}

// What the page shows. Content is read also where a hidden section holds it; `banner` and `main` say what is
// visible. In time lines an icon reads [image] or [link] and a badge {its text}.
const view = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const line = (e) =>
      [...e.childNodes]
        .map((n) => {
          if (n.nodeType === Node.TEXT_NODE) return n.data;
          return n.classList.contains("badge") ? `{${n.textContent}}` : `[${n.getAttribute("aria-label")}]`;
        })
        .join("");
    const indicator = (id) =>
      $(id).checkVisibility()
        ? `${$(id).classList.contains("on") ? "teal" : "orange"}: ${$(id).querySelector(".tooltip").textContent}`
        : null;
    return {
      substack: indicator("substack-indicator"),
      mcp: indicator("mcp-indicator"),
      banner: $("login-banner").checkVisibility(),
      main: $("main-content").checkVisibility(),
      next: $("no-notes").hidden ? [line($("next-time")), $("next-preview").textContent] : $("no-notes").textContent,
      toggle: $("pending-toggle-row").hidden ? null : $("pending-toggle").textContent,
      pending: $("pending-list").hidden
        ? null
        : [...$("pending-list").children].map((r) => [
            line(r.querySelector(".pending-time")),
            r.querySelector(".pending-text").textContent,
          ]),
      pendingRows: $("pending-list").childElementCount,
      latest: $("activity-latest").textContent,
      activityToggle: $("activity-toggle").hidden ? null : $("activity-toggle").textContent,
      activity: $("activity-list").hidden ? null : [...$("activity-list").children].map((r) => r.textContent),
      clear: !$("clear-row").hidden,
    };
  });

const menuView = (page) =>
  page.evaluate(() => {
    const menu = document.getElementById("menu");
    if (!menu.checkVisibility()) return null;
    return [...menu.children]
      .filter((e) => e.checkVisibility())
      .map((e) => {
        if (e.classList.contains("menu-divider")) return "—";
        const check = e.querySelector(".check");
        if (check) return check.checkVisibility() ? `${e.firstElementChild.textContent} ✓` : e.firstElementChild.textContent;
        return e.textContent;
      });
  });

const sizes = async (page) =>
  (await calls(page)).filter((c) => c.startsWith("shell:window.set_size")).map((c) => JSON.parse(c.split(":window.set_size:")[1]));

const invoked = async (page) => (await calls(page)).filter((c) => c.startsWith("invoke:")).map((c) => c.split(":")[1]);

test("at load: the calls in order, the view before the first refresh, then the refreshed view", async () => {
  const { page, problems, context } = await popover({
    list_notes: [{ hold: true }],
    "app.version": [{ hold: true }],
    get_activity_log: ok(["[2024-11-04 18:02] Scheduled \"First: shipping small beats shipping\""]),
  });
  assert.deepEqual(await calls(page), [
    "listen:queue-updated:{}",
    "listen:auth-changed:{}",
    "shell:app.version:{}",
    "shell:autostart.is_enabled:{}",
    "invoke:list_notes:{}",
    "invoke:get_integration_status:{}",
  ]);
  assert.deepEqual(await view(page), {
    substack: "orange: Substack: not connected",
    mcp: null,
    banner: false,
    main: true,
    next: "No notes scheduled",
    toggle: null,
    pending: null,
    pendingRows: 0,
    latest: "No recent activity",
    activityToggle: null,
    activity: null,
    clear: false,
  });
  await page.click("#settings");
  assert.deepEqual(await menuView(page), [
    "Check Now",
    "Recover from Substack",
    "Log in to Substack",
    "—",
    "Start at Login",
    "—",
    "Quit Quenlark",
    "—",
    "v...",
  ]);

  await release(page, "list_notes", ok(THREE));
  await release(page, "app.version", ok("0.7.0"));
  await settle(page);
  assert.deepEqual((await calls(page)).slice(6), ["invoke:check_auth:{}", "invoke:get_activity_log:{}"]);
  const v = await view(page);
  assert.equal(v.substack, "teal: Substack: authenticated");
  assert.deepEqual(v.next, ["Tue, Nov 5, 09:30 AM {on Substack}", "First: shipping small beats shipping perfect"]);
  assert.equal(v.latest, "[2024-11-04 18:02] Scheduled \"First: shipping small beats shipping\"");
  assert.equal(await page.locator("#version").innerText(), "v0.7.0");
  // The window keeps the 350 × 320 it was made with.
  assert.deepEqual(await sizes(page), []);
  assert.deepEqual(problems, []);
  await context.close();
});

test("login state from the session check; the hidden sections are refreshed while logged out", async () => {
  const cases = [
    { name: "true", answer: ok(true), substack: "teal: Substack: authenticated", banner: false, main: true },
    { name: "false", answer: ok(false), substack: "orange: Substack: not connected", banner: true, main: false },
    { name: "failed", answer: fail("Lock error: poisoned"), substack: "orange: Substack: not connected", banner: true, main: false },
  ];
  for (const c of cases) {
    const { page, logs, context } = await popover({
      check_auth: [c.answer, ok(true)],
      list_notes: ok([THREE[1]]),
      get_activity_log: ok(["line one"]),
    });
    const v = await view(page);
    assert.deepEqual([v.substack, v.banner, v.main], [c.substack, c.banner, c.main], c.name);
    assert.deepEqual(v.next, ["Tue, Nov 5, 09:30 AM {on Substack}", "First: shipping small beats shipping perfect"]);
    assert.equal(v.latest, "line one");
    // A failed session check is the logged-out view, not a failed refresh.
    assert.deepEqual(pageConsole(logs), [], c.name);
    if (c.banner) {
      assert.equal(await page.locator("#login-banner p").innerText(), "Not connected to Substack");
      assert.equal(await page.locator("#banner-login").innerText(), "Log in to Substack");
      for (const id of ["#refresh", "#settings", "#substack-indicator"]) assert.ok(await page.locator(id).isVisible());
      // The gear stays at the bottom, so the menu opens just above it.
      const gear = await page.locator("#settings").boundingBox();
      assert.equal(Math.round(gear.y + gear.height), 320 - 16);
      await shot(page, "popover-logged-out", { omitBackground: true });
      await page.click("#banner-login");
      await emit(page, "auth-changed", true);
      await settle(page);
      assert.deepEqual(
        (await invoked(page)).slice(-4),
        ["show_login_window", "list_notes", "check_auth", "get_activity_log"],
      );
      assert.deepEqual(Object.values(await view(page)).slice(0, 4), ["teal: Substack: authenticated", null, false, true]);
    }
    await context.close();
  }
});

test("Up Next and the pending list for the queue as the program lists it", async () => {
  const cases = [
    { name: "empty queue", notes: [], next: "No notes scheduled", toggle: null },
    {
      name: "only notes that are not active",
      notes: [
        note("f", "failed", "2024-11-05T09:00:00Z", "failed"),
        note("p", "posted", "2024-11-05T09:00:00Z", "posted"),
        note("x", "cancelling", "2024-11-05T09:00:00Z", "cancelling"),
        note("y", "posting", "2024-11-05T09:00:00Z", "posting"),
      ],
      next: "No notes scheduled",
      toggle: null,
    },
    {
      name: "one active note",
      notes: [note("f", "failed", "2024-11-04T09:00:00Z", "failed"), THREE[0]],
      next: ["Wed, Nov 6, 08:15 AM [image]", "Third: the garden in the morning light"],
      toggle: null,
    },
    {
      name: "three active notes, in time order whatever their offsets",
      notes: THREE,
      next: ["Tue, Nov 5, 09:30 AM {on Substack}", "First: shipping small beats shipping perfect"],
      toggle: "+2 more",
      open: [
        ["Tue 01:00 PM [link]", "Second: a reader who replies, see https://example.com/x"],
        ["Wed 08:15 AM [image]", "Third: the garden in the morning light"],
      ],
    },
    {
      name: "equal instants keep the program's order; a time without offset is local",
      notes: [
        note("l", "pending", "2024-11-05T09:00:00", "local nine"),
        note("u", "scheduling", "2024-11-05T14:00:00Z", "utc fourteen"),
        note("o", "pending", "2024-11-05T15:00:00+01:00", "plus one fifteen"),
      ],
      next: ["Tue, Nov 5, 09:00 AM", "local nine"],
      toggle: "+2 more",
      open: [
        ["Tue 09:00 AM", "utc fourteen"],
        ["Tue 09:00 AM", "plus one fifteen"],
      ],
    },
    {
      name: "unreadable times after the readable ones, which stay in time order",
      notes: [
        note("5", "pending", "2024-11-05T13:00:00-05:00", "five"),
        note("x", "pending", "soon", "unreadable x"),
        note("3", "pending", "2024-11-05T11:00:00-05:00", "three"),
        note("1", "pending", "2024-11-05T09:00:00-05:00", "one"),
        note("4", "pending", "2024-11-05T12:00:00-05:00", "four"),
        note("y", "pending", "", "unreadable y"),
        note("2", "pending", "2024-11-05T10:00:00-05:00", "two"),
      ],
      next: ["Tue, Nov 5, 09:00 AM", "one"],
      toggle: "+6 more",
      open: [
        ["Tue 10:00 AM", "two"],
        ["Tue 11:00 AM", "three"],
        ["Tue 12:00 PM", "four"],
        ["Tue 01:00 PM", "five"],
        ["Invalid Date", "unreadable x"],
        ["Invalid Date", "unreadable y"],
      ],
    },
  ];
  for (const c of cases) {
    const { page, context } = await popover({ list_notes: ok(c.notes) });
    const v = await view(page);
    assert.deepEqual([v.next, v.toggle, v.pending], [c.next, c.toggle, null], c.name);
    assert.equal(v.pendingRows, c.open?.length ?? 0, c.name);
    if (c.open) {
      await page.click("#pending-toggle");
      assert.deepEqual((await view(page)).pending, c.open, c.name);
    }
    await context.close();
  }
});

test("the first note's card: 120 characters, icons, a link anywhere in the body, badges only on the card", async () => {
  const long = "x".repeat(125) + " https://late.example";
  const cases = [
    {
      status: "scheduled",
      content: "a".repeat(130),
      media: [],
      time: "Tue, Nov 5, 09:30 AM {on Substack}",
      preview: "a".repeat(120),
    },
    {
      status: "scheduling",
      content: long,
      media: ["a.png", "b.png"],
      time: "Tue, Nov 5, 09:30 AM [image] [link] {submitting…}",
      preview: "x".repeat(120),
    },
    {
      status: "pending",
      content: "see (http://x.y) now",
      media: [],
      time: "Tue, Nov 5, 09:30 AM [link]",
      preview: "see (http://x.y) now",
    },
    {
      status: "pending",
      content: "not a link: http://) or https:// alone",
      media: [],
      time: "Tue, Nov 5, 09:30 AM",
      preview: "not a link: http://) or https:// alone",
    },
  ];
  for (const c of cases) {
    const first = note("n", c.status, "2024-11-05T09:30:00-05:00", c.content, c.media);
    const second = { ...note("m", c.status, "2024-11-06T10:00:00-05:00", c.content, c.media) };
    const { page, context } = await popover({ list_notes: ok([first, second]) });
    await page.click("#pending-toggle");
    const v = await view(page);
    assert.deepEqual(v.next, [c.time, c.preview], c.status);
    const rowTime = c.time.replace("Tue, Nov 5, 09:30 AM", "Wed 10:00 AM").replace(/ \{.*\}$/, "");
    assert.deepEqual(v.pending, [[rowTime, c.content.slice(0, 80)]], c.status);
    await context.close();
  }
});

test("local time of the card and the list in two zones, with a 12-hour and a 24-hour locale", async () => {
  const notes = [
    note("b", "pending", "2024-11-05T20:45:00Z", "crosses midnight eastwards"),
    note("a", "pending", "2024-11-05T02:00:00Z", "crosses midnight westwards"),
    note("c", "pending", "2024-11-05T12:00:00", "local noon, no offset"),
  ];
  const cases = [
    { zone: "America/New_York", locale: "en-US", card: "Mon, Nov 4, 09:00 PM", rows: ["Tue 12:00 PM", "Tue 03:45 PM"] },
    { zone: "Asia/Kolkata", locale: "en-US", card: "Tue, Nov 5, 07:30 AM", rows: ["Tue 12:00 PM", "Wed 02:15 AM"] },
    { zone: "America/New_York", locale: "en-GB", card: "Mon 4 Nov, 21:00", rows: ["Tue 12:00", "Tue 15:45"] },
    { zone: "Asia/Kolkata", locale: "en-GB", card: "Tue 5 Nov, 07:30", rows: ["Tue 12:00", "Wed 02:15"] },
  ];
  for (const c of cases) {
    const { page, context } = await popover(
      { list_notes: ok(notes) },
      { context: { timezoneId: c.zone, locale: c.locale } },
    );
    await page.click("#pending-toggle");
    const v = await view(page);
    const label = `${c.zone} ${c.locale}`;
    assert.deepEqual(v.next, [c.card, "crosses midnight westwards"], label);
    assert.deepEqual(
      v.pending.map(([time]) => time),
      c.rows,
      label,
    );
    await context.close();
  }
});

test("after the machine's time zone changes, the next refresh shows every time in the new zone", async () => {
  const notes = [
    note("b", "pending", "2024-11-05T20:45:00Z", "crosses midnight eastwards"),
    note("a", "pending", "2024-11-05T02:00:00Z", "crosses midnight westwards"),
    note("c", "pending", "2024-11-05T12:00:00", "local noon, no offset"),
  ];
  // The context sets no zone: a page takes one zone override only, and this one moves while the page stays loaded.
  const { page, context } = await popover({ list_notes: ok(notes) }, { context: { timezoneId: undefined } });
  const cdp = await context.newCDPSession(page);
  await page.click("#pending-toggle");
  const times = async () => {
    const v = await view(page);
    return [v.next[0], ...v.pending.map(([time]) => time)];
  };
  const zones = [
    { zone: "America/New_York", times: ["Mon, Nov 4, 09:00 PM", "Tue 12:00 PM", "Tue 03:45 PM"] },
    { zone: "Asia/Kolkata", times: ["Tue, Nov 5, 07:30 AM", "Tue 12:00 PM", "Wed 02:15 AM"] },
  ];
  for (const z of zones) {
    await cdp.send("Emulation.setTimezoneOverride", { timezoneId: z.zone });
    await emit(page, "queue-updated");
    await settle(page);
    assert.deepEqual(await times(), z.times, z.zone);
  }
  assert.equal((await calls(page)).filter((c) => c === "listen:queue-updated:{}").length, 1);
  await context.close();
});

test("in a zone the engine has no data for, times are the program's local times, ordered by instant", async () => {
  const notes = [
    note("z", "pending", "2024-11-05T18:00:00Z", "in UTC"),
    note("o", "pending", "2024-11-06T08:15:00+05:30", "with an offset east"),
    note("w", "scheduled", "2024-11-05T09:30:00-05:00", "with an offset west"),
    note("p", "posted", "2024-11-05T06:00:00", "posted, shown nowhere"),
    note("l", "pending", "2024-11-05T12:00:00", "local noon, no offset"),
  ];
  // The program in EST5: the instant and its local offset for each active note's time, the offset-less one read
  // as local time there.
  const EST = -5 * 3600;
  const machine = ["2024-11-05T18:00:00Z", "2024-11-06T02:45:00Z", "2024-11-05T14:30:00Z", "2024-11-05T17:00:00Z"].map(
    (at) => ({ at: Date.parse(at), offset: EST }),
  );
  // New York keeps the same offset that week: the same text in a zone the engine knows.
  const inNewYork = ["Tue, Nov 5, 09:30 AM {on Substack}", "Tue 12:00 PM", "Tue 01:00 PM", "Tue 09:45 PM"];
  // The engine's own reading, in its local time of UTC.
  const asEngineReadsThem = ["Tue, Nov 5, 12:00 PM", "Tue 02:30 PM", "Tue 06:00 PM", "Wed 02:45 AM"];
  // A POSIX zone, which the engine's zone data cannot read; it then calls its zone "Etc/Unknown", as it does a
  // zone newer than its data, and its own local time is UTC.
  const browser = await launchBrowser({ env: { TZ: "EST5" } });
  try {
    const { page, context, logs } = await openStubbed(
      browser,
      `${pages.base}/index.html`,
      {
        ...BASE,
        list_notes: ok(notes),
        local_times: [ok(machine), ok(machine), fail("no answer"), ok(machine)],
        get_activity_log: ok(["09:05 — Scheduled", "09:00 — Started"]),
      },
      { width: 350, height: 320, context: { locale: "en-US" } },
    );
    await settle(page);
    const zone = () => page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
    assert.equal(await zone(), "Etc/Unknown");
    await page.click("#pending-toggle");
    const times = (v) => [v.next[0], ...v.pending.map(([time]) => time)];
    const v = await view(page);
    assert.equal(v.substack, "teal: Substack: authenticated");
    assert.deepEqual([v.banner, v.main], [false, true]);
    assert.equal(v.next[1], "with an offset west", "Up Next: the earliest instant");
    assert.deepEqual(
      v.pending.map(([, text]) => text),
      ["local noon, no offset", "in UTC", "with an offset east"],
    );
    assert.deepEqual(times(v), inNewYork);
    assert.deepEqual([v.latest, v.activityToggle], ["09:05 — Scheduled", "Show more"]);
    // One call per refresh, with the active notes' times as the program wrote them.
    const local = (c) => c.filter((line) => line.startsWith("invoke:local_times:"));
    assert.deepEqual(local(await calls(page)), [
      `invoke:local_times:${JSON.stringify({ times: notes.filter((n) => n.frontmatter.status !== "posted").map((n) => n.frontmatter.scheduledAt) })}`,
    ]);
    await shot(page, "popover-zone-unknown-to-the-engine");

    // The zone moves to one the engine knows, and back, while the page stays loaded; a zone the engine knows
    // needs no answer of the program.
    const cdp = await context.newCDPSession(page);
    await cdp.send("Emulation.setTimezoneOverride", { timezoneId: "America/New_York" });
    await emit(page, "queue-updated");
    await settle(page);
    assert.deepEqual(times(await view(page)), inNewYork, "in New York");
    assert.equal(local(await calls(page)).length, 1);
    await cdp.send("Emulation.setTimezoneOverride", { timezoneId: "Etc/Unknown" });
    assert.equal(await zone(), "Etc/Unknown");
    await emit(page, "auth-changed", true);
    await settle(page);
    assert.deepEqual(times(await view(page)), inNewYork, "in an unknown zone again");

    // Without the program's answer, the engine's own reading: the refresh still shows everything.
    await emit(page, "queue-updated");
    await settle(page);
    const without = await view(page);
    assert.deepEqual(times(without), asEngineReadsThem);
    assert.deepEqual([without.latest, without.substack], ["09:05 — Scheduled", "teal: Substack: authenticated"]);
    await emit(page, "queue-updated");
    await settle(page);
    assert.deepEqual(times(await view(page)), inNewYork, "the program answers again");
    assert.equal(local(await calls(page)).length, 4);
    assert.deepEqual(pageConsole(logs).filter((l) => l.startsWith("error")), []);
  } finally {
    await browser.close();
  }
});

test("successive refreshes show exactly the rows of the last answers, whatever changed between them", async () => {
  const at = (id, hour, text, media = []) => note(id, "pending", `2024-11-05T${hour}:00:00-05:00`, text, media);
  const card = at("0", "07", "card");
  const steps = [
    {
      notes: [card, at("a", "09", "A"), at("b", "10", "B"), at("c", "11", "C")],
      log: ["3", "2", "1"],
      rows: [["Tue 09:00 AM", "A"], ["Tue 10:00 AM", "B"], ["Tue 11:00 AM", "C"]],
    },
    {
      notes: [card, at("b", "10", "B"), at("a", "12", "A"), at("c", "11", "C")],
      log: ["4", "3", "2", "1"],
      rows: [["Tue 10:00 AM", "B"], ["Tue 11:00 AM", "C"], ["Tue 12:00 PM", "A"]],
    },
    {
      notes: [at("c", "11", "C"), card, at("x", "09", "X"), at("a", "12", "A"), at("b", "10", "B")],
      log: ["2", "2", "1"],
      rows: [["Tue 09:00 AM", "X"], ["Tue 10:00 AM", "B"], ["Tue 11:00 AM", "C"], ["Tue 12:00 PM", "A"]],
    },
    {
      notes: [card, at("c", "11", "C", ["p.png"])],
      log: ["1"],
      rows: [["Tue 11:00 AM [image]", "C"]],
    },
    {
      notes: [card, at("d", "10", "same"), at("c", "11", "C"), at("e", "10", "same")],
      log: [],
      rows: [["Tue 10:00 AM", "same"], ["Tue 10:00 AM", "same"], ["Tue 11:00 AM", "C"]],
    },
    {
      notes: [
        card,
        at("d", "10", "D, see https://example.com/d", ["d.png"]),
        at("c", "11", "C"),
        at("e", "10", "same"),
      ],
      log: ["6", "5"],
      rows: [
        ["Tue 10:00 AM [image] [link]", "D, see https://example.com/d"],
        ["Tue 10:00 AM", "same"],
        ["Tue 11:00 AM", "C"],
      ],
    },
    {
      notes: [card, at("e", "12", "same"), at("c", "11", "C later"), at("f", "09", "F")],
      log: ["7", "6", "5"],
      rows: [["Tue 09:00 AM", "F"], ["Tue 11:00 AM", "C later"], ["Tue 12:00 PM", "same"]],
    },
  ];
  const { page, context } = await popover({
    list_notes: steps.map((st) => ok(st.notes)),
    get_activity_log: steps.map((st) => ok(st.log)),
  });
  await page.click("#pending-toggle");
  await page.click("#activity-toggle");
  for (const [i, st] of steps.entries()) {
    if (i > 0) {
      await emit(page, "queue-updated");
      await settle(page);
    }
    const v = await view(page);
    assert.deepEqual(v.next, ["Tue, Nov 5, 07:00 AM", "card"], `step ${i}`);
    assert.deepEqual(v.pending, st.rows, `step ${i}`);
    assert.deepEqual(v.activity, st.log.length > 0 ? st.log : ["No recent activity"], `step ${i}`);
    assert.equal(await page.locator("#activity-list .list-row.empty").count(), st.log.length > 0 ? 0 : 1, `step ${i}`);
  }
  await context.close();
});

test("the lists resize the window to 320, 480 or 640; a refresh keeps the pending list open", async () => {
  const { page, context } = await popover({
    list_notes: ok(THREE),
    get_activity_log: ok(["newest", "older", "oldest"]),
  });
  assert.deepEqual([(await view(page)).toggle, (await view(page)).activityToggle], ["+2 more", "Show more"]);

  await page.click("#pending-toggle");
  assert.equal((await view(page)).toggle, "Show less");
  await emit(page, "queue-updated");
  await settle(page);
  assert.equal((await view(page)).toggle, "Show less");
  assert.equal((await view(page)).pending.length, 2);

  await page.click("#activity-toggle");
  let v = await view(page);
  assert.deepEqual([v.activityToggle, v.activity, v.clear], ["Show less", ["newest", "older", "oldest"], true]);
  await page.setViewportSize({ width: 350, height: 640 });
  await shot(page, "popover-lists-open", { omitBackground: true });

  await page.click("#activity-toggle");
  v = await view(page);
  assert.deepEqual([v.activityToggle, v.activity, v.clear], ["Show more", null, false]);
  await page.click("#pending-toggle");
  assert.equal((await view(page)).toggle, "+2 more");
  assert.deepEqual(await sizes(page), [
    { width: 350, height: 480 },
    { width: 350, height: 640 },
    { width: 350, height: 480 },
    { width: 350, height: 320 },
  ]);

  // Fewer than two active notes close the list without resizing; the next toggle applies the rule.
  await page.click("#pending-toggle");
  await page.evaluate(() => (window.__stub.script.list_notes = { ok: true, value: [] }));
  await emit(page, "queue-updated");
  await settle(page);
  v = await view(page);
  assert.deepEqual([v.next, v.toggle, v.pending, v.pendingRows], ["No notes scheduled", null, null, 0]);
  assert.deepEqual((await sizes(page)).length, 5);
  await context.close();
});

test("the activity row: several lines, one line, none", async () => {
  const cases = [
    { lines: ["c", "b", "a"], latest: "c", toggle: "Show more", list: ["c", "b", "a"] },
    { lines: ["only line"], latest: "only line", toggle: null, list: ["only line"] },
    { lines: [], latest: "No recent activity", toggle: null, list: ["No recent activity"] },
  ];
  for (const c of cases) {
    const { page, context } = await popover({ get_activity_log: ok(c.lines) });
    const v = await view(page);
    assert.deepEqual([v.latest, v.activityToggle], [c.latest, c.toggle]);
    const rows = await page.locator("#activity-list .list-row").allTextContents();
    assert.deepEqual(rows, c.list);
    if (c.lines.length === 0) {
      assert.deepEqual(await style(page, "#activity-list .list-row", ["font-style", "color"]), {
        "font-style": "italic",
        color: "rgb(153, 153, 153)",
      });
    }
    await context.close();
  }
});

test("Clear log closes the list, shrinks the window and refreshes; a failure leaves everything open", async () => {
  const { page, context } = await popover({
    get_activity_log: [ok(["two", "one"]), ok([])],
    clear_activity_log: [fail("Failed to write activity log: Read-only file system"), ok(null)],
  });
  await page.click("#activity-toggle");
  await page.click("#clear-log");
  await settle(page);
  let v = await view(page);
  assert.deepEqual([v.activity, v.clear, v.activityToggle], [["two", "one"], true, "Show less"]);
  assert.deepEqual(await sizes(page), [{ width: 350, height: 480 }]);

  await page.click("#clear-log");
  await settle(page);
  v = await view(page);
  assert.deepEqual([v.latest, v.activity, v.clear, v.activityToggle], ["No recent activity", null, false, null]);
  assert.deepEqual(await page.locator("#activity-list .list-row").allTextContents(), ["No recent activity"]);
  assert.deepEqual(await sizes(page), [
    { width: 350, height: 480 },
    { width: 350, height: 320 },
  ]);
  assert.deepEqual((await invoked(page)).slice(-5), [
    "clear_activity_log",
    "clear_activity_log",
    "list_notes",
    "check_auth",
    "get_activity_log",
  ]);
  await context.close();
});

test("a failed refresh writes its console text, turns the indicator orange and keeps the rest", async () => {
  const cases = [
    {
      name: "list_notes",
      script: { list_notes: [ok(THREE), fail("Failed to read queue: Permission denied")] },
      console: "error: Failed to refresh status: Failed to read queue: Permission denied",
      activity: "first log",
    },
    {
      name: "get_activity_log",
      script: { list_notes: [ok(THREE), ok([THREE[0]])], get_activity_log: [ok(["first log"]), fail("bad log")] },
      console: "error: Failed to refresh status: bad log",
      activity: "first log",
    },
  ];
  for (const c of cases) {
    const { page, logs, context } = await popover({ get_activity_log: ok(["first log"]), ...c.script });
    const before = await view(page);
    await emit(page, "queue-updated");
    await settle(page);
    const after = await view(page);
    assert.deepEqual(pageConsole(logs), [c.console], c.name);
    assert.equal(after.substack, "orange: Substack: not connected", c.name);
    assert.deepEqual([after.banner, after.main, after.latest], [false, true, c.activity], c.name);
    if (c.name === "list_notes") assert.deepEqual(after, { ...before, substack: after.substack }, c.name);
    // What the refresh had filled before the failure stays.
    else assert.deepEqual([after.next[1], after.toggle], ["Third: the garden in the morning light", null], c.name);
    await context.close();
  }
});

test("note texts, times and activity lines holding markup show as text and run nothing", async () => {
  const attack = `<img src=x onerror="window.__ran=1"> & </script><script>window.__ran=2</script> <b>bold</b>`;
  const { page, problems, context } = await popover({
    list_notes: ok([
      note("a", "pending", "2024-11-05T09:30:00-05:00", attack, [attack]),
      note("b", "pending", `<img src=x onerror="window.__ran=3">`, attack),
    ]),
    get_activity_log: ok([attack, `</script><img src=y onerror="window.__ran=4">`]),
  });
  await page.click("#pending-toggle");
  await page.click("#activity-toggle");
  const v = await view(page);
  assert.equal(v.next[1], attack.slice(0, 120));
  assert.equal(v.pending[0][1], attack.slice(0, 80));
  // A time text is the engine's formatting of whatever date it reads in the field, never the field itself.
  for (const time of [v.next[0], v.pending[0][0]]) assert.doesNotMatch(time, /[<>]/);
  assert.equal(v.latest, attack);
  assert.deepEqual(v.activity, [attack, `</script><img src=y onerror="window.__ran=4">`]);
  assert.equal(await page.locator(".popover img:not(.mark), .popover b, .popover script").count(), 0);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.deepEqual(problems, []);
  await context.close();
});

test("the settings menu: entries by integration status, opening and closing, Start at Login in place", async () => {
  const tail = ["Check Now", "Recover from Substack", "Log in to Substack", "—"];
  const end = ["—", "Quit Quenlark", "—", "v0.7.0"];
  const cases = [
    { name: "detected, not registered", status: ok(DETECTED), mcp: "orange: Claude MCP: not configured", connect: true },
    { name: "registered", status: ok(CONFIGURED), mcp: "teal: Claude MCP: connected", connect: false },
    { name: "not detected", status: ok(NOT_DETECTED), mcp: null, connect: false },
    { name: "query failed", status: fail("boom"), mcp: null, connect: false },
  ];
  for (const c of cases) {
    const { page, context } = await popover({ get_integration_status: c.status, "autostart.is_enabled": ok(true) });
    assert.equal((await view(page)).mcp, c.mcp, c.name);
    await page.click("#settings");
    const head = c.connect ? ["Connect Claude Desktop", "—"] : [];
    assert.deepEqual(await menuView(page), [...head, ...tail, "Start at Login ✓", ...end], c.name);
    await context.close();
  }

  const { page, context } = await popover({
    "autostart.is_enabled": [ok(false), ok(false), ok(true), ok(true), ok(false)],
  });
  await page.click("#settings");
  await page.click("#menu-autostart");
  await settle(page);
  assert.ok((await menuView(page)).includes("Start at Login ✓"));
  await page.click("#menu-autostart");
  await settle(page);
  assert.ok((await menuView(page)).includes("Start at Login"));
  assert.deepEqual(
    (await calls(page)).filter((call) => call.includes("autostart")),
    [
      "shell:autostart.is_enabled:{}",
      "shell:autostart.is_enabled:{}",
      "shell:autostart.enable:{}",
      "shell:autostart.is_enabled:{}",
      "shell:autostart.is_enabled:{}",
      "shell:autostart.disable:{}",
      "shell:autostart.is_enabled:{}",
    ],
  );
  // A click inside the menu leaves it open; one outside closes it; the gear toggles it.
  await page.click("#version");
  assert.notEqual(await menuView(page), null);
  await page.click(".header h1");
  assert.equal(await menuView(page), null);
  await page.click("#settings");
  assert.notEqual(await menuView(page), null);
  await page.click("#settings");
  assert.equal(await menuView(page), null);
  await context.close();
});

test("the menu's actions, their refreshes and their console texts", async () => {
  const cases = [
    {
      entry: "#menu-check",
      script: { trigger_check_queue: ok(null) },
      calls: ["trigger_check_queue", "list_notes", "check_auth", "get_activity_log"],
      console: [],
    },
    { entry: "#menu-check", script: { trigger_check_queue: fail("offline") }, calls: ["trigger_check_queue"], console: [] },
    {
      entry: "#menu-recover",
      script: { recover_from_substack: ok("Recovered 2 drafts from Substack (3 already local)") },
      calls: ["recover_from_substack", "list_notes", "check_auth", "get_activity_log"],
      console: ["log: Recovered 2 drafts from Substack (3 already local)"],
    },
    {
      entry: "#menu-recover",
      script: { recover_from_substack: fail("Failed to fetch drafts: 401") },
      calls: ["recover_from_substack"],
      console: ["error: Recovery failed: Failed to fetch drafts: 401"],
    },
    {
      entry: "#menu-login",
      script: { show_login_window: fail("Failed to create login window: x") },
      calls: ["show_login_window"],
      console: ["error: Login failed: Failed to create login window: x"],
    },
    {
      entry: "#menu-autostart",
      script: { "autostart.enable": fail("Cannot write autostart entry") },
      calls: [],
      console: ["error: Autostart toggle failed: Cannot write autostart entry"],
      menuStays: true,
    },
    { entry: "#menu-quit", script: {}, calls: ["quit_app"], console: [], menuStays: true },
    {
      entry: "#see-stats",
      script: { open_stats_window: fail("Failed to create stats window: no display") },
      calls: ["open_stats_window"],
      console: ["error: Failed to open stats: Failed to create stats window: no display"],
    },
  ];
  for (const c of cases) {
    const { page, logs, context } = await popover(c.script);
    const before = (await invoked(page)).length;
    if (c.entry.startsWith("#menu")) await page.click("#settings");
    await page.click(c.entry);
    await settle(page);
    const label = `${c.entry} ${JSON.stringify(c.script)}`;
    assert.deepEqual((await invoked(page)).slice(before), c.calls, label);
    assert.deepEqual(pageConsole(logs), c.console, label);
    if (c.entry.startsWith("#menu")) assert.equal((await menuView(page)) !== null, c.menuStays === true, label);
    await context.close();
  }
});

test("Connect Claude Desktop: busy while installing, then the status again; a failure restores the entry", async () => {
  const { page, context } = await popover({
    get_integration_status: [ok(DETECTED), ok(CONFIGURED)],
    run_mcp_setup: [{ hold: true }],
  });
  await page.click("#settings");
  await page.click("#menu-connect");
  assert.equal(await menuView(page), null);
  const entry = () => page.locator("#menu-connect").evaluate((e) => [e.textContent, e.disabled, e.hidden]);
  assert.deepEqual(await entry(), ["Installing…", true, false]);
  await release(page, "run_mcp_setup", ok(null));
  await settle(page);
  assert.deepEqual(await entry(), ["Connect Claude Desktop", false, true]);
  assert.equal((await view(page)).mcp, "teal: Claude MCP: connected");
  assert.deepEqual(
    (await invoked(page)).filter((n) => n === "get_integration_status" || n === "run_mcp_setup"),
    ["get_integration_status", "run_mcp_setup", "get_integration_status"],
  );
  await context.close();

  const failing = await popover({
    get_integration_status: ok(DETECTED),
    run_mcp_setup: fail("Claude Desktop config is not valid JSON"),
  });
  await failing.page.click("#settings");
  await failing.page.click("#menu-connect");
  await settle(failing.page);
  assert.deepEqual(pageConsole(failing.logs), ["error: MCP setup failed: Claude Desktop config is not valid JSON"]);
  assert.deepEqual(
    await failing.page.locator("#menu-connect").evaluate((e) => [e.textContent, e.disabled, e.hidden]),
    ["Connect Claude Desktop", false, false],
  );
  assert.deepEqual(
    (await invoked(failing.page)).filter((n) => n === "get_integration_status"),
    ["get_integration_status"],
  );
  await failing.context.close();
});

test("the refresh button: busy until 600 ms after its refresh, a failed check still refreshes", async () => {
  const { page, context } = await popover(
    { trigger_check_queue: fail("offline"), list_notes: [ok([]), { hold: true }] },
    // Fake time stands still between the steps below.
    { prepare: (ctx) => stoppedClock(ctx, new Date("2024-11-05T12:00:00Z")) },
  );
  const busy = () => page.locator("#refresh").evaluate((e) => e.classList.contains("busy"));
  await page.click("#refresh");
  assert.equal(await busy(), true);
  await waitForHeld(page, "list_notes");
  await page.clock.runFor(5000);
  assert.equal(await busy(), true, "the flag stays on while the refresh runs");
  await release(page, "list_notes", ok([]));
  await settle(page);
  await page.clock.runFor(599);
  assert.equal(await busy(), true);
  await page.clock.runFor(1);
  assert.equal(await busy(), false);
  assert.deepEqual((await invoked(page)).slice(-4), ["trigger_check_queue", "list_notes", "check_auth", "get_activity_log"]);
  assert.equal(await page.locator("#refresh").getAttribute("title"), "Refresh");
  assert.equal(await page.locator("#settings").getAttribute("title"), "Settings");
  await context.close();
});

test("each of the two events starts a refresh", async () => {
  const { page, context } = await popover();
  for (const [event, payload] of [["queue-updated", null], ["auth-changed", false]]) {
    const before = (await invoked(page)).length;
    await emit(page, event, payload);
    await settle(page);
    assert.deepEqual((await invoked(page)).slice(before), ["list_notes", "check_auth", "get_activity_log"], event);
  }
  await context.close();
});

test("the look: card, header, indicators with tooltips, menu placement; hidden parts leave no gap", async () => {
  const { page, context } = await popover({
    list_notes: ok(THREE),
    get_activity_log: ok(["[2024-11-04 18:02] Scheduled \"First: shipping small beats shipping\"", "older"]),
    get_integration_status: ok(DETECTED),
    "autostart.is_enabled": ok(true),
  });
  assert.deepEqual(await style(page, "body", ["background-color", "user-select"]), {
    "background-color": "rgba(0, 0, 0, 0)",
    "user-select": "none",
  });
  assert.deepEqual(await style(page, ".popover", ["background-color", "border-radius", "padding"]), {
    "background-color": "rgb(245, 242, 238)",
    "border-radius": "14px",
    padding: "16px",
  });
  assert.deepEqual(await style(page, ".brand h1", ["font-size", "font-weight"]), { "font-size": "17px", "font-weight": "700" });
  assert.deepEqual(await style(page, "#substack-indicator", ["width", "background-color", "box-shadow"]), {
    width: "8px",
    "background-color": "rgb(74, 155, 155)",
    "box-shadow": "rgba(74, 155, 155, 0.2) 0px 0px 0px 2px",
  });
  assert.deepEqual(await style(page, "#mcp-indicator", ["background-color"]), { "background-color": "rgb(230, 126, 81)" });
  const mark = await page.locator(".brand .mark").boundingBox();
  assert.deepEqual([mark.width, mark.height], [22, 22]);
  assert.deepEqual(await style(page, "#activity-list", ["user-select"]), { "user-select": "text" });

  // The tooltip: 7 px below its dot, right-aligned with it.
  await page.hover("#mcp-indicator");
  await transitionsDone(page, "#mcp-tooltip");
  const dot = await page.locator("#mcp-indicator").boundingBox();
  const tip = await page.locator("#mcp-tooltip").boundingBox();
  assert.equal(Math.round(tip.y - (dot.y + dot.height)), 7);
  assert.equal(Math.round(tip.x + tip.width), Math.round(dot.x + dot.width));
  assert.equal(await style(page, "#mcp-tooltip", ["opacity"]).then((s) => s.opacity), "1");
  await shot(page, "popover-tooltip", { omitBackground: true });
  await page.mouse.move(10, 300);
  await transitionsDone(page, "#mcp-tooltip");
  await shot(page, "popover-logged-in", { omitBackground: true });

  // Hidden sections take no room: without the banner the section label sits 16 px under the header.
  const header = await page.locator(".header").boundingBox();
  const label = await page.locator(".up-next .section-label").boundingBox();
  assert.equal(Math.round(label.y - (header.y + header.height)), 16);

  await page.click("#settings");
  const menu = await page.locator("#menu").boundingBox();
  assert.equal(Math.round(320 - (menu.y + menu.height)), 40);
  assert.ok(menu.width >= 180);
  assert.equal(Math.round(menu.x + menu.width), 350 - 16);
  await shot(page, "popover-menu", { omitBackground: true });
  await context.close();
});
