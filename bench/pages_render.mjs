// Time from the program's answers to the painted page, in Debian's Chromium, with the real shell.js over a
// stand-in of the program's bridge that answers each call in a task of its own, as the program does:
//   - the popover's refresh on "queue-updated" with 1,000 active notes (pending list closed and open; the queue
//     unchanged, one note changed, every note changed);
//   - the statistics page's cached start with 10,000 rows, and a period switch over them.
// Each figure runs from the first answer (or the event, or the click) to the first task after the next frame,
// so it includes parsing the answers' JSON, the page's work, style, layout and paint.
// Usage: node bench/pages_render.mjs   (QUENLARK_NODE_MODULES names the folder holding playwright-core)
import { startServer, launchBrowser, openPage } from "../packages/desktop/web-tests/lib/harness.js";

const RUNS = Number(process.env.RUNS ?? 25);
const NOTES = 1000;
const ROWS = 10000;

// The stand-in bridge: answers from window.__bench.answers (JSON texts by name); a name without an answer
// never answers. `firstAnswer` is when the first answer of a page load was handed to the page.
function fakeBridge(answers) {
  const signal = () => {
    const slots = [];
    return { connect: (f) => slots.push(f), emit: (...a) => slots.forEach((f) => f(...a)) };
  };
  const bench = (window.__bench = { answers, firstAnswer: null });
  const bridge = { answered: signal(), event: signal() };
  bridge.invoke = bridge.shell = (id, name) => {
    if (!(name in bench.answers)) return;
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      bench.firstAnswer ??= performance.now();
      bridge.answered.emit(id, true, bench.answers[name]);
    };
    channel.port2.postMessage(0);
  };
  bench.bridge = bridge;
  bench.afterPaint = () =>
    new Promise((resolve) =>
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve(performance.now());
        channel.port2.postMessage(0);
      }),
    );
  window.quenlarkBridge = Promise.resolve(bridge);
}

function popoverAnswers() {
  const statuses = ["pending", "scheduling", "scheduled"];
  const start = Date.parse("2030-01-01T08:00:00Z");
  const notes = Array.from({ length: NOTES }, (_, i) => ({
    frontmatter: {
      id: i.toString(16).padStart(8, "0"),
      // Out of order on purpose: the page sorts them.
      scheduledAt: new Date(start + ((i * 7919) % NOTES) * 3600e3).toISOString().replace(".000Z", "+00:00"),
      status: statuses[i % 3],
      media: i % 4 === 0 ? ["images/chart.png"] : [],
      createdAt: "2029-12-01T08:00:00.000000+00:00",
    },
    content:
      `Note ${i}: ${"a thought worth sharing about writing in public, ".repeat(4)}` +
      (i % 5 === 0 ? "https://example.com/post" : ""),
    filePath: `/home/u/.veltmarsh/queue/${i}.md`,
  }));
  const log = Array.from(
    { length: 200 },
    (_, i) => `[2029-12-31 23:${String(i % 60).padStart(2, "0")}] Scheduled "Note ${i}: a thought worth sharing about"`,
  );
  return {
    list_notes: JSON.stringify(notes),
    check_auth: "true",
    get_activity_log: JSON.stringify(log),
    get_integration_status: '{"claude_desktop_detected":true,"mcp_configured":true}',
    "app.version": '"0.7.0"',
    "autostart.is_enabled": "false",
    "event.listen": "null",
  };
}

function statsAnswers() {
  const now = Date.now();
  const rows = Array.from({ length: ROWS }, (_, i) => ({
    id: 100000 + i,
    body: `Note ${i}: ${"what I learned this week about consistency and craft. ".repeat(5)}`.slice(0, 250),
    date: new Date(now - ((i * 104729) % (29 * 24 * 3600)) * 1000).toISOString(),
    likes: (i * 31) % 97,
    restacks: i % 7,
    comments: i % 11,
  }));
  return { get_cached_stats: JSON.stringify({ fetchedAt: new Date(now).toISOString(), userId: 4812, notes: rows }) };
}

function summary(name, times, goal) {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  const verdict = goal === undefined ? "" : `  goal < ${goal} ms: ${at(0.95) < goal ? "met" : "MISSED"} (p95)`;
  console.log(
    `${name.padEnd(64)} median ${at(0.5).toFixed(1).padStart(6)} ms  p95 ${at(0.95).toFixed(1).padStart(6)} ms  ` +
      `max ${sorted.at(-1).toFixed(1).padStart(6)} ms${verdict}`,
  );
}

// One refresh: the event, three answers, the page's work, the next frame. The newest activity line marks the
// end of the refresh, which writes it last. The queue changes by `change` between refreshes: "none", "one" (the
// latest note goes, an earliest one comes) or "all" (every note's text differs).
async function popoverRefresh(page, run, change) {
  return page.evaluate(async ([marker, change]) => {
    const bench = window.__bench;
    const log = JSON.parse(bench.answers.get_activity_log);
    log[0] = marker;
    bench.answers.get_activity_log = JSON.stringify(log);
    if (change !== "none") {
      const notes = JSON.parse(bench.answers.list_notes);
      if (change === "all") for (const n of notes) n.content = `${marker}: ${n.content.replace(/^run \d+: /, "")}`;
      else {
        notes.sort((a, b) => Date.parse(a.frontmatter.scheduledAt) - Date.parse(b.frontmatter.scheduledAt));
        const latest = notes.pop();
        const earliest = Date.parse(notes[0].frontmatter.scheduledAt) - 3600e3;
        const frontmatter = { ...latest.frontmatter, scheduledAt: new Date(earliest).toISOString() };
        notes.push({ ...latest, content: `${marker}: new`, frontmatter });
      }
      bench.answers.list_notes = JSON.stringify(notes);
    }
    const latest = document.getElementById("activity-latest");
    const done = new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        if (latest.textContent !== marker) return;
        observer.disconnect();
        resolve(performance.now());
      });
      observer.observe(latest, { childList: true, characterData: true, subtree: true });
    });
    const start = performance.now();
    bench.bridge.event.emit("queue-updated", "null");
    const filled = await done;
    return [(await bench.afterPaint()) - start, filled - start];
  }, [`run ${run}`, change]);
}

async function benchPopover(browser, base) {
  const answers = popoverAnswers();
  const { page, context } = await openPage(browser, `${base}/index.html`, {
    width: 350,
    height: 320,
    init: fakeBridge,
    initArg: answers,
  });
  await page.waitForFunction((n) => document.querySelectorAll("#pending-list .pending-row").length === n - 1, NOTES);
  for (const [open, change] of [false, true].flatMap((o) => ["none", "one", "all"].map((c) => [o, c]))) {
    if (open && change === "none") await page.click("#pending-toggle");
    const painted = [];
    const filled = [];
    for (let run = 0; run < RUNS + 3; run++) {
      const [p, f] = await popoverRefresh(page, run, change);
      // The first runs warm the engine up.
      if (run < 3) continue;
      painted.push(p);
      filled.push(f);
    }
    const name = `popover, ${NOTES} notes, ${change} changed, list ${open ? "open" : "closed"}`;
    summary(`${name}: painted`, painted, 50);
    summary(`${name}: page filled`, filled);
  }
  await context.close();
}

async function benchStats(browser, base) {
  const answers = statsAnswers();
  const init = (a) => {
    window.__statsBench = new Promise((resolve) => {
      const observer = new MutationObserver(async () => {
        const data = document.getElementById("data");
        if (data === null || data.hidden) return;
        observer.disconnect();
        const filled = performance.now();
        const painted = await window.__bench.afterPaint();
        resolve([painted - window.__bench.firstAnswer, filled - window.__bench.firstAnswer]);
      });
      observer.observe(document, { subtree: true, attributes: true, attributeFilter: ["hidden"] });
    });
  };
  const { page, context } = await openPage(browser, `${base}/stats.html`, {
    width: 960,
    height: 820,
    init: fakeBridge,
    initArg: answers,
  });
  await page.addInitScript(init);
  const painted = [];
  const filled = [];
  for (let run = 0; run < RUNS + 3; run++) {
    await page.reload();
    const [p, f] = await page.evaluate(() => window.__statsBench);
    if (run < 3) continue;
    painted.push(p);
    filled.push(f);
  }
  summary(`statistics cached start, ${ROWS} rows: painted`, painted, 100);
  summary(`statistics cached start, ${ROWS} rows: page filled`, filled);

  const switches = [];
  for (let run = 0; run < RUNS + 3; run++) {
    const t = await page.evaluate(async (days) => {
      const button = document.querySelector(`#period-switch button[data-days="${days}"]`);
      const start = performance.now();
      button.click();
      return (await window.__bench.afterPaint()) - start;
    }, run % 2 === 0 ? "0" : "30");
    if (run >= 3) switches.push(t);
  }
  summary(`statistics period switch, ${ROWS} rows`, switches);
  await context.close();
}

const server = await startServer({ stub: false });
const browser = await launchBrowser();
try {
  console.log(`Chromium ${browser.version()}, ${RUNS} runs each`);
  await benchPopover(browser, server.base);
  await benchStats(browser, server.base);
} finally {
  await browser.close();
  await server.close();
}
