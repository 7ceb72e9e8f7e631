// The web font of the three pages, in headless Chromium with the recording double of shell.js. The font
// service may be slow or out of reach; a page must not wait for it: it paints in the fallback face and runs its
// script while the service holds the font's stylesheet, and takes the web font when the stylesheet arrives.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";

import { openPage } from "../lib/harness.js";
import { useStubbedPages } from "../lib/stubbed.js";

const pages = useStubbedPages();

const STYLESHEET = /^https:\/\/fonts\.googleapis\.com\/css2\?family=Rethink\+Sans:/;
const FONT_FILES = /^https:\/\/fonts\.gstatic\.com\//;
// The font file the stand-in service hands out: a face that no page names, so where it shows, the web font
// took its place.
const FACE_FILE = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
const FACE = "DejaVu Sans Mono";
const SERVED_STYLESHEET = `@font-face {
  font-family: "Rethink Sans";
  font-weight: 400 700;
  font-display: swap;
  src: url(https://fonts.gstatic.com/s/rethinksans/stand-in.ttf) format("truetype");
}`;
// How long the test waits for what must not wait for the font service: the service is held all the while, so
// a page that waits for it never gets there.
const PATIENCE = 15000;

const PAGES = [
  { page: "wizard", file: "onboarding.html", heading: "#step-welcome h1", text: "Welcome to Quenlark" },
  { page: "popover", file: "index.html", heading: ".brand h1", text: "Quenlark" },
  { page: "statistics window", file: "stats.html", heading: ".header h1", text: "Notes Stats" },
];

// The faces the engine drew the element's text with.
async function facesOf(cdp, selector) {
  const { root } = await cdp.send("DOM.getDocument");
  const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
  const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
  return fonts.map((f) => f.familyName);
}

for (const { page: name, file, heading, text } of PAGES) {
  const title = `the ${name} paints and runs while the font's stylesheet is held, and takes the font when it comes`;
  test(title, { timeout: 60000 }, async () => {
    const face = await readFile(FACE_FILE);
    let stylesheetAsked;
    const stylesheet = new Promise((resolve) => {
      stylesheetAsked = resolve;
    });
    const { page, context, problems } = await openPage(pages.browser, `${pages.base}/${file}`, {
      init: () => {
        window.__stub = { script: { "app.version": { ok: true, value: "0.7.0" } } };
      },
      waitUntil: "commit",
      routes: [
        // Taken and never answered, until the test answers it below.
        [STYLESHEET, (route) => stylesheetAsked(route)],
        [
          FONT_FILES,
          (route) =>
            route.fulfill({ body: face, contentType: "font/ttf", headers: { "access-control-allow-origin": "*" } }),
        ],
      ],
    });
    try {
      // Painted, with its text, and its script (with the shell module it imports) has run.
      await page.waitForFunction(
        (selector) =>
          performance.getEntriesByType("paint").some((e) => e.name === "first-contentful-paint") &&
          window.__stub.release !== undefined &&
          document.querySelector(selector).checkVisibility(),
        heading,
        { timeout: PATIENCE, polling: 50 },
      );
      await page.waitForFunction(() => document.readyState === "complete", null, { timeout: PATIENCE });
      assert.equal(await page.locator(heading).innerText(), text);
      const cdp = await context.newCDPSession(page);
      await cdp.send("DOM.enable");
      await cdp.send("CSS.enable");
      assert.ok(!(await facesOf(cdp, heading)).includes(FACE), "the web font before its stylesheet came");

      // The page still asks for the font, and takes it when its stylesheet comes.
      const held = await stylesheet;
      await held.fulfill({ body: SERVED_STYLESHEET, contentType: "text/css; charset=utf-8" });
      const deadline = Date.now() + PATIENCE;
      while (!(await facesOf(cdp, heading)).includes(FACE)) {
        assert.ok(Date.now() < deadline, `the heading's faces stayed ${await facesOf(cdp, heading)}`);
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
}
