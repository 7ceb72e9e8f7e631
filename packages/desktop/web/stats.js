// The statistics window: how the user's published notes did over 7 days, 30 days or all time, and the same
// figures as a Markdown report for an AI assistant. A cached fetch is shown at once and refreshed in the
// background, since finding the user id and fetching go through a hidden web view and take seconds.
import "./font.js";
import { invoke } from "./shell.js";
import { engineKnowsZone, machineReadings } from "./local_times.js";

const el = (id) => document.getElementById(id);

const DAY_NAMES = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const MONDAY_FIRST = [1, 2, 3, 4, 5, 6, 0];
const HOURS = Array.from({ length: 24 }, (_, h) => h);
const HEART = "\u2764";
const STATES = ["loading", "empty", "error", "data"];
const PROMPT =
  "Suggested prompt: Review my Substack Notes performance above. Read the top and bottom performing notes from " +
  "the archive to understand what content works and what doesn't. Also check the scheduled queue to see what's " +
  "coming up. What patterns do you see? Which topics and formats perform best? What should I do more of, less " +
  "of, and what times should I be posting? Be specific and reference individual notes.";

let rows = [];
let period = 30;
const refreshButton = el("refresh");
const tooltip = el("tooltip");

function errorText(e) {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// Each row's date is read once: a render reads it three times, and the rows stay in memory across renders.
// Kept beside the rows, not in them, since the rows go back into the cache as they came.
const dates = new WeakMap();
function dateOf(r) {
  let date = dates.get(r);
  if (date === undefined) {
    date = new Date(r.date);
    dates.set(r, date);
  }
  return date;
}

// Where the engine lacks the machine's zone: each row's wall clock there (a date whose UTC fields hold it), as
// the program read it when the rows came into memory. Rows without one are read by the engine.
const machineLocal = new WeakMap();
async function readInMachineZone(list) {
  if (list.length === 0 || engineKnowsZone()) return;
  const readings = await machineReadings(list.map((r) => r.date));
  list.forEach((r, i) => {
    if (readings[i] === null) return;
    dates.set(r, readings[i].at);
    machineLocal.set(r, readings[i].local);
  });
}

function localDay(r) {
  const local = machineLocal.get(r);
  return local === undefined ? dateOf(r).getDay() : local.getUTCDay();
}

function localHour(r) {
  const local = machineLocal.get(r);
  return local === undefined ? dateOf(r).getHours() : local.getUTCHours();
}

// The cutoff is taken anew at each use; rows keep their order.
function inPeriod(all, days) {
  if (days === 0) return all;
  const cutoff = new Date();
  cutoff.setDate(cutoff.getDate() - days);
  return all.filter((r) => dateOf(r) >= cutoff);
}

const sum = (list, key) => list.reduce((total, r) => total + r[key], 0);
const average = (likes, count) => (likes / count).toFixed(1);
const pad2 = (n) => String(n).padStart(2, "0");

// Most liked first; the sort is stable, so equal likes keep their order in memory.
const byLikes = (list) => [...list].sort((a, b) => b.likes - a.likes);

// Rows counted under the local weekday or hour of their date; a date that cannot be read counts under none.
function groups(list, keyOf, keys) {
  const byKey = new Map(keys.map((key) => [key, { key, count: 0, likes: 0 }]));
  for (const r of list) {
    const g = byKey.get(keyOf(r));
    if (g === undefined) continue;
    g.count += 1;
    g.likes += r.likes;
  }
  return [...byKey.values()].filter((g) => g.count > 0).map((g) => ({ ...g, avg: g.likes / g.count }));
}

const dayGroups = (list) => groups(list, localDay, MONDAY_FIRST);
const hourGroups = (list) => groups(list, localHour, HOURS);
const bestFirst = (list, value) => [...list].sort((a, b) => value(b) - value(a));
// The report ranks by the average as printed, so groups that read the same keep their calendar order.
const printed = (g) => Number(average(g.likes, g.count));

// Compared as cross-multiplied counts: in floating point 0.8 * 3 exceeds 2.4, so an average of exactly 0.8
// times the best would miss its band. Products of like and note counts stay far below 2^53, where every
// integer is exact.
function band(g, best) {
  const value = g.likes * best.count;
  const scale = best.likes * g.count;
  if (5 * value >= 4 * scale) return "strong";
  return 2 * value >= scale ? "medium" : "weak";
}

function row(className, ...parts) {
  const div = document.createElement("div");
  div.className = `list-row ${className}`;
  div.append(...parts);
  return div;
}

function span(className, text) {
  const s = document.createElement("span");
  s.className = className;
  s.textContent = text;
  return s;
}

function placeTooltip(e) {
  tooltip.style.left = `${Math.min(e.clientX + 12, window.innerWidth - 420)}px`;
  tooltip.style.top = `${Math.min(e.clientY + 12, window.innerHeight - 220)}px`;
}

function topRow(r) {
  const div = row("top-row", span("top-body", r.body.slice(0, 80)), span("top-likes", `${r.likes} ${HEART}`));
  div.addEventListener("mouseenter", (e) => {
    tooltip.textContent = r.body;
    placeTooltip(e);
    tooltip.hidden = false;
  });
  div.addEventListener("mousemove", placeTooltip);
  div.addEventListener("mouseleave", () => {
    tooltip.hidden = true;
  });
  return div;
}

function rankedRows(ranked, label) {
  const [best] = ranked;
  return ranked.map((g) =>
    row(
      "ranked-row",
      span("ranked-label", label(g.key)),
      span(`ranked-value ${band(g, best)}`, `${average(g.likes, g.count)} avg`),
    ),
  );
}

function render() {
  const shown = inPeriod(rows, period);
  el("empty").hidden = shown.length > 0;
  el("data").hidden = shown.length === 0;
  if (shown.length === 0) return;
  const likes = sum(shown, "likes");
  el("sum-notes").textContent = shown.length;
  el("sum-likes").textContent = likes;
  el("sum-comments").textContent = sum(shown, "comments");
  el("sum-restacks").textContent = sum(shown, "restacks");
  el("sum-avg").textContent = average(likes, shown.length);
  tooltip.hidden = true;
  el("top-notes").replaceChildren(...byLikes(shown).slice(0, 10).map(topRow));
  const byAverage = (g) => g.avg;
  el("best-days").replaceChildren(...rankedRows(bestFirst(dayGroups(shown), byAverage), (d) => DAY_NAMES[d]));
  el("best-times").replaceChildren(
    ...rankedRows(bestFirst(hourGroups(shown), byAverage).slice(0, 8), (h) => `${pad2(h)}:00`),
  );
}

function showOnly(state) {
  for (const s of STATES) el(s).hidden = s !== state;
}

function setStatus(text) {
  el("status").textContent = text;
}

function saveCache(userId, notes) {
  return invoke("save_stats_cache", { cache: { fetchedAt: new Date().toISOString(), userId, notes } });
}

// Any failure ends it silently: the cached figures stay on screen.
async function backgroundRefresh(userId) {
  try {
    rows = await invoke("fetch_note_stats", { userId });
    await saveCache(userId, rows);
    await readInMachineZone(rows);
    render();
  } catch {}
}

async function load(forced) {
  showOnly("loading");
  setStatus("Loading stats...");
  try {
    if (!forced) {
      setStatus("Checking cache...");
      const cached = await invoke("get_cached_stats");
      if (cached !== null && cached.notes.length > 0) {
        rows = cached.notes;
        await readInMachineZone(rows);
        el("loading").hidden = true;
        render();
        backgroundRefresh(cached.userId);
        return;
      }
    }
    setStatus("Discovering user ID...");
    const cache = await invoke("get_cached_stats");
    let userId = cache === null ? 0 : cache.userId;
    if (userId === 0) {
      setStatus("Connecting to Substack (this takes ~10 seconds)...");
      userId = await invoke("get_substack_user_id");
    }
    setStatus(`Fetching notes for user ${userId}...`);
    rows = await invoke("fetch_note_stats", { userId });
    setStatus("Saving cache...");
    await saveCache(userId, rows);
    await readInMachineZone(rows);
    el("loading").hidden = true;
    render();
  } catch (e) {
    el("loading").hidden = true;
    el("error-text").textContent = `Failed to load stats: ${errorText(e)}`;
    el("error").hidden = false;
  }
}

function reportLine(g, label) {
  return `${label}: ${g.count} notes, ${average(g.likes, g.count)} avg likes`;
}

// The Markdown report; every line ends with a line feed, the last one too.
function report(list, days) {
  const cut = (r) => `${r.body.slice(0, 100)}...`;
  const ranked = byLikes(list);
  const hours = hourGroups(list);
  const hourLine = (g) => reportLine(g, `${pad2(g.key)}:00`);
  const lines = [
    `## My Substack Notes Stats (${days === 0 ? "all time" : `last ${days} days`})`,
    "",
    `${list.length} notes | ${sum(list, "likes")} likes | ${sum(list, "comments")} comments | ` +
      `${sum(list, "restacks")} restacks | ${average(sum(list, "likes"), list.length)} avg likes/note`,
    "",
    "### Top 10 Notes",
    ...ranked
      .slice(0, 10)
      .map((r, i) => `${i + 1}. (${r.likes} ${HEART}, ${r.comments} \u{1F4AC}, ${r.restacks} \u{1F501}) ${cut(r)}`),
    "",
    "### Bottom 10 Notes",
    ...ranked
      .slice(-10)
      .reverse()
      .map((r, i) => `${i + 1}. (${r.likes} ${HEART}) ${cut(r)}`),
    "",
    "### Best Days",
    ...bestFirst(dayGroups(list), printed).map((g) => reportLine(g, DAY_NAMES[g.key])),
    "",
    "### Best Times (local)",
    ...bestFirst(hours, printed).slice(0, 5).map(hourLine),
    "",
    "### Worst Times (local)",
    ...[...hours]
      .sort((a, b) => printed(a) - printed(b))
      .slice(0, 3)
      .map(hourLine),
    "",
    "---",
    "",
    "Full note content (posted): ~/.veltmarsh/archive/ (one .md file per note, organised by month)",
    "Scheduled notes (upcoming): ~/.veltmarsh/queue/ (pending .md files with frontmatter)",
    "",
    PROMPT,
  ];
  return lines.map((line) => `${line}\n`).join("");
}

async function copyReport() {
  try {
    await navigator.clipboard.writeText(report(inPeriod(rows, period), period));
  } catch {
    return;
  }
  // Each click runs its own timer; the first to run out hides the text.
  el("copied").hidden = false;
  setTimeout(() => {
    el("copied").hidden = true;
  }, 2000);
}

for (const button of el("period-switch").querySelectorAll("button")) {
  button.addEventListener("click", () => {
    for (const other of el("period-switch").querySelectorAll("button")) {
      other.classList.toggle("active", other === button);
    }
    period = Number(button.dataset.days);
    render();
  });
}
refreshButton.addEventListener("click", () => {
  refreshButton.classList.add("busy");
  load(true).finally(() => setTimeout(() => refreshButton.classList.remove("busy"), 600));
});
el("try-again").addEventListener("click", () => load(true));
el("copy").addEventListener("click", copyReport);

load(false);
