// The popover and the statistics window inside the real program, driven over the web engine's debugging
// protocol on a desktop of its own (Xvfb with openbox), against the Substack stand-in and beside the real tool
// server. One program runs through a user's day: log in, see the queue, "Check Now", a note added by the
// assistant, then the statistics over three pages of notes and the report on the X clipboard. The tests run
// in order and build on each other.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFile, rm } from "node:fs/promises";
import path from "node:path";

import { until } from "../lib/cdp.js";
import { DesktopProgram } from "../lib/program.js";
import {
  ORIGIN,
  homeInUse,
  openPage,
  pageScreenshot,
  quitThroughPage,
  withProgramOutput,
} from "../lib/program_pages.js";
import { Standin, ToolServer } from "../lib/outside.js";
import { Desktop, skipWithout } from "../lib/x11.js";

const binary = process.env.QUENLARK_DESKTOP;
const skip = await skipWithout(["Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "xclip"]);

const EMAIL = "writer@example.com";
const PASSWORD = "correct horse";
const DAY = 24 * 3600 * 1000;
const inDays = (days) => new Date(Date.now() + days * DAY).toISOString().slice(0, 19);

// Published notes on the profile feed: [days ago, likes, comments, restacks, body].
const PUBLISHED = [
  [1, 12, 3, 2, "Shipping small things daily beats one big launch every quarter."],
  [3, 5, 1, 0, "What I learned from answering every reader reply for a month."],
  [5, 8, 2, 1, "Drafts are cheap. Publishing is the habit."],
  [10, 3, 0, 0, "A note about notes."],
  [20, 7, 4, 1, "Three questions I ask before I hit publish, and why the third one matters most of all to me."],
  [25, 1, 0, 0, "Short one today."],
  [40, 20, 6, 3, "The best feedback I ever got came from a reader who disagreed with every word."],
  [60, 0, 0, 0, "Testing, testing."],
  [90, 4, 1, 0, "Morning pages, but public."],
  [200, 2, 0, 1, "My first note here <b>with markup</b> & an ampersand."],
];

let home;
let desktop;
let standin;
let program;
let popover;
let stats;
const guarded = (body) => withProgramOutput(() => program, body);

before(async () => {
  if (skip) return;
  assert.ok(binary, "QUENLARK_DESKTOP names the desktop program");
  home = await homeInUse("quenlark-pages-");

  standin = await Standin.start({ email: EMAIL, password: PASSWORD });
  // Four items a page: the ten notes and one post come in three pages.
  await standin.control("POST", "config", { profile_page_size: 4 });
  const items = PUBLISHED.map(([ago, likes, comments, restacks, body], i) => ({
    id: 9001 + i,
    body,
    // Three hours apart from note to note, so the hour tables have more than one row.
    date: new Date(Date.now() - ago * DAY - i * 3 * 3600 * 1000).toISOString(),
    reaction_count: likes,
    children_count: comments,
    restacks,
  }));
  items.splice(4, 0, { type: "comment", comment: { type: "post", id: 9100, body: "a post, not a note" } });
  await standin.control("POST", "profile", { items });

  // The queue as the assistant left it: two notes, the later one first.
  const tools = await ToolServer.start(path.join(path.dirname(binary), "quenlark-mcp"), home);
  await tools.call("add_note", { content: "The second note, with a link https://example.com/x", at: inDays(3) });
  await tools.call("add_note", { content: "The first note in the queue", at: inDays(2) });
  await tools.close();

  desktop = await Desktop.start({ home });
  Object.assign(process.env, {
    DISPLAY: desktop.display,
    DBUS_SESSION_BUS_ADDRESS: desktop.env.DBUS_SESSION_BUS_ADDRESS,
    QUENLARK_SUBSTACK_ORIGIN: standin.origin,
    // Weekdays and hours of the statistics in one zone, whatever the machine's.
    TZ: "UTC",
  });
  program = new DesktopProgram(binary, home);
  await program.start();
  await program.waitForLine("[shell] window main loaded ok");
  popover = await openPage(await program.waitForTarget(`${ORIGIN}/index.html`));
  await showPopover();
});

// The popover on screen, through the shell operation its window grants its page (the tray's click is the
// other test's matter). Another window taking the focus hides it again.
async function showPopover() {
  await popover.s.evaluate(async () => (await window.quenlarkBridge).shell(-1, "window.show", "{}"));
  await until("the popover on screen", async () => {
    const w = await popoverWindow();
    return w !== undefined && (await desktop.viewable(w.id));
  });
}

after(async () => {
  popover?.s.close();
  stats?.s.close();
  if (program?.running && (await quitThroughPage(program))) await program.waitForExit(10000);
  await program?.stop();
  await desktop?.stop();
  await standin?.stop();
  if (home) await rm(home, { recursive: true, force: true });
});

const popoverState = () =>
  popover.s.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const shown = (id) => el(id) !== null && el(id).getClientRects().length > 0;
    return {
      banner: shown("login-banner"),
      main: shown("main-content"),
      indicator: el("substack-tooltip").textContent,
      noNotes: shown("no-notes"),
      next: el("next-preview").textContent,
      nextTime: el("next-time").textContent,
      toggle: shown("pending-toggle-row") ? el("pending-toggle").textContent : null,
      pending: [...el("pending-list").querySelectorAll(".pending-text")].map((e) => e.textContent),
      activity: el("activity-latest").textContent,
      activityLines: el("activity-list").childElementCount,
      version: el("version").textContent,
    };
  });

const commandLines = (from) => program.output.split("\n").filter((l) => l.startsWith(`[shell] command `) && l.includes(` from ${from}:`));

// The popover's window as the X server has it.
const popoverWindow = async () => (await desktop.windowsNamed("Quenlark")).find((w) => w.width === 350);

// The popover at `height` on the X server and in its page as well: the page is laid out at the window's new
// size only some time after the window manager has given it, and the next click is placed by that layout.
const popoverAt = (height) =>
  until(`the popover at ${height}`, async () =>
    (await popoverWindow())?.height === height && (await popover.s.evaluate(() => innerHeight)) === height,
  );

test("logged out, then logged in through the login window: the popover shows the queue", { skip, timeout: 60000 },
  guarded(async () => {
    const out = await until("the logged-out popover", async () => {
      const st = await popoverState();
      return st.banner && !st.main ? st : undefined;
    });
    assert.equal(out.indicator, "Substack: not connected");
    assert.match(out.version, /^v\d/);
    await pageScreenshot(popover.s, "popover-logged-out");

    await popover.s.click("#banner-login");
    const target = await until("the login window", async () =>
      (await program.targets()).find((t) => t.url.startsWith(`${standin.origin}/sign-in`)),
    );
    const login = await openPage(target);
    try {
      await until("the sign-in form", () => login.s.evaluate(() => document.getElementById("sign-in-form") !== null));
      await login.s
        .evaluate(
          ({ email, password }) => {
            document.getElementById("email").value = email;
            document.getElementById("password").value = password;
            document.getElementById("sign-in-form").submit();
            return true;
          },
          { email: EMAIL, password: PASSWORD },
        )
        .catch(() => {}); // the page may go before it answers
    } finally {
      login.s.close();
    }

    const shown = await until("the queue in the logged-in popover", async () => {
      const st = await popoverState();
      return st.main && !st.banner && st.next !== "" ? st : undefined;
    }, { timeout: 30000 });
    assert.equal(shown.indicator, "Substack: authenticated");
    assert.equal(shown.next, "The first note in the queue");
    assert.equal(shown.toggle, "+1 more");
    assert.deepEqual(shown.pending, ["The second note, with a link https://example.com/x"]);
    await program.waitForLine("[auth] Found substack.sid — storing cookie");
    assert.deepEqual(popover.pageErrors, []);
  }),
);

test('"Check Now" runs a queue check: the notes become drafts on Substack and the popover says so', { skip, timeout: 60000 },
  guarded(async () => {
    await showPopover();
    await popover.s.click("#settings");
    await popover.s.click("#menu-check");
    await program.waitForLine("[shell] command trigger_check_queue from main: ok", 40000);
    const { drafts } = await standin.control("GET", "state");
    assert.deepEqual(drafts.map((d) => d.body).sort(), [
      "The first note in the queue",
      "The second note, with a link https://example.com/x",
    ]);
    // The page refreshes after the check it asked for.
    const st = await until("the popover after the check", async () => {
      const now = await popoverState();
      return now.nextTime.includes("on Substack") ? now : undefined;
    });
    assert.equal(st.toggle, "+1 more");
    assert.ok(st.activityLines >= 2, `the check's activity lines: ${st.activity}`);
    await pageScreenshot(popover.s, "popover-queue");

    // Both lists open: the page grows its window to 480, then 640.
    await popover.s.click("#pending-toggle");
    await popoverAt(480);
    await popover.s.click("#activity-toggle");
    await popoverAt(640);
    await pageScreenshot(popover.s, "popover-queue-lists-open");
    await popover.s.click("#settings");
    await pageScreenshot(popover.s, "popover-menu");
    await popover.s.click("#settings");
    assert.deepEqual(popover.pageErrors, []);
  }),
);

test('a note the tool server adds shows once "queue-updated" arrives', { skip, timeout: 60000 }, guarded(async () => {
  await showPopover();
  const tools = await ToolServer.start(path.join(path.dirname(binary), "quenlark-mcp"), home);
  const added = await tools.call("add_note", { content: "Added by the assistant just now", at: inDays(4) });
  await tools.close();
  assert.ok(added.id);
  const before = await popoverState();
  assert.ok(!before.pending.includes("Added by the assistant just now"), "the page polls nothing");

  // A check that the page does not wait for itself (an id the page never sent): only the program's event
  // can bring the page up to date.
  const events = program.output.split("[shell] event queue-updated null").length;
  await popover.s.evaluate(async () => (await window.quenlarkBridge).invoke(-1, "trigger_check_queue", "{}"));
  const st = await until("the new note in the popover", async () => {
    const now = await popoverState();
    return now.pending.includes("Added by the assistant just now") ? now : undefined;
  }, { timeout: 40000 });
  // The program's line for the event comes through its output, which can arrive after the page has acted on
  // the event itself.
  await until("the program's line for the event", () =>
    program.output.split("[shell] event queue-updated null").length > events,
  );
  assert.equal(st.next, "The first note in the queue");
  assert.equal(st.toggle, "Show less", "the pending list stays open across the refresh");
  assert.equal(st.pending.length, 2);
  await pageScreenshot(popover.s, "popover-after-tool-server");
}));

const statsState = () =>
  stats.s.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const shown = (id) => el(id) !== null && el(id).getClientRects().length > 0;
    const texts = (selector) => [...document.querySelectorAll(selector)].map((e) => e.textContent);
    return {
      state: ["loading", "empty", "error", "data"].filter(shown),
      status: el("status").textContent,
      error: el("error-text").textContent,
      sums: ["notes", "likes", "comments", "restacks", "avg"].map((k) => el(`sum-${k}`).textContent),
      top: texts("#top-notes .top-body"),
      days: texts("#best-days .ranked-label").length,
      copied: shown("copied"),
      tooltip: shown("tooltip") ? el("tooltip").textContent : null,
    };
  });

// A real click through the X server, as the user's: the window manager activates the window, which a
// synthetic event of the debugging protocol does not, and the page's clipboard write needs a focused page.
async function userClick(session, selector) {
  const window = await until("the statistics window on screen", async () =>
    (await desktop.windowsNamed((n) => n.startsWith("Quenlark"))).find((w) => w.width === 960),
  );
  const r = await session.evaluate((sel) => {
    const box = document.querySelector(sel).getBoundingClientRect();
    return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
  }, selector);
  await desktop.click(Math.round(window.x + r.x), Math.round(window.y + r.y));
}

const BODY = (i) => PUBLISHED[i][4];
// A top note shows the first 80 characters of its body.
const TOP = (i) => BODY(i).slice(0, 80);

test('"See Stats" opens the statistics window, which loads three pages of notes from Substack', { skip, timeout: 90000 },
  guarded(async () => {
    await showPopover();
    // The stand-in holds the first page of notes until the page has been seen fetching: the status lasts only
    // as long as the fetch, which a look now and then could miss on a busy machine.
    await standin.control("POST", "faults", { pattern: "^/api/v1/reader/feed/profile/", method: "GET", delay_ms: 60000 });
    await popover.s.click("#see-stats");
    stats = await openPage(await program.waitForTarget(`${ORIGIN}/stats.html`));
    // No cache yet: the user id comes from the drafts, then the notes are fetched (seconds, in a hidden window).
    let loading;
    try {
      await until("the first page of notes asked for", async () =>
        (await standin.requests("method=GET&path=reader/feed/profile")).length > 0, { timeout: 30000 });
      loading = await statsState();
      await pageScreenshot(stats.s, "stats-loading");
    } finally {
      await standin.control("DELETE", "faults");
    }
    assert.deepEqual(loading.state, ["loading"]);
    const shown = await until("the figures", async () => {
      const st = await statsState();
      if (st.state.includes("error")) throw new Error(st.error);
      return st.state.join() === "data" ? st : undefined;
    }, { timeout: 60000 });
    // The last 30 days: the six newest notes.
    assert.deepEqual(shown.sums, ["6", "36", "10", "4", "6.0"]);
    assert.deepEqual(shown.top, [0, 2, 4, 1, 3, 5].map(TOP));

    const pages = await standin.requests("method=GET&path=reader/feed/profile");
    assert.equal(pages.length, 3, "one request per page of the profile feed");
    assert.deepEqual(pages.map((r) => /(^|&)cursor=/.test(r.query)), [false, true, true]);
    const cache = JSON.parse(await readFile(path.join(home, ".veltmarsh", "stats.json"), "utf8"));
    assert.equal(cache.notes.length, 10, "the post among the feed items is no note");
    const userId = Number(pages[0].path.match(/profile\/(-?\d+)/)[1]);
    assert.equal(cache.userId, userId);
    assert.equal(loading.status, `Fetching notes for user ${userId}...`);
    await pageScreenshot(stats.s, "stats-30-days");
    assert.deepEqual(stats.pageErrors, []);
  }),
);

test("the period switch calls nothing; the report goes onto the X clipboard", { skip, timeout: 60000 },
  guarded(async () => {
    // The load's last command has answered, and its line, after those of the others, has come through the
    // program's output: the count below starts from all of them.
    await program.waitForLine("[shell] command save_stats_cache from stats: ok");
    const calls = commandLines("stats").length;
    await stats.s.click('[data-days="7"]');
    assert.deepEqual((await statsState()).sums, ["3", "25", "6", "3", "8.3"]);
    await stats.s.click('[data-days="0"]');
    const all = await statsState();
    assert.deepEqual(all.sums, ["10", "62", "17", "8", "6.2"]);
    assert.deepEqual(all.top, [6, 0, 2, 4, 1, 8, 3, 9, 5, 7].map(TOP));
    assert.equal(commandLines("stats").length, calls, "a period switch calls no command");

    // The whole body in the tooltip over a top note.
    const point = await stats.s.evaluate(() => {
      const box = document.querySelector("#top-notes .top-row").getBoundingClientRect();
      return { x: box.left + 40, y: box.top + box.height / 2 };
    });
    await stats.s.send("Input.dispatchMouseEvent", { type: "mouseMoved", ...point });
    assert.equal((await statsState()).tooltip, BODY(6));
    await pageScreenshot(stats.s, "stats-all-time-tooltip");
    await stats.s.send("Input.dispatchMouseEvent", { type: "mouseMoved", x: 5, y: 5 });

    // The popover, always on top, would take a click meant for the window below it.
    await popover.s.evaluate(async () => (await window.quenlarkBridge).shell(-1, "window.hide", "{}"));
    await userClick(stats.s, "#copy");
    await until('"Copied!"', async () => (await statsState()).copied);
    const report = await desktop.clipboard();
    const lines = report.split("\n");
    assert.equal(lines[0], "## My Substack Notes Stats (all time)");
    assert.equal(lines[2], "10 notes | 62 likes | 17 comments | 8 restacks | 6.2 avg likes/note");
    const ranked = [6, 0, 2, 4, 1, 8, 3, 9, 5, 7].map((i) => PUBLISHED[i]);
    assert.deepEqual(
      lines.slice(4, 15),
      ["### Top 10 Notes",
        ...ranked.map(([, l, c, r, b], i) => `${i + 1}. (${l} \u2764, ${c} \u{1F4AC}, ${r} \u{1F501}) ${b.slice(0, 100)}...`)],
    );
    assert.deepEqual(
      lines.slice(16, 27),
      ["### Bottom 10 Notes", ...ranked.reverse().map(([, l, , , b], i) => `${i + 1}. (${l} \u2764) ${b.slice(0, 100)}...`)],
    );
    assert.ok(!report.includes("\uFE0F"), "the heart carries no variation selector");
    assert.ok(report.includes("\n### Best Days\n") && report.includes("\n### Best Times (local)\n"));
    assert.ok(report.endsWith("Be specific and reference individual notes.\n"));
    assert.equal(commandLines("stats").length, calls, "the report is built from the rows in memory");
    // Writing is allowed to the program's pages; reading the user's clipboard is not, even on a gesture.
    const { result: read } = await stats.s.send("Runtime.evaluate", {
      expression: "navigator.clipboard.readText().then(() => 'read', (e) => e.name)",
      awaitPromise: true,
      userGesture: true,
      returnByValue: true,
    });
    assert.equal(read.value, "NotAllowedError");
    await pageScreenshot(stats.s, "stats-copied");
    await until('"Copied!" gone after 2 s', async () => !(await statsState()).copied, { timeout: 5000 });
    assert.deepEqual(stats.pageErrors, []);
  }),
);
