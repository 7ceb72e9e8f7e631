// The tray icon of the real program in a real system tray: a desktop of its own (Xvfb, openbox, trayer) where
// the icon is clicked with xdotool. The popover shows inside the usable part of the screen, clear of the
// panel at the top or at the bottom, a second click hides it, and so does a focus loss once 300 ms have passed
// since it was shown.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { rm } from "node:fs/promises";
import path from "node:path";

import { sleep, until } from "../lib/cdp.js";
import { DesktopProgram } from "../lib/program.js";
import {
  ORIGIN,
  homeInUse,
  openPage,
  quitThroughPage,
  screenshotDir,
  withProgramOutput,
} from "../lib/program_pages.js";
import { Desktop, skipWithout } from "../lib/x11.js";

const binary = process.env.QUENLARK_DESKTOP;
const skip = await skipWithout(["Xvfb", "openbox", "trayer", "xdotool", "xwininfo", "xprop", "xwd", "xmessage"]);

let home;
let desktop;
let program;
let popoverPage;
const guarded = (body) => withProgramOutput(() => program, body);

before(async () => {
  if (skip) return;
  assert.ok(binary, "QUENLARK_DESKTOP names the desktop program");
  home = await homeInUse("quenlark-tray-");
  desktop = await Desktop.start({ home });
  await desktop.startTray("top");
  process.env.DISPLAY = desktop.display;
  process.env.DBUS_SESSION_BUS_ADDRESS = desktop.env.DBUS_SESSION_BUS_ADDRESS;
  program = new DesktopProgram(binary, home);
  await program.start();
  await program.waitForLine("[shell] window main loaded ok");
  const target = await program.waitForTarget(`${ORIGIN}/index.html`);
  popoverPage = await openPage(target);
});

after(async () => {
  popoverPage?.s.close();
  if (program?.running && (await quitThroughPage(program))) await program.waitForExit(10000);
  await program?.stop();
  await desktop?.stop();
  if (home) await rm(home, { recursive: true, force: true });
});

const popoverWindow = async () => (await desktop.windowsNamed("Quenlark")).find((w) => w.width === 350);
const shownPopover = () =>
  until("the popover on screen", async () => {
    const w = await popoverWindow();
    return w !== undefined && (await desktop.viewable(w.id)) ? w : undefined;
  });
const hiddenPopover = () =>
  until("the popover hidden", async () => {
    const w = await popoverWindow();
    return w === undefined || !(await desktop.viewable(w.id));
  });

// Two clicks within the double-click interval (400 ms by default) make a double click, which the tray
// ignores: the clicks here are single ones.
let lastClick = 0;
async function clickIcon() {
  const icon = await until("the tray icon in the panel", () => desktop.trayIcon("Quenlark"));
  const at = { x: icon.x + Math.floor(icon.width / 2), y: icon.y + Math.floor(icon.height / 2) };
  await sleep(Math.max(0, lastClick + 600 - Date.now()));
  await desktop.click(at.x, at.y);
  lastClick = Date.now();
  return at;
}

// Shows the popover with a click on the icon and checks where it went: the rule (centred under the click,
// at the top) moved into the work area.
async function showAndCheckPlacement(edge) {
  const [areaX, areaY, areaW, areaH] = await desktop.workArea();
  const click = await clickIcon();
  const w = await shownPopover();
  const expectedX = Math.min(Math.max(click.x - 175, 0), areaX + areaW - w.width);
  assert.deepEqual({ x: w.x, y: w.y }, { x: expectedX, y: areaY }, `placement with the panel at the ${edge}`);
  assert.ok(w.y + w.height <= areaY + areaH, "the popover's bottom edge stays above a bottom panel");
  if (screenshotDir !== null) await desktop.screenshot(path.join(screenshotDir, `tray-${edge}.png`));
  return w;
}

const shows = () => program.output.split("[shell] window main shown").length - 1;

test("panel at the top: the popover shows below it and on the screen, a second click hides it", { skip, timeout: 60000 },
  guarded(async () => {
    await showAndCheckPlacement("top");
    await clickIcon();
    await hiddenPopover();
  }),
);

test("a focus loss 300 ms after the show hides the popover", { skip, timeout: 60000 }, guarded(async () => {
  // Another program's window to move the focus to.
  const other = await desktop.x("sh", ["-c", "xmessage -geometry +200+400 'another program' >/dev/null 2>&1 & echo $!"]);
  try {
    const window = await until("the other window", async () => (await desktop.windowsNamed("xmessage"))[0]);
    const before = shows();
    await clickIcon();
    const popover = await shownPopover();
    const shownAt = Date.now();
    // The window can be on the screen before the program's line about it reaches this process.
    await until("the program's line about the show", () => shows() > before);
    assert.equal(shows(), before + 1);
    await until("the popover to hold the focus", async () =>
      Number((await desktop.x("xdotool", ["getactivewindow"])).trim()) === Number(popover.id),
    );
    // The program's clock started before ours saw the window: waiting 300 ms from here is past its rule.
    await sleep(Math.max(0, 350 - (Date.now() - shownAt)));
    await desktop.click(window.x + 20, window.y + 10);
    await hiddenPopover();
  } finally {
    process.kill(Number(other.trim()), "SIGTERM");
  }
}));

test("panel at the bottom: the popover stays clear of it, also when the page grows it to 640", { skip, timeout: 60000 },
  guarded(async () => {
    await desktop.startTray("bottom");
    await until("the icon in the bottom panel", async () => ((await desktop.trayIcon("Quenlark"))?.y ?? 0) > 1000);
    const w = await showAndCheckPlacement("bottom");
    const [, areaY, , areaH] = await desktop.workArea();
    // The page resizes its own window when the user opens both lists.
    await popoverPage.s.evaluate(() => import("./shell.js").then((shell) => shell.setSize(350, 640)));
    const grown = await until("the popover grown to 640", async () => {
      const now = await popoverWindow();
      return now?.height === 640 ? now : undefined;
    });
    assert.equal(grown.y, w.y);
    assert.ok(grown.y + grown.height <= areaY + areaH, "the grown popover's bottom edge stays above the panel");
    await clickIcon();
    await hiddenPopover();
    // Shown again at its grown size.
    await showAndCheckPlacement("bottom");
    assert.deepEqual(popoverPage.pageErrors, []);
  }),
);
