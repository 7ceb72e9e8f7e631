// The first launch inside the real desktop program: the wizard window of a fresh HOME installs the tool server
// and registers it with Claude Desktop when its button is clicked, then finishing it marks the first launch done
// and closes the window. The pages are driven over the web engine's debugging protocol; the program is found
// through QUENLARK_DESKTOP (its tool server sits beside it).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdtemp, mkdir, readFile, rm, stat } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { until } from "../lib/cdp.js";
import { DesktopProgram } from "../lib/program.js";
import {
  ORIGIN,
  openPage,
  pageScreenshot,
  quitThroughPage,
  withProgramOutput as guardedByOutput,
} from "../lib/program_pages.js";
import { RemoteHosts } from "../lib/remote_hosts.js";

const binary = process.env.QUENLARK_DESKTOP;
const popoverPageSource = fileURLToPath(new URL("../../web/index.html", import.meta.url));

let home;
let program;
let remote;
const sessions = [];
const FONT_HOSTS = ["fonts.googleapis.com", "fonts.gstatic.com"];

before(async () => {
  assert.ok(binary, "QUENLARK_DESKTOP names the desktop program");
  home = await mkdtemp(path.join(tmpdir(), "quenlark-wizard-"));
  // Claude Desktop counts as installed when its folder exists; its configuration file does not yet.
  await mkdir(path.join(home, ".config", "Claude"), { recursive: true });
  // Every request that leaves the engine for the network arrives at a local listener instead. The flags
  // replace the program's own default (no GPU when run as root), so they carry it too.
  remote = await RemoteHosts.start();
  program = new DesktopProgram(binary, home, {
    env: { QTWEBENGINE_CHROMIUM_FLAGS: `--disable-gpu ${remote.engineFlag}` },
  });
  await program.start();
});

after(async () => {
  for (const s of sessions) s.close();
  if (program?.running && (await quitThroughPage(program))) await program.waitForExit(10000);
  await program?.stop();
  await remote?.stop();
  if (home) await rm(home, { recursive: true, force: true });
});

const withProgramOutput = (body) => guardedByOutput(() => program, body);

async function open(target) {
  const opened = await openPage(target);
  sessions.push(opened.s);
  return opened;
}

const state = (s) =>
  s.evaluate(() => {
    const shown = (id) => {
      const el = document.getElementById(id);
      return el !== null && !el.hidden && el.getClientRects().length > 0;
    };
    const connect = document.getElementById("connect");
    return {
      ready: document.readyState === "complete",
      onScreen: document.visibilityState === "visible",
      welcome: shown("step-welcome"),
      connect: shown("step-connect"),
      done: shown("step-done"),
      detected: shown("box-detected"),
      notDetected: shown("box-not-detected"),
      installed: shown("box-installed"),
      installedText: document.getElementById("box-installed")?.textContent,
      error: shown("box-error") ? document.getElementById("box-error").textContent : null,
      button: connect?.textContent,
      buttonDisabled: connect?.disabled,
      restart: shown("box-restart"),
      doneSubtitle: document.getElementById("done-subtitle")?.textContent,
    };
  });

test("the popover window loads its page without a page error; its font requests reach the font service", {
  timeout: 60000,
  skip: existsSync(popoverPageSource) ? false : "the program embeds no popover page (web/index.html) yet",
}, withProgramOutput(async () => {
  await program.waitForLine("[shell] window main loaded");
  const target = await program.waitForTarget(`${ORIGIN}/index.html`);
  const { s, pageErrors } = await open(target);
  const failedLoads = [];
  const requests = new Map();
  let loaded = false;
  s.on("Network.requestWillBeSent", ({ requestId, request }) => requests.set(requestId, request.url));
  s.on("Network.loadingFailed", ({ requestId, errorText }) =>
    failedLoads.push({ url: requests.get(requestId), errorText }),
  );
  // Errors about our own files (a module served with the wrong type, say) and refusals by the page's policy.
  s.on("Log.entryAdded", ({ entry }) => {
    if (entry.level !== "error") return;
    if (entry.url?.startsWith(`${ORIGIN}/`) || /Refused|Content Security Policy/.test(entry.text)) {
      pageErrors.push(`${entry.text} (${entry.url ?? "no address"})`);
    }
  });
  s.on("Page.loadEventFired", () => {
    loaded = true;
  });
  await s.send("Log.enable");
  await s.send("Network.enable");
  await s.send("Page.enable");
  // The first load happened before anyone listened: load the page again, watching this time.
  await s.send("Page.reload", { ignoreCache: true });
  await until("the popover page's load event", () => loaded, { timeout: 20000 });

  const href = await s.evaluate(() => location.href);
  assert.equal(href, `${ORIGIN}/index.html`, "the popover page itself failed to load");
  const ownFailures = failedLoads.filter((f) => f.url?.startsWith(`${ORIGIN}/`));
  assert.deepEqual(ownFailures, [], "files of the popover page failed to load");
  assert.deepEqual(pageErrors, []);
  assert.match(program.output, /\[shell\] window main loaded ok/);

  // The font's stylesheet went out to the network (where the listener ends it): not refused by the program.
  await until("the font service's stylesheet request on the network", () => remote.seen.includes(FONT_HOSTS[0]));
  assert.deepEqual(remote.seen.filter((h) => !FONT_HOSTS.includes(h)), [], "requests to other hosts left");
  for (const f of failedLoads) {
    assert.ok(FONT_HOSTS.includes(new URL(f.url).hostname), `${f.url} failed: ${f.errorText}`);
    assert.notEqual(f.errorText, "net::ERR_NETWORK_ACCESS_DENIED", `${f.url} was refused`);
  }
}));

test("the program's pages reach no outside origin but the font service's, even past their policy", {
  timeout: 60000,
  skip: existsSync(popoverPageSource) ? false : "the program embeds no popover page (web/index.html) yet",
}, withProgramOutput(async () => {
  const { s } = await open(await program.waitForTarget(`${ORIGIN}/index.html`));
  const failed = new Map();
  const requests = new Map();
  s.on("Network.requestWillBeSent", ({ requestId, request }) => requests.set(requestId, request.url));
  s.on("Network.loadingFailed", ({ requestId, errorText }) => failed.set(requests.get(requestId), errorText));
  await s.send("Network.enable");
  await s.send("Page.enable");
  // The page's policy would stop a script's requests by itself; without it the program's own fence shows.
  await s.send("Page.setBypassCSP", { enabled: true });
  try {
    await s.send("Page.reload", { ignoreCache: true });
    await until("the popover page again", () => s.evaluate(() => document.readyState === "complete"));
    const fontFiles = remote.seen.filter((h) => h === FONT_HOSTS[1]).length;
    const outside = ["https://elsewhere.example/x", "http://127.0.0.1:9/", "https://fonts.gstatic.com.elsewhere.example/"];
    const answers = await s.evaluate(
      (urls) => Promise.all(urls.map((u) => fetch(u, { mode: "no-cors" }).then(() => "answered", () => "refused"))),
      [...outside, "https://fonts.gstatic.com/s/x.woff2"],
    );
    assert.deepEqual(answers, ["refused", "refused", "refused", "refused"]);
    for (const url of outside) assert.equal(failed.get(url), "net::ERR_BLOCKED_BY_CLIENT", url);
    await until("the font-file origin reached", () => remote.seen.filter((h) => h === FONT_HOSTS[1]).length > fontFiles);

    // A top-level navigation, which no policy governs, does not leave either.
    await s.evaluate(() => {
      location.href = "https://elsewhere.example/page";
      return true;
    });
    await until("the navigation refused", () => failed.get("https://elsewhere.example/page"));
    assert.equal(failed.get("https://elsewhere.example/page"), "net::ERR_BLOCKED_BY_CLIENT");
    assert.deepEqual(remote.seen.filter((h) => !FONT_HOSTS.includes(h)), [], "requests to other hosts left");
  } finally {
    await s.send("Page.setBypassCSP", { enabled: false });
    await s.send("Page.navigate", { url: `${ORIGIN}/index.html` });
  }
}));

// A network that takes the connection and never answers (a captive portal, a dead link) holds a request until
// the engine gives up on it, half a minute later. Nothing of a page may wait for the font service's answer: the
// wizard paints its welcome step at once and works, the popover's script runs and fills it, all while the
// font's stylesheet has been asked for and is still held. Each page is loaded anew under that network; the time
// allowed is far under the engine's half minute and far over a local page's load.
test("through a network that never answers, the wizard and the popover paint and run without the web font", {
  timeout: 60000,
  skip: existsSync(popoverPageSource) ? false : "the program embeds no popover page (web/index.html) yet",
}, withProgramOutput(async () => {
  const PATIENCE = { timeout: 10000, interval: 50 };
  const { s: wizard, pageErrors } = await open(await program.waitForTarget(`${ORIGIN}/onboarding.html`));
  const { s: popover } = await open(await program.waitForTarget(`${ORIGIN}/index.html`));
  // The font's stylesheet request of a page: whether it went out, and how it ended (null while under way).
  const watchStylesheet = async (s) => {
    const request = { asked: false, ended: null };
    const ids = new Set();
    s.on("Network.requestWillBeSent", ({ requestId, request: { url } }) => {
      if (!url.startsWith("https://fonts.googleapis.com/css2?family=Rethink+Sans:")) return;
      ids.add(requestId);
      request.asked = true;
    });
    s.on("Network.loadingFinished", ({ requestId }) => {
      if (ids.has(requestId)) request.ended = "loaded";
    });
    s.on("Network.loadingFailed", ({ requestId, errorText }) => {
      if (ids.has(requestId)) request.ended = errorText;
    });
    await s.send("Network.enable");
    return request;
  };
  const loadedAt = (s) => s.evaluate(() => performance.timeOrigin);
  const before = { wizard: await loadedAt(wizard), popover: await loadedAt(popover) };
  const stylesheet = { wizard: await watchStylesheet(wizard), popover: await watchStylesheet(popover) };
  remote.stalled = true;
  try {
    await wizard.send("Page.reload", { ignoreCache: true });
    await popover.send("Page.reload", { ignoreCache: true });
    await until(
      "the wizard painted anew, its welcome step on screen",
      async () => {
        const painted = await wizard.evaluate(
          () => performance.getEntriesByType("paint").some((e) => e.name === "first-contentful-paint"),
        );
        const st = await state(wizard);
        return (await loadedAt(wizard)) > before.wizard && painted && st.ready && st.onScreen && st.welcome;
      },
      PATIENCE,
    );
    await until(
      "the popover's script run anew",
      async () =>
        (await loadedAt(popover)) > before.popover &&
        (await popover.evaluate(
          () => document.readyState === "complete" && document.getElementById("version").textContent === "v0.7.0",
        )),
      PATIENCE,
    );
    await until("the font's stylesheet asked for by both pages", () =>
      stylesheet.wizard.asked && stylesheet.popover.asked,
    );
    await pageScreenshot(wizard, "wizard-network-never-answers");

    // The wizard works meanwhile: its first button asks the program and shows the answer.
    await wizard.click("#get-started");
    await until("the connect step with Claude Desktop detected", async () => {
      const st = await state(wizard);
      return st.connect && st.detected && !st.buttonDisabled;
    }, PATIENCE);
    assert.deepEqual(stylesheet, {
      wizard: { asked: true, ended: null },
      popover: { asked: true, ended: null },
    }, "the font's stylesheet was not held all the while");
    assert.ok(remote.held.size > 0, "no connection was held: the network answered");
    assert.deepEqual(pageErrors, []);
  } finally {
    remote.stopStalling();
    // The welcome step again, for the first launch below.
    await wizard.send("Page.reload", { ignoreCache: true });
  }
}));

const FIRST_LAUNCH = "first launch: Connect Claude installs and registers the tool server, finishing closes the wizard";
test(FIRST_LAUNCH, { timeout: 90000 }, withProgramOutput(async () => {
  const dataDir = path.join(home, ".veltmarsh");
  const installedServer = path.join(dataDir, "bin", "quenlark-mcp");
  const claudeConfig = path.join(home, ".config", "Claude", "claude_desktop_config.json");
  const builtServer = path.join(path.dirname(binary), "quenlark-mcp");

  // Connect only once the page has loaded: the target is listed from the window's first, empty document on.
  await program.waitForLine("[shell] window onboarding loaded ok");
  const target = await program.waitForTarget(`${ORIGIN}/onboarding.html`);
  assert.equal(target.title, "Welcome to Quenlark");
  const { s, pageErrors } = await open(target);
  await until("the wizard's welcome step on screen", async () => {
    const st = await state(s);
    return st.ready && st.onScreen && st.welcome && !st.connect && !st.done;
  });
  await assert.rejects(stat(path.join(dataDir, ".setup-complete")), { code: "ENOENT" });

  await s.click("#get-started");
  const connectStep = await until("the connect step with Claude Desktop detected", async () => {
    const st = await state(s);
    return st.connect && st.detected && !st.buttonDisabled ? st : undefined;
  });
  assert.equal(connectStep.welcome, false);
  assert.equal(connectStep.notDetected, false);
  assert.equal(connectStep.button, "Connect Claude");
  await assert.rejects(stat(installedServer), { code: "ENOENT" });

  await s.click("#connect");
  const result = await until(
    "the result of the installation",
    async () => {
      const st = await state(s);
      return st.installed || st.error !== null ? st : undefined;
    },
    { timeout: 20000 },
  );
  assert.equal(result.error, null, `the page reported: ${result.error}`);
  assert.equal(result.installedText, "MCP server installed. Restart Claude Desktop to activate.");
  assert.equal(result.button, "Continue →");
  assert.equal(result.buttonDisabled, false);

  const info = await stat(installedServer);
  assert.equal(info.mode & 0o7777, 0o755);
  assert.ok(
    (await readFile(installedServer)).equals(await readFile(builtServer)),
    "the installed tool server differs from the built one",
  );
  const expected = { mcpServers: { quenlark: { args: [], command: installedServer } } };
  const configText = await readFile(claudeConfig, "utf8");
  assert.deepEqual(JSON.parse(configText), expected);
  assert.equal(configText, JSON.stringify(expected, null, 2), "the configuration's rendering");
  // The program's lines can reach this process after the page has shown the step's result.
  await program.waitForLine(`Installed MCP binary to ${installedServer}\n`);
  await program.waitForLine(`Injected quenlark into Claude Desktop config at ${claudeConfig}\n`);

  await s.click("#connect");
  const done = await until("the done step", async () => {
    const st = await state(s);
    return st.done ? st : undefined;
  });
  assert.equal(done.connect, false);
  assert.equal(done.restart, true);
  assert.equal(done.doneSubtitle, "Quenlark is running in your menu bar.");
  await assert.rejects(stat(path.join(dataDir, ".setup-complete")), { code: "ENOENT" });
  assert.deepEqual(pageErrors, []);

  await s.click("#start", { closesPage: true });
  await until("the first-launch marker", () => stat(path.join(dataDir, ".setup-complete")).then(() => true));
  await until("the wizard window to close", async () => {
    const targets = await program.targets();
    return !targets.some((t) => t.url === `${ORIGIN}/onboarding.html`);
  });
  assert.equal((await stat(path.join(dataDir, ".setup-complete"))).size, 0);
  // A tray program: closing its last visible window does not end it.
  await new Promise((r) => setTimeout(r, 500));
  assert.ok(program.running, `the program ended with the wizard:\n${program.output}`);
}));
