// The statistics window in headless Chromium, its shell module replaced by the recording double. Unless a test
// says otherwise the page runs in New York's time zone with the en-US locale; where the date matters, on a fake
// clock.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  useStubbedPages,
  openStubbed,
  calls,
  release,
  waitForHeld,
  settle,
  shot,
  style,
  stoppedClock,
} from "../lib/stubbed.js";
import { launchBrowser } from "../lib/harness.js";

const pages = useStubbedPages();

const ok = (value) => ({ ok: true, value });
const fail = (error) => ({ ok: false, error });
const HOLD = { hold: true };

let nextId = 1;
const row = (date, likes, { body = `note ${nextId}`, comments = 0, restacks = 0 } = {}) => ({
  id: nextId++,
  body,
  date,
  likes,
  restacks,
  comments,
});
const cache = (notes, userId = 77) => ({ fetchedAt: "2024-11-15T16:00:00.000Z", userId, notes });

// Friday 15 November 2024, 12:00 in New York, 22:30 in Kolkata.
const NOW = new Date("2024-11-15T17:00:00Z");

// The four rows of the report: 5, 3, 3 and 1 likes, the two rows of 3 in memory order A before D.
const BODY_A = "Forty characters, counted once and twice";
const BODY_B =
  "Shipping small beats shipping perfect: three things I learned from a year of writing a short note every single morning.";
const BODY_C = "Short one.";
const BODY_D =
  "Why I stopped scheduling threads and started writing one clear idea at a time, with a picture when it helps the reader.";
const FOUR = [
  row("2024-11-12T23:30:00Z", 3, { body: BODY_A, comments: 1 }),
  row("2024-11-11T14:00:00Z", 5, { body: BODY_B, comments: 2, restacks: 1 }),
  row("2024-11-14T03:00:00Z", 1, { body: BODY_C }),
  row("2024-11-13T14:00:00Z", 3, { body: BODY_D, comments: 1, restacks: 2 }),
];

// `zone` null: the browser's own zone (see launchBrowser's `env`).
async function statsPage(
  script = {},
  { zone = "America/New_York", width = 960, height = 820, clock, permissions, browser = pages.browser } = {},
) {
  const opened = await openStubbed(browser, `${pages.base}/stats.html`, script, {
    width,
    height,
    context: { ...(zone === null ? {} : { timezoneId: zone }), locale: "en-US", permissions },
    prepare: async (context) => {
      // Every status text the page shows, in order, from the parser's first on.
      await context.addInitScript(() => {
        window.__statuses = [];
        new MutationObserver((records) => {
          for (const r of records) {
            if (r.target.id !== "status") continue;
            for (const n of r.addedNodes) if (window.__statuses.at(-1) !== n.data) window.__statuses.push(n.data);
          }
        }).observe(document, { subtree: true, childList: true });
      });
      // "now" is exactly `clock` from the page's first script on.
      if (clock) await stoppedClock(context, clock);
    },
  });
  await settle(opened.page);
  return opened;
}

const statuses = (page) => page.evaluate(() => window.__statuses);
const invoked = async (page) => (await calls(page)).filter((c) => c.startsWith("invoke:")).map((c) => c.slice(7));

// The four states as shown, and what the data state holds.
const view = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    // A ranked value reads "text (band)".
    const part = (s) => (s.classList.length > 1 ? `${s.textContent} (${s.classList[1]})` : s.textContent);
    const rows = (id) => [...$(id).children].map((r) => [...r.children].map(part));
    const shown = ["loading", "empty", "error", "data"].filter((id) => $(id).checkVisibility());
    const out = { shown };
    if (shown.includes("error")) out.error = $("error-text").textContent;
    if (shown.includes("data")) {
      out.summary = ["notes", "likes", "comments", "restacks", "avg"].map((k) => $(`sum-${k}`).textContent).join(" | ");
      out.top = rows("top-notes").map(([body, likes]) => `${likes} ${body}`);
      out.days = rows("best-days").map((r) => r.join(" "));
      out.times = rows("best-times").map((r) => r.join(" "));
    }
    return out;
  });

const REPORT_END = `
---

Full note content (posted): ~/.veltmarsh/archive/ (one .md file per note, organised by month)
Scheduled notes (upcoming): ~/.veltmarsh/queue/ (pending .md files with frontmatter)

Suggested prompt: Review my Substack Notes performance above. Read the top and bottom performing notes from the archive to understand what content works and what doesn't. Also check the scheduled queue to see what's coming up. What patterns do you see? Which topics and formats perform best? What should I do more of, less of, and what times should I be posting? Be specific and reference individual notes.
`;

const REPORT_HEAD = `## My Substack Notes Stats (last 30 days)

4 notes | 12 likes | 4 comments | 3 restacks | 3.0 avg likes/note

### Top 10 Notes
1. (5 \u2764, 2 \u{1F4AC}, 1 \u{1F501}) ${BODY_B.slice(0, 100)}...
2. (3 \u2764, 1 \u{1F4AC}, 0 \u{1F501}) Forty characters, counted once and twice...
3. (3 \u2764, 1 \u{1F4AC}, 2 \u{1F501}) ${BODY_D.slice(0, 100)}...
4. (1 \u2764, 0 \u{1F4AC}, 0 \u{1F501}) Short one....

### Bottom 10 Notes
1. (1 \u2764) Short one....
2. (3 \u2764) ${BODY_D.slice(0, 100)}...
3. (3 \u2764) Forty characters, counted once and twice...
4. (5 \u2764) ${BODY_B.slice(0, 100)}...
`;

const REPORTS = {
  "America/New_York": `${REPORT_HEAD}
### Best Days
Mon: 1 notes, 5.0 avg likes
Tue: 1 notes, 3.0 avg likes
Wed: 2 notes, 2.0 avg likes

### Best Times (local)
09:00: 2 notes, 4.0 avg likes
18:00: 1 notes, 3.0 avg likes
22:00: 1 notes, 1.0 avg likes

### Worst Times (local)
22:00: 1 notes, 1.0 avg likes
18:00: 1 notes, 3.0 avg likes
09:00: 2 notes, 4.0 avg likes
${REPORT_END}`,
  "Asia/Kolkata": `${REPORT_HEAD}
### Best Days
Mon: 1 notes, 5.0 avg likes
Wed: 2 notes, 3.0 avg likes
Thu: 1 notes, 1.0 avg likes

### Best Times (local)
19:00: 2 notes, 4.0 avg likes
05:00: 1 notes, 3.0 avg likes
08:00: 1 notes, 1.0 avg likes

### Worst Times (local)
08:00: 1 notes, 1.0 avg likes
05:00: 1 notes, 3.0 avg likes
19:00: 2 notes, 4.0 avg likes
${REPORT_END}`,
};

const PAGES = {
  "America/New_York": {
    days: ["Mon 5.0 avg (strong)", "Tue 3.0 avg (medium)", "Wed 2.0 avg (weak)"],
    times: ["09:00 4.0 avg (strong)", "18:00 3.0 avg (medium)", "22:00 1.0 avg (weak)"],
  },
  "Asia/Kolkata": {
    days: ["Mon 5.0 avg (strong)", "Wed 3.0 avg (medium)", "Thu 1.0 avg (weak)"],
    times: ["19:00 4.0 avg (strong)", "05:00 3.0 avg (medium)", "08:00 1.0 avg (weak)"],
  },
};

test("first opening without a cache: every status text in order, the saved cache, then the figures", async () => {
  const { page, problems, context } = await statsPage({
    get_cached_stats: [ok(null), HOLD],
    get_substack_user_id: [HOLD],
    fetch_note_stats: [HOLD],
    save_stats_cache: [HOLD],
  }, { clock: NOW });
  assert.equal(await page.title(), "Quenlark — Stats");
  assert.deepEqual((await view(page)).shown, ["loading"]);
  for (const [name, answer] of [
    ["get_cached_stats", ok(null)],
    ["get_substack_user_id", ok(4812)],
    ["fetch_note_stats", ok(FOUR)],
  ]) {
    await waitForHeld(page, name);
    if (name === "get_substack_user_id") {
      await shot(page, "stats-loading");
      assert.deepEqual(await style(page, "#loading .mark", ["width", "height", "animation-duration", "animation-iteration-count"]), {
        width: "56px",
        height: "56px",
        "animation-duration": "1.6s",
        "animation-iteration-count": "infinite",
      });
    }
    await release(page, name, answer);
  }
  await waitForHeld(page, "save_stats_cache");
  assert.deepEqual(await statuses(page), [
    "Loading stats...",
    "Checking cache...",
    "Discovering user ID...",
    "Connecting to Substack (this takes ~10 seconds)...",
    "Fetching notes for user 4812...",
    "Saving cache...",
  ]);
  assert.deepEqual((await view(page)).shown, ["loading"]);
  await release(page, "save_stats_cache", ok(null));
  await settle(page);

  const sent = await page.evaluate(() => window.__stub.calls.map((c) => [c.name, c.args]));
  assert.deepEqual(sent.slice(0, 4), [
    ["get_cached_stats", {}],
    ["get_cached_stats", {}],
    ["get_substack_user_id", {}],
    ["fetch_note_stats", { userId: 4812 }],
  ]);
  const [name, { cache: saved, ...rest }] = sent[4];
  assert.equal(name, "save_stats_cache");
  assert.deepEqual(rest, {});
  assert.deepEqual(Object.keys(saved), ["fetchedAt", "userId", "notes"]);
  assert.match(saved.fetchedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.deepEqual([saved.userId, saved.notes], [4812, FOUR]);
  assert.equal(sent.length, 5);
  assert.deepEqual((await view(page)).shown, ["data"]);
  assert.deepEqual(problems, []);
  await context.close();
});

test("the figures of four rows under two zones: summary, top notes, best days and times with their bands", async () => {
  for (const zone of ["America/New_York", "Asia/Kolkata"]) {
    const { page, context } = await statsPage({ get_cached_stats: ok(cache(FOUR)), fetch_note_stats: HOLD }, { zone, clock: NOW });
    assert.deepEqual(await view(page), {
      shown: ["data"],
      summary: "4 | 12 | 4 | 3 | 3.0",
      top: [`5 \u2764 ${BODY_B.slice(0, 80)}`, `3 \u2764 ${BODY_A}`, `3 \u2764 ${BODY_D.slice(0, 80)}`, `1 \u2764 ${BODY_C}`],
      ...PAGES[zone],
    });
    await context.close();
  }
});

test("in a zone the engine has no data for, weekdays and hours are those of the program's local time", async () => {
  // A POSIX zone, which the engine's zone data cannot read: it names its zone "Etc/Unknown" and its own local
  // time is UTC. The program answers as it would in Kolkata, so the figures are Kolkata's.
  const kolkata = (rows) => rows.map((r) => ({ at: Date.parse(r.date), offset: 19800 }));
  const fresh = [...FOUR, row("2024-11-14T20:00:00Z", 4, { body: "fresh" })];
  const browser = await launchBrowser({ env: { TZ: "EST5" } });
  try {
    const { page, context, problems } = await statsPage(
      { get_cached_stats: ok(cache(FOUR)), local_times: [ok(kolkata(FOUR)), ok(kolkata(fresh))], fetch_note_stats: [HOLD] },
      { zone: null, clock: NOW, browser, permissions: ["clipboard-read", "clipboard-write"] },
    );
    assert.equal(await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone), "Etc/Unknown");
    const { days, times } = await view(page);
    assert.deepEqual({ days, times }, PAGES["Asia/Kolkata"]);
    await page.click("#copy");
    await settle(page);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), REPORTS["Asia/Kolkata"]);
    // The period switch asks nothing; the background refresh asks once for its rows.
    await page.click("#period-switch >> text=All");
    await waitForHeld(page, "fetch_note_stats");
    await release(page, "fetch_note_stats", ok(fresh));
    await settle(page);
    assert.deepEqual((await view(page)).times.slice(0, 2), ["01:00 4.0 avg (strong)", "19:00 4.0 avg (strong)"]);
    const asked = (rows) => `local_times:${JSON.stringify({ times: rows.map((r) => r.date) })}`;
    assert.deepEqual((await invoked(page)).filter((c) => !c.startsWith("save_stats_cache")), [
      "get_cached_stats:{}",
      asked(FOUR),
      'fetch_note_stats:{"userId":77}',
      asked(fresh),
    ]);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await browser.close();
  }
});

test("the report, byte for byte, on the clipboard under two zones; Copied! for 2000 ms", async () => {
  for (const zone of ["America/New_York", "Asia/Kolkata"]) {
    const { page, context } = await statsPage(
      { get_cached_stats: ok(cache(FOUR)), fetch_note_stats: HOLD },
      { zone, clock: NOW, permissions: ["clipboard-read", "clipboard-write"] },
    );
    await page.click("#copy");
    await settle(page);
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, REPORTS[zone], zone);
    assert.ok(!copied.includes("\uFE0F"), "the heart carries no variation selector");
    assert.ok(await page.locator("#copied").isVisible());
    assert.equal(await page.locator("#copied").innerText(), "Copied!");
    if (zone === "America/New_York") await shot(page, "stats-copied");
    // Each click runs its own timer; the first one to run out hides the text.
    await page.clock.runFor(1500);
    await page.click("#copy");
    await settle(page);
    await page.clock.runFor(499);
    assert.ok(await page.locator("#copied").isVisible());
    await page.clock.runFor(1);
    assert.equal(await page.locator("#copied").isVisible(), false);
    await context.close();
  }
});

test("report titles by period, and a failed clipboard write shows nothing", async () => {
  const { page, context } = await statsPage(
    { get_cached_stats: ok(cache(FOUR)), fetch_note_stats: HOLD },
    { clock: NOW, permissions: ["clipboard-read", "clipboard-write"] },
  );
  for (const [button, title] of [["7d", "last 7 days"], ["All", "all time"], ["30d", "last 30 days"]]) {
    await page.click(`#period-switch >> text=${button}`);
    await page.click("#copy");
    await settle(page);
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied.split("\n")[0], `## My Substack Notes Stats (${title})`);
  }
  await page.clock.runFor(2000);
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException("Write permission denied.", "NotAllowedError"));
  });
  await page.click("#copy");
  await settle(page);
  assert.equal(await page.locator("#copied").isVisible(), false);
  await context.close();
});

test("weekday averages of 2.04 and 2.01: the page orders by the average, the report by the printed one", async () => {
  // Monday 11, Tuesday 12, Wednesday 13 and Thursday 14 November at noon UTC: the same weekday in both zones.
  const day = (date, rows, likes) =>
    Array.from({ length: rows }, (_, i) => row(`2024-11-${date}T12:00:00Z`, i < likes - 2 * rows ? 3 : 2));
  const rows = [...day(12, 100, 201), ...day(14, 25, 51), ...day(13, 100, 201), ...day(11, 25, 51)];
  for (const zone of ["America/New_York", "Asia/Kolkata"]) {
    const { page, context } = await statsPage(
      { get_cached_stats: ok(cache(rows)), fetch_note_stats: HOLD },
      { zone, clock: NOW, permissions: ["clipboard-read", "clipboard-write"] },
    );
    const v = await view(page);
    assert.deepEqual(v.days, ["Mon 2.0 avg (strong)", "Thu 2.0 avg (strong)", "Tue 2.0 avg (strong)", "Wed 2.0 avg (strong)"], zone);
    await page.click("#copy");
    await settle(page);
    const report = await page.evaluate(() => navigator.clipboard.readText());
    const days = report.slice(report.indexOf("### Best Days\n"), report.indexOf("\n\n### Best Times"));
    assert.equal(
      days,
      "### Best Days\nMon: 25 notes, 2.0 avg likes\nTue: 100 notes, 2.0 avg likes\n" +
        "Wed: 100 notes, 2.0 avg likes\nThu: 25 notes, 2.0 avg likes",
      zone,
    );
    await context.close();
  }
});

test("more than eight hours: the page shows the best eight, the report the best five and worst three", async () => {
  // Hour → likes of its one row, on Wednesday 13 November in local time.
  const likes = [3, 9, 1, 7, 7, 2, 8, 0, 5, 4, 6];
  const rows = likes.map((l, h) => row(`2024-11-13T${String(h).padStart(2, "0")}:30:00`, l));
  const { page, context } = await statsPage(
    { get_cached_stats: ok(cache(rows)), fetch_note_stats: HOLD },
    { clock: NOW, permissions: ["clipboard-read", "clipboard-write"] },
  );
  assert.deepEqual((await view(page)).times, [
    "01:00 9.0 avg (strong)",
    "06:00 8.0 avg (strong)",
    "03:00 7.0 avg (medium)",
    "04:00 7.0 avg (medium)",
    "10:00 6.0 avg (medium)",
    "08:00 5.0 avg (medium)",
    "09:00 4.0 avg (weak)",
    "00:00 3.0 avg (weak)",
  ]);
  await page.click("#copy");
  await settle(page);
  const report = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(
    report.slice(report.indexOf("### Best Times"), report.indexOf("\n\n---")),
    [
      "### Best Times (local)",
      "01:00: 1 notes, 9.0 avg likes",
      "06:00: 1 notes, 8.0 avg likes",
      "03:00: 1 notes, 7.0 avg likes",
      "04:00: 1 notes, 7.0 avg likes",
      "10:00: 1 notes, 6.0 avg likes",
      "",
      "### Worst Times (local)",
      "07:00: 1 notes, 0.0 avg likes",
      "02:00: 1 notes, 1.0 avg likes",
      "05:00: 1 notes, 2.0 avg likes",
    ].join("\n"),
  );
  await context.close();
});

test("bands against each list's best average, exactly at 0.8 and 0.5 times it", async () => {
  const colours = { strong: "rgb(74, 155, 155)", medium: "rgb(136, 136, 136)", weak: "rgb(187, 187, 187)" };
  // Group i holds `count` rows with `likes` likes in all, on Monday 11 November + i days at 09:00 + i hours,
  // local time; it shows as shown[i] in both lists.
  const cases = [
    { groups: [[10, 1], [8, 1], [5, 1], [49, 10]], shown: ["10.0 avg (strong)", "8.0 avg (strong)", "5.0 avg (medium)", "4.9 avg (weak)"] },
    {
      groups: [[3, 1], [12, 5], [3, 2], [7, 5]],
      shown: ["3.0 avg (strong)", "2.4 avg (strong)", "1.5 avg (medium)", "1.4 avg (weak)"],
      shot: "stats-bands",
    },
    { groups: [[3, 2], [6, 5]], shown: ["1.5 avg (strong)", "1.2 avg (strong)"] },
    { groups: [[7, 2], [14, 5]], shown: ["3.5 avg (strong)", "2.8 avg (strong)"] },
    { groups: [[6, 1], [24, 5]], shown: ["6.0 avg (strong)", "4.8 avg (strong)"] },
  ];
  for (const c of cases) {
    const rows = c.groups.flatMap(([likes, count], i) =>
      Array.from({ length: count }, (_, j) =>
        row(`2024-11-${11 + i}T${String(9 + i).padStart(2, "0")}:00:00`, Math.floor(likes / count) + (j < likes % count ? 1 : 0)),
      ),
    );
    const { page, context } = await statsPage({ get_cached_stats: ok(cache(rows)), fetch_note_stats: HOLD }, { clock: NOW });
    const label = c.shown.join(", ");
    const v = await view(page);
    assert.deepEqual(v.days, c.shown.map((s, i) => `${["Mon", "Tue", "Wed", "Thu"][i]} ${s}`), label);
    assert.deepEqual(v.times, c.shown.map((s, i) => `${String(9 + i).padStart(2, "0")}:00 ${s}`), label);
    const drawn = await page.locator("#best-days .ranked-value").evaluateAll((els) => els.map((e) => getComputedStyle(e).color));
    assert.deepEqual(drawn, c.shown.map((s) => colours[s.match(/\((\w+)\)/)[1]]), label);
    if (c.shot) await shot(page, c.shot);
    await context.close();
  }
});

test("the period switch renders the rows in memory: calendar days across a clock change, no command", async () => {
  // Tuesday 5 November 2024, 12:00 in New York (standard time since 3 November), 22:30 in Kolkata.
  const now = new Date("2024-11-05T17:00:00Z");
  const rows = [
    row("2024-10-29T16:00:00Z", 1), // 12:00 seven calendar days earlier in New York (summer time)
    row("2024-10-29T15:59:59Z", 2),
    row("2024-10-06T16:00:00Z", 3), // 12:00 thirty calendar days earlier in New York
    row("2024-10-06T15:59:00Z", 4),
    row("not a date", 5),
  ];
  const cases = [
    { zone: "America/New_York", counts: { "7d": "1", "30d": "3", All: "5" } },
    { zone: "Asia/Kolkata", counts: { "7d": null, "30d": "2", All: "5" } },
  ];
  for (const c of cases) {
    const { page, context } = await statsPage({ get_cached_stats: ok(cache(rows)), fetch_note_stats: HOLD }, { zone: c.zone, clock: now });
    const before = await calls(page);
    for (const button of ["7d", "All", "30d", "7d", "All"]) {
      await page.click(`#period-switch >> text=${button}`);
      const v = await view(page);
      const active = await page.locator("#period-switch button.active").allInnerTexts();
      assert.deepEqual(active, [button]);
      if (c.counts[button] === null) {
        assert.deepEqual(v.shown, ["empty"], `${c.zone} ${button}`);
        assert.equal(await page.locator("#empty").innerText(), "No notes found. Post some notes first!");
      } else {
        assert.deepEqual([v.shown, v.summary.split(" | ")[0]], [["data"], c.counts[button]], `${c.zone} ${button}`);
      }
    }
    // An unreadable date counts in the totals and the top notes, under no weekday.
    const all = await view(page);
    assert.equal(all.top[0], `5 \u2764 ${rows[4].body}`);
    assert.deepEqual(all.days, ["Sun 3.5 avg (strong)", "Tue 1.5 avg (weak)"]);
    assert.deepEqual(await calls(page), before);
    await context.close();
  }
});

test("a cached start shows the cache at once, then the background refresh replaces and saves it", async () => {
  const fresh = [row("2024-11-14T12:00:00Z", 9, { body: "fresh" })];
  const cases = [
    { name: "refresh succeeds", fetch: ok(fresh), save: ok(null), summary: "1 | 9 | 0 | 0 | 9.0" },
    { name: "fetch fails", fetch: fail("Stats fetch error: 500:stats-fetch-failed"), summary: "4 | 12 | 4 | 3 | 3.0" },
    { name: "save fails", fetch: ok(fresh), save: fail("Failed to write stats cache: Read-only file system"), summary: "4 | 12 | 4 | 3 | 3.0" },
  ];
  for (const c of cases) {
    const { page, context } = await statsPage(
      { get_cached_stats: ok(cache(FOUR, 77)), fetch_note_stats: [HOLD], save_stats_cache: c.save ?? ok(null) },
      { clock: NOW },
    );
    assert.deepEqual(await statuses(page), ["Loading stats...", "Checking cache..."], c.name);
    assert.equal((await view(page)).summary, "4 | 12 | 4 | 3 | 3.0", c.name);
    await waitForHeld(page, "fetch_note_stats");
    await release(page, "fetch_note_stats", c.fetch);
    await settle(page);
    const v = await view(page);
    assert.deepEqual([v.shown, v.summary], [["data"], c.summary], c.name);
    const expected = ["get_cached_stats:{}", 'fetch_note_stats:{"userId":77}'];
    const made = await invoked(page);
    assert.deepEqual(made.slice(0, 2), expected, c.name);
    assert.equal(made.length, c.fetch.ok ? 3 : 2, c.name);
    if (c.fetch.ok) assert.match(made[2], /^save_stats_cache:\{"cache":\{"fetchedAt":"[^"]+","userId":77,"notes":\[\{"id":\d+,"body":"fresh"/);
    await context.close();
  }
});

test("a cache without rows counts as none; its user id is used unless it is 0; an empty fetch is saved", async () => {
  const cases = [
    {
      name: "cached user id",
      cached: cache([], 77),
      steps: ["Loading stats...", "Checking cache...", "Discovering user ID...", "Fetching notes for user 77...", "Saving cache..."],
      calls: ["get_cached_stats", "get_cached_stats", "fetch_note_stats", "save_stats_cache"],
    },
    {
      name: "user id 0",
      cached: cache([], 0),
      steps: [
        "Loading stats...",
        "Checking cache...",
        "Discovering user ID...",
        "Connecting to Substack (this takes ~10 seconds)...",
        "Fetching notes for user 31...",
        "Saving cache...",
      ],
      calls: ["get_cached_stats", "get_cached_stats", "get_substack_user_id", "fetch_note_stats", "save_stats_cache"],
    },
  ];
  for (const c of cases) {
    const { page, context } = await statsPage({
      get_cached_stats: ok(c.cached),
      get_substack_user_id: ok(31),
      fetch_note_stats: ok([]),
    });
    assert.deepEqual(await statuses(page), c.steps, c.name);
    assert.deepEqual((await invoked(page)).map((call) => call.split(":")[0]), c.calls, c.name);
    assert.deepEqual((await view(page)).shown, ["empty"], c.name);
    if (c.name === "user id 0") await shot(page, "stats-empty");
    await context.close();
  }
});

test("failures give the error state with the command's text; Try again runs a forced load", async () => {
  const retry = ok(cache([], 5));
  const cases = [
    {
      name: "unreadable cache",
      script: { get_cached_stats: [fail("Failed to parse stats cache: missing field `fetchedAt`"), retry] },
      error: "Failed to parse stats cache: missing field `fetchedAt`",
    },
    {
      name: "cache read for the user id",
      script: { get_cached_stats: [ok(null), fail("Failed to read stats cache: EIO"), retry] },
      error: "Failed to read stats cache: EIO",
    },
    {
      name: "user id",
      script: {
        get_cached_stats: [ok(null), ok(null), retry],
        get_substack_user_id: [fail("Could not determine user ID — no drafts found. Schedule a note first.")],
      },
      error: "Could not determine user ID — no drafts found. Schedule a note first.",
    },
    {
      name: "fetch",
      script: {
        get_cached_stats: [ok(null), retry, retry],
        fetch_note_stats: [fail("Stats fetch timed out — no response from webview"), ok(FOUR)],
      },
      error: "Stats fetch timed out — no response from webview",
    },
    {
      name: "save",
      script: {
        get_cached_stats: [ok(null), retry, retry],
        save_stats_cache: [fail("Failed to write stats cache: No such file or directory"), ok(null)],
      },
      error: "Failed to write stats cache: No such file or directory",
    },
    {
      name: "markup in the error",
      script: { get_cached_stats: [fail('<img src=x onerror="window.__ran=1">'), retry] },
      error: '<img src=x onerror="window.__ran=1">',
    },
  ];
  for (const c of cases) {
    const { page, context } = await statsPage({ fetch_note_stats: ok(FOUR), ...c.script }, { clock: NOW });
    assert.deepEqual(await view(page), { shown: ["error"], error: `Failed to load stats: ${c.error}` }, c.name);
    assert.deepEqual(await style(page, "#error", ["color"]), { color: "rgb(230, 126, 81)" });
    assert.equal(await page.locator("#try-again").innerText(), "Try again");
    if (c.name === "user id") await shot(page, "stats-error");
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    const before = (await invoked(page)).length;
    await page.evaluate(() => (window.__statuses = []));
    await page.click("#try-again");
    await settle(page);
    assert.deepEqual(
      await statuses(page),
      ["Loading stats...", "Discovering user ID...", "Fetching notes for user 5...", "Saving cache..."],
      c.name,
    );
    assert.deepEqual(
      (await invoked(page)).slice(before).map((call) => call.split(":")[0]),
      ["get_cached_stats", "fetch_note_stats", "save_stats_cache"],
      c.name,
    );
    assert.deepEqual((await view(page)).shown, ["data"], c.name);
    await context.close();
  }
});

test("the refresh button runs a forced load with the busy flag until 600 ms after it ends", async () => {
  const { page, context } = await statsPage(
    { get_cached_stats: ok(cache(FOUR, 77)), fetch_note_stats: [ok(FOUR), HOLD] },
    { clock: NOW },
  );
  await page.evaluate(() => (window.__statuses = []));
  const busy = () => page.locator("#refresh").evaluate((e) => e.classList.contains("busy"));
  await page.click("#refresh");
  assert.equal(await busy(), true);
  await waitForHeld(page, "fetch_note_stats");
  assert.deepEqual((await view(page)).shown, ["loading"]);
  await release(page, "fetch_note_stats", ok(FOUR.slice(0, 2)));
  await settle(page);
  assert.deepEqual(await statuses(page), ["Loading stats...", "Discovering user ID...", "Fetching notes for user 77...", "Saving cache..."]);
  assert.equal((await view(page)).summary, "2 | 8 | 3 | 1 | 4.0");
  await page.clock.runFor(599);
  assert.equal(await busy(), true);
  await page.clock.runFor(1);
  assert.equal(await busy(), false);
  assert.equal(await page.locator("#refresh").getAttribute("title"), "Refresh");
  await context.close();
});

test("top notes: the tooltip holds the whole body, follows the pointer and keeps inside the window", async () => {
  const long = `${"A line of a long note. ".repeat(5)}\n<b>second</b> line ${"x".repeat(120)}`.slice(0, 250);
  const rows = [...FOUR, row("2024-11-14T12:00:00Z", 6, { body: long })];
  for (const [width, height] of [[960, 820], [600, 400]]) {
    const { page, context } = await statsPage({ get_cached_stats: ok(cache(rows)), fetch_note_stats: HOLD }, { clock: NOW, width, height });
    const first = page.locator("#top-notes .top-row").first();
    assert.equal(await first.locator(".top-body").textContent(), long.slice(0, 80));
    const box = await first.boundingBox();
    const at = { x: Math.round(box.x + box.width - 20), y: Math.round(box.y + box.height / 2) };
    await page.mouse.move(at.x, at.y);
    const tip = page.locator("#tooltip");
    assert.equal(await tip.textContent(), long);
    assert.equal(await page.locator("#tooltip b").count(), 0);
    const placed = await tip.boundingBox();
    assert.deepEqual([placed.x, placed.y], [Math.min(at.x + 12, width - 420), Math.min(at.y + 12, height - 220)], `${width}x${height}`);
    assert.ok(placed.width <= 400 && placed.height <= 200);
    await page.mouse.move(at.x - 30, at.y + 2);
    assert.equal((await tip.boundingBox()).x, Math.min(at.x - 18, width - 420));
    if (width === 960) await shot(page, "stats-tooltip");
    await page.mouse.move(box.x + box.width + 50, 5);
    assert.equal(await tip.isVisible(), false);
    await context.close();
  }
});

test("the look: header, switch, summary cards, columns and footer", async () => {
  const { page, context } = await statsPage({ get_cached_stats: ok(cache(FOUR)), fetch_note_stats: HOLD }, { clock: NOW });
  await shot(page, "stats-data");
  assert.deepEqual(await style(page, "body", ["background-color"]), { "background-color": "rgb(245, 242, 238)" });
  const main = await page.locator("main").boundingBox();
  assert.deepEqual([main.x, main.width], [(960 - 900) / 2, 900]);
  assert.deepEqual(await style(page, ".header h1", ["font-size", "font-weight"]), { "font-size": "20px", "font-weight": "700" });
  assert.equal(await page.locator(".header h1").innerText(), "Notes Stats");
  assert.deepEqual(await page.locator("#period-switch button").allInnerTexts(), ["7d", "30d", "All"]);
  assert.deepEqual(await style(page, "#period-switch button.active", ["background-color", "color"]), {
    "background-color": "rgb(74, 155, 155)",
    color: "rgb(255, 255, 255)",
  });
  const labels = await page.locator(".summary-label").allInnerTexts();
  assert.deepEqual(labels, ["NOTES", "LIKES", "COMMENTS", "RESTACKS", "AVG/NOTE"]);
  const colours = await page.locator(".summary-value").evaluateAll((els) => els.map((e) => getComputedStyle(e).color));
  assert.deepEqual(colours, ["rgb(26, 26, 26)", "rgb(230, 126, 81)", "rgb(74, 155, 155)", "rgb(155, 109, 215)", "rgb(26, 26, 26)"]);
  const cards = await page.locator(".summary-card").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width));
  assert.equal(new Set(cards.map(Math.round)).size, 1);
  assert.deepEqual(await page.locator(".columns .section-label").allInnerTexts(), ["TOP NOTES", "BEST DAYS", "BEST TIMES"]);
  assert.equal(await page.locator("#copy").innerText(), "Copy for AI Analysis");
  assert.equal(await page.locator("#copied").isVisible(), false);
  const copy = await page.locator("#copy").boundingBox();
  assert.equal(Math.round(copy.x + copy.width), 960 - 30 - 24);
  await context.close();
});
