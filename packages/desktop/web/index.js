// The tray popover. It keeps only which lists and which menu are open; everything else is asked of the program
// again on each refresh, which runs at load, on "queue-updated" and "auth-changed", and after the user's actions.
import "./font.js";
import { invoke, listen, getVersion, setSize, autostart } from "./shell.js";
import { engineKnowsZone, machineReadings } from "./local_times.js";

const el = (id) => document.getElementById(id);

const ACTIVE = new Set(["pending", "scheduling", "scheduled"]);
const BADGES = { scheduled: "on Substack", scheduling: "submitting…" };
const LINK = /https?:\/\/[^\s)]+/;
const NO_ACTIVITY = "No recent activity";
const WIDTH = 350;

const CARD_TIME = { weekday: "short", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" };
const LIST_TIME = { weekday: "short", hour: "2-digit", minute: "2-digit" };
let formats = { zone: null };

const open = { pending: false, activity: false };
const refreshButton = el("refresh");
const menu = el("menu");
const connectEntry = el("menu-connect");

function timeFormat(options) {
  const format = new Intl.DateTimeFormat(undefined, options);
  // The formatter throws on a date it cannot read; the engine's own date formatting answers "Invalid Date".
  return (date) => (Number.isNaN(date.getTime()) ? date.toLocaleString(undefined, options) : format.format(date));
}

// For a zone the engine cannot format in: the machine's wall clock as the program read it, else the engine's
// own reading.
function inMachineZone(options) {
  const local = new Intl.DateTimeFormat(undefined, { ...options, timeZone: "UTC" });
  const engine = timeFormat(options);
  return (entry) => (entry.local === null ? engine(entry.at) : local.format(entry.local));
}

function inZone(zone, options) {
  const format = timeFormat({ ...options, timeZone: zone });
  return (entry) => format(entry.at);
}

// One formatter per form: making one per note would cost more than the rest of a refresh of a long queue. A
// formatter keeps the time zone it was made in, while the page stays loaded across changes of the machine's
// zone (travel, an automatic zone), so each refresh makes them again when the zone is no longer theirs.
function timeFormats() {
  const zone = new Intl.DateTimeFormat().resolvedOptions().timeZone;
  if (formats.zone !== zone) {
    formats = engineKnowsZone()
      ? { zone, known: true, card: inZone(zone, CARD_TIME), list: inZone(zone, LIST_TIME) }
      : { zone, known: false, card: inMachineZone(CARD_TIME), list: inMachineZone(LIST_TIME) };
  }
  return formats;
}

function setIndicator(name, on, tooltip) {
  el(`${name}-indicator`).classList.toggle("on", on);
  el(`${name}-tooltip`).textContent = tooltip;
}

function setSubstackIndicator(loggedIn) {
  setIndicator("substack", loggedIn, loggedIn ? "Substack: authenticated" : "Substack: not connected");
}

// An unreadable time sorts after every readable one. Compared as a date it would answer "neither earlier nor
// later" to every note, and the sort would then leave readable notes out of time order around it.
function earlierFirst(a, b) {
  const unreadableA = Number.isNaN(a.time);
  const unreadableB = Number.isNaN(b.time);
  if (unreadableA || unreadableB) return unreadableA - unreadableB;
  return a.time - b.time;
}

// Active notes, earliest first; equal instants keep the program's order (the sort is stable). Where the engine
// lacks the machine's zone, the program reads their times.
async function activeNotes(notes) {
  const active = notes.filter((n) => ACTIVE.has(n.frontmatter.status));
  const readings =
    active.length === 0 || timeFormats().known
      ? []
      : await machineReadings(active.map((n) => n.frontmatter.scheduledAt));
  return active
    .map((note, i) => {
      const reading = readings[i] ?? null;
      const at = reading?.at ?? new Date(note.frontmatter.scheduledAt);
      return { note, at, time: at.getTime(), local: reading?.local ?? null };
    })
    .sort(earlierFirst);
}

// A plain element drawn by the style: a queue of a thousand notes would otherwise build hundreds of SVG trees.
function glyph(name) {
  const icon = document.createElement("span");
  icon.className = `note-icon ${name}`;
  icon.setAttribute("role", "img");
  icon.setAttribute("aria-label", name);
  return icon;
}

// The note's time, then its image and link icons, each after a blank.
function timeWithIcons(time, entry) {
  const parts = [time];
  if (entry.note.frontmatter.media.length > 0) parts.push(" ", glyph("image"));
  if (LINK.test(entry.note.content)) parts.push(" ", glyph("link"));
  return parts;
}

// The rows of each list with the items they show, in order (undefined for a row not filled yet). Rows are put in,
// filled and taken out only by syncRows.
const listed = new WeakMap();

// Brings a list's rows in line with `items` (each with a `key`), writing into a row only what differs from what
// it showed. A row keeps its element while its key stays listed, the rows of keys that went serve the keys that
// came, and rows are built only beyond the former count. A refresh rewrites every row's text when every note
// changed, yet then moves no row: rows out of view are skipped by the style (content-visibility), so rewriting
// one costs little, while building one costs its style and layout and placing it shifts every row after it.
// `kind.make()` builds an empty row; `kind.fill(row, item, before)` makes a row that showed `before` show `item`.
function syncRows(list, items, kind) {
  const before = listed.get(list) ?? [...list.children].map((row) => ({ row, item: undefined }));
  const byKey = new Map();
  for (const old of before) {
    const key = old.item?.key;
    if (byKey.has(key)) byKey.get(key).push(old);
    else byKey.set(key, [old]);
  }
  const kept = items.map((item) => byKey.get(item.key)?.shift());
  const claimed = new Set(kept);
  const free = before.filter((old) => !claimed.has(old));
  let nextFree = 0;
  let cursor = list.firstElementChild;
  const after = items.map((item, i) => {
    const old = kept[i] ?? free[nextFree++];
    const row = old?.row ?? kind.make();
    kind.fill(row, item, old?.item);
    if (row === cursor) cursor = cursor.nextElementSibling;
    else list.insertBefore(row, cursor);
    return { row, item };
  });
  while (cursor !== null) {
    const next = cursor.nextElementSibling;
    cursor.remove();
    cursor = next;
  }
  listed.set(list, after);
}

// A row of the pending list stands for the note of its id.
function pendingRow(entry, listTime) {
  return {
    key: entry.note.frontmatter.id,
    entry,
    time: listTime(entry),
    media: entry.note.frontmatter.media.length > 0,
    link: LINK.test(entry.note.content),
    text: entry.note.content.slice(0, 80),
  };
}

const PENDING_ROW = {
  make() {
    const row = document.createElement("div");
    row.className = "list-row pending-row";
    const timePart = document.createElement("span");
    timePart.className = "pending-time";
    const textPart = document.createElement("span");
    textPart.className = "pending-text";
    textPart.append("");
    row.append(timePart, textPart);
    return row;
  },
  fill(row, item, before) {
    const [timePart, textPart] = row.children;
    if (before?.media !== item.media || before.link !== item.link)
      timePart.replaceChildren(...timeWithIcons(item.time, item.entry));
    else if (before.time !== item.time) timePart.firstChild.data = item.time;
    if (before?.text !== item.text) textPart.firstChild.data = item.text;
  },
};

function showNextNote(entry, cardTime) {
  const line = el("next-time");
  line.replaceChildren(...timeWithIcons(cardTime(entry), entry));
  const badge = BADGES[entry.note.frontmatter.status];
  if (badge !== undefined) {
    const b = document.createElement("span");
    b.className = `badge ${entry.note.frontmatter.status}`;
    b.textContent = badge;
    line.append(" ", b);
  }
  el("next-preview").textContent = entry.note.content.slice(0, 120);
}

function updatePendingToggle() {
  el("pending-toggle").textContent = open.pending ? "Show less" : `+${el("pending-list").childElementCount} more`;
}

function showNotes(entries) {
  const [first, ...others] = entries;
  const { card: cardTime, list: listTime } = timeFormats();
  el("no-notes").hidden = first !== undefined;
  el("next-note").hidden = first === undefined;
  if (first !== undefined) showNextNote(first, cardTime);
  const list = el("pending-list");
  if (others.length === 0) open.pending = false;
  syncRows(list, others.map((entry) => pendingRow(entry, listTime)), PENDING_ROW);
  list.hidden = !open.pending;
  el("pending-toggle-row").hidden = others.length === 0;
  updatePendingToggle();
}

function activityRow(text, empty = false) {
  return { key: empty ? null : text, text, empty };
}

const ACTIVITY_ROW = {
  make: () => document.createElement("div"),
  fill(row, item, before) {
    if (before?.empty !== item.empty) row.className = item.empty ? "list-row empty" : "list-row";
    if (before?.text !== item.text) row.textContent = item.text;
  },
};

function showActivity(lines) {
  el("activity-latest").textContent = lines.length > 0 ? lines[0] : NO_ACTIVITY;
  syncRows(
    el("activity-list"),
    lines.length > 0 ? lines.map((line) => activityRow(line)) : [activityRow(NO_ACTIVITY, true)],
    ACTIVITY_ROW,
  );
  el("activity-toggle").hidden = lines.length < 2;
}

function showLoginState(loggedIn) {
  setSubstackIndicator(loggedIn);
  el("login-banner").hidden = loggedIn;
  el("main-content").hidden = !loggedIn;
}

// Refreshes are not serialised: each applies its answers as they come, so the last answer wins.
async function refresh() {
  try {
    const entries = await activeNotes(await invoke("list_notes"));
    const loggedIn = await invoke("check_auth").then(
      (answer) => answer === true,
      () => false,
    );
    showLoginState(loggedIn);
    showNotes(entries);
    showActivity(await invoke("get_activity_log"));
  } catch (e) {
    console.error("Failed to refresh status:", e);
    setSubstackIndicator(false);
  }
}

function resize() {
  const height = 320 + (open.pending ? 160 : 0) + (open.activity ? 160 : 0);
  setSize(WIDTH, height).catch(() => {});
}

// The refresh glyph turns once each time the flag goes on; the flag drops 600 ms after the action ends.
function withBusyIcon(action) {
  refreshButton.classList.add("busy");
  return action().finally(() => setTimeout(() => refreshButton.classList.remove("busy"), 600));
}

async function readIntegrationStatus() {
  let status;
  try {
    status = await invoke("get_integration_status");
  } catch {
    el("mcp-indicator").hidden = true;
    return;
  }
  const detected = status?.claude_desktop_detected === true;
  const configured = status?.mcp_configured === true;
  el("mcp-indicator").hidden = !detected;
  setIndicator("mcp", configured, configured ? "Claude MCP: connected" : "Claude MCP: not configured");
  connectEntry.hidden = !detected || configured;
  el("menu-connect-divider").hidden = connectEntry.hidden;
}

async function showAutostart() {
  el("autostart-check").hidden = (await autostart.isEnabled()) !== true;
}

async function toggleAutostart() {
  try {
    if ((await autostart.isEnabled()) === true) await autostart.disable();
    else await autostart.enable();
    await showAutostart();
  } catch (e) {
    console.error("Autostart toggle failed:", e);
  }
}

async function connectClaude() {
  connectEntry.disabled = true;
  connectEntry.textContent = "Installing…";
  try {
    await invoke("run_mcp_setup");
    await readIntegrationStatus();
  } catch (e) {
    console.error("MCP setup failed:", e);
  }
  connectEntry.disabled = false;
  connectEntry.textContent = "Connect Claude Desktop";
}

function checkNow() {
  return withBusyIcon(async () => {
    try {
      await invoke("trigger_check_queue");
    } catch {
      return;
    }
    await refresh();
  });
}

function recover() {
  return withBusyIcon(async () => {
    let summary;
    try {
      summary = await invoke("recover_from_substack");
    } catch (e) {
      console.error("Recovery failed:", e);
      return;
    }
    await refresh();
    console.log(summary);
  });
}

function showLogin() {
  invoke("show_login_window").catch((e) => console.error("Login failed:", e));
}

async function clearLog() {
  try {
    await invoke("clear_activity_log");
  } catch {
    return;
  }
  open.activity = false;
  el("activity-list").hidden = true;
  el("clear-row").hidden = true;
  el("activity-toggle").textContent = "Show more";
  resize();
  await refresh();
}

function togglePending() {
  open.pending = !open.pending;
  el("pending-list").hidden = !open.pending;
  updatePendingToggle();
  resize();
}

function toggleActivity() {
  open.activity = !open.activity;
  el("activity-list").hidden = !open.activity;
  el("clear-row").hidden = !open.activity;
  el("activity-toggle").textContent = open.activity ? "Show less" : "Show more";
  resize();
}

// Menu entries that act elsewhere close the menu first; "Start at Login" keeps it open so the mark changes in
// place.
const closingMenu = (action) => () => {
  menu.hidden = true;
  action();
};

refreshButton.addEventListener("click", () =>
  withBusyIcon(async () => {
    await invoke("trigger_check_queue").catch(() => {});
    await refresh();
  }),
);
el("banner-login").addEventListener("click", showLogin);
el("see-stats").addEventListener("click", () =>
  invoke("open_stats_window").catch((e) => console.error("Failed to open stats:", e)),
);
el("pending-toggle").addEventListener("click", togglePending);
el("activity-toggle").addEventListener("click", toggleActivity);
el("clear-log").addEventListener("click", clearLog);
el("settings").addEventListener("click", () => {
  menu.hidden = !menu.hidden;
});
document.addEventListener("click", (e) => {
  if (menu.contains(e.target) || el("settings").contains(e.target)) return;
  menu.hidden = true;
});
connectEntry.addEventListener("click", closingMenu(connectClaude));
el("menu-check").addEventListener("click", closingMenu(checkNow));
el("menu-recover").addEventListener("click", closingMenu(recover));
el("menu-login").addEventListener("click", closingMenu(showLogin));
el("menu-autostart").addEventListener("click", toggleAutostart);
el("menu-quit").addEventListener("click", () => invoke("quit_app").catch(() => {}));

// At load, without waiting for each other. Events sent before the subscriptions are in place are covered by the
// first refresh.
listen("queue-updated", () => refresh()).catch(() => {});
listen("auth-changed", () => refresh()).catch(() => {});
getVersion().then(
  (version) => {
    el("version").textContent = `v${version}`;
  },
  () => {},
);
showAutostart().catch(() => {
  el("autostart-check").hidden = true;
});
refresh();
readIntegrationStatus();
