// The first-launch wizard in headless Chromium, its shell module replaced by a recording double.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { mkdir } from "node:fs/promises";

import { startServer, launchBrowser, openPage, screenshotDir } from "../lib/harness.js";

let server;
let browser;

before(async () => {
  server = await startServer({ stub: true });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const SHORT_DONE = "Quenlark is running in your menu bar.";
const LONG_DONE = "Quenlark is running in your menu bar. You can connect Claude Desktop later from the popup.";

// Opens the wizard with the given scripted answers (see stub/shell.js).
async function wizard(script = {}) {
  const opened = await openPage(browser, `${server.base}/onboarding.html`, {
    init: (s) => {
      window.__stub = { script: s };
    },
    initArg: script,
  });
  await opened.page.waitForFunction(() => window.__stub?.release !== undefined);
  return opened;
}

const calls = (page) => page.evaluate(() => window.__stub.calls.map((c) => `${c.kind}:${c.name}:${JSON.stringify(c.args)}`));
const release = (page, name, answer) => page.evaluate(([n, a]) => window.__stub.release(n, a), [name, answer]);
const visible = (page, selector) => page.locator(selector).isVisible();
const text = (page, selector) => page.locator(selector).innerText();

async function visibleSteps(page) {
  const shown = [];
  for (const step of ["welcome", "connect", "done"]) if (await visible(page, `#step-${step}`)) shown.push(step);
  return shown;
}

async function connectButton(page) {
  const b = page.locator("#connect");
  return { label: await b.innerText(), disabled: await b.isDisabled() };
}

async function shot(page, name) {
  if (!screenshotDir) return;
  await mkdir(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `onboarding-${name}.png`) });
}

test("welcome step at load: mark, texts, one button, no program call", async () => {
  const { page, problems, context } = await wizard();
  assert.equal(await page.title(), "Welcome to Quenlark");
  assert.deepEqual(await visibleSteps(page), ["welcome"]);
  assert.equal(await text(page, "#step-welcome h1"), "Welcome to Quenlark");
  assert.equal(
    await text(page, "#step-welcome .subtitle"),
    "Schedule and manage your Substack notes from the command line — or from Claude.",
  );
  assert.deepEqual(await page.locator("#step-welcome .features li").allInnerTexts(), [
    "Queue notes via terminal or Claude Desktop",
    "Smart scheduling — fills your calendar automatically",
    "Runs quietly in the menu bar",
  ]);
  assert.equal(await text(page, "#get-started"), "Get started");
  const mark = await page.locator("#step-welcome svg.mark").boundingBox();
  assert.deepEqual([mark.width, mark.height], [44, 44]);
  assert.equal(await page.locator("#step-welcome svg.mark").getAttribute("viewBox"), "0 0 200 215");
  assert.deepEqual(await calls(page), []);
  await shot(page, "welcome");
  assert.deepEqual(problems, []);
  await context.close();
});

test("Get started shows the connect step before the status answers, then the detected box", async () => {
  const { page, problems, context } = await wizard({ get_integration_status: [{ hold: true }] });
  await page.click("#get-started");
  assert.deepEqual(await visibleSteps(page), ["connect"]);
  assert.equal(await text(page, "#step-connect h1"), "Connect Claude Desktop");
  assert.equal(
    await text(page, "#step-connect .subtitle"),
    "Quenlark can register itself as an MCP server so Claude can add and manage notes for you.",
  );
  assert.equal(await visible(page, "#box-detected"), false);
  await release(page, "get_integration_status", { ok: true, value: { claude_desktop_detected: true, mcp_configured: false } });
  await page.locator("#box-detected").waitFor();
  assert.equal(await text(page, "#box-detected"), "Claude Desktop detected — ready to connect.");
  assert.equal(await visible(page, "#box-not-detected"), false);
  assert.equal(await visible(page, "#result-area"), false);
  assert.deepEqual(await connectButton(page), { label: "Connect Claude", disabled: false });
  assert.equal(await text(page, "#skip"), "Skip for now");
  assert.deepEqual(await calls(page), ["invoke:get_integration_status:{}"]);
  await shot(page, "connect");
  assert.deepEqual(problems, []);
  await context.close();
});

test("Claude Desktop not found: warning, install disabled, skip leads to the longer done text", async () => {
  const { page, context } = await wizard({
    get_integration_status: [{ ok: true, value: { claude_desktop_detected: false, mcp_configured: false } }],
  });
  await page.click("#get-started");
  await page.locator("#box-not-detected").waitFor();
  assert.equal(
    await text(page, "#box-not-detected"),
    "Claude Desktop not found. You can still use the CLI, or install Claude Desktop later.",
  );
  assert.equal(await visible(page, "#box-detected"), false);
  assert.deepEqual(await connectButton(page), { label: "Connect Claude", disabled: true });
  await shot(page, "not-detected");
  await page.click("#skip");
  assert.deepEqual(await visibleSteps(page), ["done"]);
  assert.equal(await text(page, "#step-done h1"), "You're all set");
  assert.equal(await text(page, "#done-subtitle"), LONG_DONE);
  assert.equal(await visible(page, "#box-restart"), false);
  assert.deepEqual(await calls(page), ["invoke:get_integration_status:{}"]);
  await context.close();
});

test("a failed status call shows neither box and leaves install possible", async () => {
  const { page, context } = await wizard({ get_integration_status: [{ ok: false, error: "boom" }] });
  await page.click("#get-started");
  await page.waitForFunction(() => window.__stub.calls.length === 1);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(await visible(page, "#box-detected"), false);
  assert.equal(await visible(page, "#box-not-detected"), false);
  assert.equal(await visible(page, "#box-error"), false);
  assert.deepEqual(await connectButton(page), { label: "Connect Claude", disabled: false });
  await context.close();
});

test("install: busy label, installed box, Continue leads to done with the restart notice", async () => {
  const { page, problems, context } = await wizard({
    get_integration_status: [{ ok: true, value: { claude_desktop_detected: true, mcp_configured: false } }],
    run_mcp_setup: [{ hold: true }],
  });
  await page.click("#get-started");
  await page.locator("#box-detected").waitFor();
  await page.click("#connect");
  assert.deepEqual(await connectButton(page), { label: "Installing…", disabled: true });
  await page.click("#connect", { force: true });  // a disabled button does nothing
  assert.equal(await visible(page, "#result-area"), false);
  await release(page, "run_mcp_setup", { ok: true, value: null });
  await page.locator("#box-installed").waitFor();
  assert.equal(await visible(page, "#result-area"), true);
  assert.equal(await text(page, "#box-installed"), "MCP server installed. Restart Claude Desktop to activate.");
  assert.equal(await visible(page, "#box-error"), false);
  assert.deepEqual(await connectButton(page), { label: "Continue →", disabled: false });
  await shot(page, "installed");

  await page.click("#connect");
  assert.deepEqual(await visibleSteps(page), ["done"]);
  assert.equal(await text(page, "#done-subtitle"), SHORT_DONE);
  assert.equal(await text(page, "#box-restart"), "Restart Claude Desktop once to activate the MCP integration.");
  assert.equal(await text(page, "#start"), "Start using Quenlark");
  await shot(page, "done");
  assert.deepEqual(await calls(page), ["invoke:get_integration_status:{}", "invoke:run_mcp_setup:{}"]);
  assert.deepEqual(problems, []);
  await context.close();
});

test("a failed install shows the error as text and Retry runs the install again", async () => {
  const error = "quenlark-mcp not found in the app bundle; <b>build</b> it & retry";
  const { page, context } = await wizard({
    get_integration_status: [{ ok: true, value: { claude_desktop_detected: true, mcp_configured: true } }],
    run_mcp_setup: [{ ok: false, error }, { ok: true, value: null }],
  });
  await page.click("#get-started");
  await page.click("#connect");
  await page.locator("#box-error").waitFor();
  assert.equal(await text(page, "#box-error"), `Setup failed: ${error}`);
  assert.equal(await page.locator("#box-error b").count(), 0);
  assert.equal(await visible(page, "#box-installed"), false);
  assert.deepEqual(await connectButton(page), { label: "Retry", disabled: false });
  await shot(page, "failed");

  await page.click("#connect");
  await page.locator("#box-installed").waitFor();
  assert.deepEqual(await connectButton(page), { label: "Continue →", disabled: false });
  // Each result box stays once shown.
  assert.equal(await visible(page, "#box-error"), true);
  assert.deepEqual(await calls(page), [
    "invoke:get_integration_status:{}",
    "invoke:run_mcp_setup:{}",
    "invoke:run_mcp_setup:{}",
  ]);
  await context.close();
});

test("skip after a successful install: longer text, no restart notice", async () => {
  const { page, context } = await wizard({
    get_integration_status: [{ ok: true, value: { claude_desktop_detected: true, mcp_configured: false } }],
  });
  await page.click("#get-started");
  await page.click("#connect");
  await page.locator("#box-installed").waitFor();
  await page.click("#skip");
  assert.deepEqual(await visibleSteps(page), ["done"]);
  assert.equal(await text(page, "#done-subtitle"), LONG_DONE);
  assert.equal(await visible(page, "#box-restart"), false);
  await context.close();
});

test("Start using Quenlark completes onboarding; a failure changes nothing and may be retried", async () => {
  const { page, problems, context } = await wizard({
    complete_onboarding: [{ ok: false, error: "Cannot write setup flag: Permission denied" }],
  });
  await page.click("#get-started");
  await page.click("#skip");
  await page.click("#start");
  await page.waitForFunction(() => window.__stub.calls.length === 2);
  assert.deepEqual(await visibleSteps(page), ["done"]);
  assert.equal(await text(page, "#done-subtitle"), LONG_DONE);
  await page.click("#start");
  await page.waitForFunction(() => window.__stub.calls.length === 3);
  assert.deepEqual((await calls(page)).slice(1), ["invoke:complete_onboarding:{}", "invoke:complete_onboarding:{}"]);
  assert.deepEqual(problems, []);
  await context.close();
});

test("the look: palette, sizes, hidden elements take no room", async () => {
  const { page, context } = await wizard({
    get_integration_status: [{ ok: true, value: { claude_desktop_detected: false, mcp_configured: false } }],
  });
  const style = (selector, props) =>
    page.locator(selector).evaluate((e, p) => {
      const cs = getComputedStyle(e);
      return Object.fromEntries(p.map((k) => [k, cs.getPropertyValue(k)]));
    }, props);

  assert.deepEqual(await style("body", ["background-color", "user-select", "overflow"]), {
    "background-color": "rgb(245, 242, 238)",
    "user-select": "none",
    overflow: "hidden",
  });
  assert.match((await style("body", ["font-family"]))["font-family"], /^"Rethink Sans", system-ui/);
  const box = await page.locator(".wizard").boundingBox();
  assert.equal(box.width, 460);
  assert.equal(Math.round(box.x), 50);
  assert.equal(Math.round(box.y + box.height / 2), 260);  // centred in the 520 px window
  assert.deepEqual(await style("#step-welcome h1", ["font-size", "font-weight", "color"]), {
    "font-size": "22px",
    "font-weight": "700",
    color: "rgb(26, 26, 26)",
  });
  assert.deepEqual(await style("#get-started", ["background-color", "color", "font-size", "font-weight", "border-radius"]), {
    "background-color": "rgb(230, 126, 81)",
    color: "rgb(255, 255, 255)",
    "font-size": "14px",
    "font-weight": "600",
    "border-radius": "8px",
  });
  await page.hover("#get-started");
  assert.equal((await style("#get-started", ["background-color"]))["background-color"], "rgb(208, 106, 63)");
  const welcomeButton = await page.locator("#get-started").boundingBox();
  assert.equal(welcomeButton.width, 460 - 88);  // the full width of its step

  await page.click("#get-started");
  await page.locator("#box-not-detected").waitFor();
  assert.deepEqual(await style("#connect", ["background-color", "cursor"]), {
    "background-color": "rgb(232, 184, 158)",
    cursor: "not-allowed",
  });
  assert.deepEqual(await style("#box-not-detected", ["color", "background-color", "padding", "border-radius"]), {
    color: "rgb(154, 74, 26)",
    "background-color": "rgb(254, 243, 236)",
    padding: "11px 14px",
    "border-radius": "10px",
  });
  assert.deepEqual(await style("#skip", ["border", "color", "font-weight"]), {
    border: "1px solid rgb(216, 212, 206)",
    color: "rgb(85, 85, 85)",
    "font-weight": "500",
  });
  await page.hover("#skip");
  assert.deepEqual(await style("#skip", ["border-color", "color"]), {
    "border-color": "rgb(74, 155, 155)",
    color: "rgb(74, 155, 155)",
  });
  const skip = await page.locator("#skip").boundingBox();
  const connect = await page.locator("#connect").boundingBox();
  assert.equal(skip.width, connect.width);
  assert.equal(connect.x - (skip.x + skip.width), 10);
  assert.equal(skip.height, connect.height);

  // Hidden boxes leave no gap: the warning sits 14 px under the subtitle, the buttons 18 px under it.
  const subtitle = await page.locator("#step-connect .subtitle").boundingBox();
  const warning = await page.locator("#box-not-detected").boundingBox();
  assert.equal(Math.round(warning.y - (subtitle.y + subtitle.height)), 14);
  assert.equal(Math.round(skip.y - (warning.y + warning.height)), 18);
  await context.close();
});

test("without the font service the page renders in the system font and touches no other host", async () => {
  const { page, offsite, context } = await wizard();
  const cdp = await context.newCDPSession(page);
  await cdp.send("DOM.enable");
  await cdp.send("CSS.enable");
  const { root } = await cdp.send("DOM.getDocument");
  const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#step-welcome h1" });
  const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
  assert.ok(fonts.length > 0);
  for (const f of fonts) assert.doesNotMatch(f.familyName, /Rethink/);
  // The only outside requests are the font service's stylesheet (blocked here); nothing else leaves the page.
  for (const url of offsite) assert.match(url, /^https:\/\/fonts\.(googleapis|gstatic)\.com\//);
  await context.close();
});
