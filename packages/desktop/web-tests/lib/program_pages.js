// The program's own pages as the tests meet them over the debugging protocol: a session that collects page
// errors, the way the pages ask the program to quit, and pictures of a page for a person to look at.
import { mkdir, mkdtemp, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

import { PageSession } from "./cdp.js";

export const ORIGIN = "quenlark://localhost";

export const screenshotDir = process.env.QUENLARK_SCREENSHOT_DIR
  ? path.join(process.env.QUENLARK_SCREENSHOT_DIR, "program")
  : null;

// A temporary HOME whose data directory is already in use: the program starts without its first-launch
// wizard, with the tray icon and the hidden popover only.
export async function homeInUse(prefix) {
  const home = await mkdtemp(path.join(tmpdir(), prefix));
  await mkdir(path.join(home, ".veltmarsh"), { recursive: true });
  await writeFile(path.join(home, ".veltmarsh", ".setup-complete"), "");
  return home;
}

// A session on the page target with `pageErrors`: exceptions and console errors, as they arrive.
export async function openPage(target) {
  const s = await PageSession.connect(target);
  const pageErrors = [];
  s.on("Runtime.exceptionThrown", ({ exceptionDetails: d }) =>
    pageErrors.push(`page error: ${d.exception?.description ?? d.text}`),
  );
  s.on("Runtime.consoleAPICalled", ({ type, args }) => {
    if (type === "error") pageErrors.push(`console error: ${args.map((a) => a.value ?? a.description).join(" ")}`);
  });
  await s.send("Runtime.enable");
  return { s, pageErrors };
}

// Asks the program to quit the way its pages do (the command quit_app over a page's bridge); false when no
// page of ours is left to ask.
export async function quitThroughPage(program) {
  const ours = (await program.targets().catch(() => [])).filter((t) => t.url.startsWith(`${ORIGIN}/`));
  for (const target of ours) {
    const s = await PageSession.connect(target).catch(() => null);
    if (s === null) continue;
    const sent = await s
      .evaluate(async () => {
        if (window.quenlarkBridge === undefined) return false;
        const bridge = await window.quenlarkBridge;
        bridge.invoke(1, "quit_app", "{}");
        return true;
      })
      // The program may end before the answer arrives.
      .catch(() => s.closed);
    s.close();
    if (sent) return true;
  }
  return false;
}

// A failure carries the program's diagnostic lines, which tell what it did meanwhile.
export const withProgramOutput = (program, body) => async () => {
  try {
    await body();
  } catch (e) {
    e.message += `\n--- program output ---\n${program().output}`;
    throw e;
  }
};

// The page as the engine painted it, into the build folder's screenshots (when the runner names one).
export async function pageScreenshot(s, name) {
  if (screenshotDir === null) return;
  await mkdir(screenshotDir, { recursive: true });
  const { data } = await s.send("Page.captureScreenshot", { format: "png" });
  await writeFile(path.join(screenshotDir, `${name}.png`), Buffer.from(data, "base64"));
}
