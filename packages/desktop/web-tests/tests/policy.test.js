// Every page carries in its own head the content-security policy that the program serves with it (the program
// adds only its script directive), so a page opened anywhere runs under the same rules. The program's text is
// read from its source, wherever in the desktop package that file lives.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";

import { webDir } from "../lib/harness.js";

const desktopDir = path.dirname(webDir);
const PAGES = ["index.html", "stats.html", "onboarding.html"];

async function* sources(dir) {
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    if (entry.name.startsWith(".") || entry.name === "node_modules" || entry.name.startsWith("build")) continue;
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) yield* sources(full);
    else if (entry.name.endsWith(".cpp")) yield full;
  }
}

// The concatenated string literals of the body of base_content_security_policy().
async function programPolicy() {
  for await (const file of sources(desktopDir)) {
    const text = await readFile(file, "utf8");
    const start = text.search(/std::string base_content_security_policy\(\)\s*\{/);
    if (start < 0) continue;
    const body = text.slice(start, text.indexOf("\n}", start));
    // Literals and comments in one pass, so a "//" inside a literal stays part of it.
    return [...body.matchAll(/"((?:[^"\\]|\\.)*)"|\/\/[^\n]*/g)]
      .filter((m) => m[1] !== undefined)
      .map((m) => m[1])
      .join("");
  }
  throw new Error(`no definition of base_content_security_policy() below ${desktopDir}`);
}

test("each page declares the policy the program serves", async () => {
  const policy = await programPolicy();
  assert.match(policy, /^default-src 'self'; style-src /);
  for (const page of PAGES) {
    const html = await readFile(path.join(webDir, page), "utf8");
    const declared = [...html.matchAll(/<meta\s+http-equiv="Content-Security-Policy"\s+content="([^"]*)"/g)];
    assert.equal(declared.length, 1, page);
    assert.equal(declared[0][1], policy, page);
  }
});
