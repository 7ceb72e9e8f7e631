// Serves the page files from 127.0.0.1 and drives Debian's Chromium through playwright-core.
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { readFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
export const webDir = path.resolve(here, "../../web");
const stubShell = path.resolve(here, "../stub/shell.js");

// The build installs playwright-core into its own folder and names it here; by hand, `npm ci` in web-tests.
const modulesDir = process.env.QUENLARK_NODE_MODULES ?? path.resolve(here, "../node_modules");
const { chromium } = createRequire(path.join(modulesDir, "resolve.js"))("playwright-core");

export const screenshotDir = process.env.QUENLARK_SCREENSHOT_DIR ?? null;

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

// `stub`: answer /shell.js with the recording double instead of the real module.
export async function startServer({ stub = true } = {}) {
  const server = createServer(async (req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
    const file =
      stub && urlPath === "/shell.js" ? stubShell : path.resolve(webDir, "." + path.posix.normalize(urlPath));
    if (file !== stubShell && !file.startsWith(webDir + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": types[path.extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { base: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

// `env`: further variables for the browser (TZ, for a zone its own zone data does not hold).
export function launchBrowser({ env } = {}) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    env: env === undefined ? undefined : { ...process.env, ...env },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // No name resolves except the loopback server: the font service's hints and links go nowhere.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    ],
  });
}

// Opens a page the size of its window. `init` runs before any page script (with `initArg`); `context` adds
// options of the browser context (time zone, locale, permissions) and `prepare(context)` runs before the page
// loads (to install a fake clock, say). The page's console lines are collected as "type: text" in `logs`.
// `routes` ([pattern, handler] pairs) take outside requests before they are refused; `waitUntil` is the page
// state that opening waits for (its load event unless told).
export async function openPage(
  browser,
  url,
  { width = 560, height = 520, init, initArg, context: options, prepare, routes = [], waitUntil = "load" } = {},
) {
  const context = await browser.newContext({ viewport: { width, height }, ...options });
  if (prepare) await prepare(context);
  const page = await context.newPage();
  const problems = [];
  const offsite = [];
  const logs = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    logs.push(`${m.type()}: ${m.text()}`);
    if (m.type() === "error" && /Refused|Content Security Policy/.test(m.text())) problems.push(m.text());
  });
  await page.route(/^https?:\/\/(?!127\.0\.0\.1[:/])/, (route) => {
    offsite.push(route.request().url());
    return route.abort();
  });
  for (const [pattern, handler] of routes) await page.route(pattern, handler);
  if (init) await page.addInitScript(init, initArg);
  await page.goto(url, { waitUntil });
  return { page, context, problems, offsite, logs };
}
