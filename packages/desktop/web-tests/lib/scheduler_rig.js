// The real desktop program with a fresh HOME, pointed at the Substack stand-in and at a private session bus
// whose notification server records what the program announces. Page commands and events reach the test
// through shell.js in a page of the program's own, never through a page's controls.
import { createHash } from "node:crypto";
import { mkdir, mkdtemp, readdir, readFile, rename, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";

import { PageSession, sleep, until } from "./cdp.js";
import { callTool, callTools } from "./mcp.js";
import { DesktopProgram } from "./program.js";
import { SessionBus } from "./session_bus.js";
import { Standin } from "./standin.js";

const ORIGIN = "quenlark://localhost";
// A zone with an offset, so the program's local times and the UTC trigger times differ.
export const TIME_ZONE = "Europe/Berlin";
export const EMAIL = "writer@example.com";
export const PASSWORD = "correct horse";

// The note fingerprint: SHA-256 of body, "|" and time; its first 8 bytes in hexadecimal.
export const contentHash = (body, scheduledAt) =>
  createHash("sha256").update(`${body}|${scheduledAt}`, "utf8").digest("hex").slice(0, 16);

export class ProgramPage {
  // The page of the window main: events reach only the pages of the windows main and stats. Until the
  // popover page is embedded, main shows an error page; the wizard's page, one of ours, takes its place.
  static async open(program) {
    await program.waitForLine("[shell] window main loaded");
    const target = await program.waitForTarget(`${ORIGIN}/index.html`);
    const session = await PageSession.connect(target);
    if (!(await session.evaluate(() => location.href.startsWith("quenlark://")))) {
      await session.send("Page.navigate", { url: `${ORIGIN}/onboarding.html` });
    }
    // The page's own module instance of shell.js, so answers and events arrive through its bridge.
    await until("the page's bridge", () =>
      session.evaluate(async () => {
        if (window.quenlarkBridge === undefined || document.readyState !== "complete") return false;
        if (window.quenlarkTest === undefined) {
          const shell = await import(new URL("shell.js", location.href).href);
          const events = [];
          for (const name of ["auth-changed", "queue-updated"]) {
            await shell.listen(name, (e) => events.push({ event: e.event, payload: e.payload }));
          }
          window.quenlarkTest = { shell, events };
        }
        return true;
      }),
    );
    return new ProgramPage(program, session);
  }

  constructor(program, session) {
    this.program = program;
    this.session = session;
  }

  // An attached debugging session costs the program CPU time of its own: a measurement leaves it while
  // it waits, and comes back to the same page.
  detach() {
    this.session.close();
  }

  async attach() {
    const target = (await this.program.targets()).find((t) => t.id === this.session.target.id);
    if (target === undefined) throw new Error("the window main's page is gone");
    this.session = await PageSession.connect(target);
  }

  // { ok, value } or { ok: false, error } as the command answered.
  invoke(command, args = {}, { timeout = 150000 } = {}) {
    return this.session.evaluate(
      async ({ command, args }) => {
        try {
          return { ok: true, value: await window.quenlarkTest.shell.invoke(command, args) };
        } catch (e) {
          return { ok: false, error: String(e) };
        }
      },
      { command, args },
      { timeout },
    );
  }

  async call(command, args = {}, options) {
    const answer = await this.invoke(command, args, options);
    if (!answer.ok) throw new Error(`${command}: ${answer.error}`);
    return answer.value;
  }

  events(name) {
    return this.session.evaluate(
      (name) => window.quenlarkTest.events.filter((e) => e.event === name).map((e) => e.payload),
      name,
    );
  }

  // Activity entries without their time of day, newest first.
  async activity() {
    return (await this.call("get_activity_log")).map((entry) => entry.replace(/^\d\d:\d\d \u2014 /, ""));
  }

  close() {
    this.session.close();
  }
}

export class SchedulerRig {
  // `setUp`: a data directory past its first launch, so no wizard window opens. `busOnDemand`: the bus starts
  // the notification server on the first call to its name, instead of the server waiting there. `timeZone`:
  // the TZ of the program and of the tool server. `host`: the name the program's Substack origin gives the
  // stand-in in place of 127.0.0.1 (something in `env` then has to make it resolve). `env`: further variables
  // for the program.
  static async start(
    name,
    {
      desktop = process.env.QUENLARK_DESKTOP,
      setUp = false,
      busOnDemand = false,
      timeZone = TIME_ZONE,
      host = null,
      env = {},
    } = {},
  ) {
    if (!desktop) throw new Error("QUENLARK_DESKTOP names the desktop program");
    const rig = new SchedulerRig(desktop);
    rig.timeZone = timeZone;
    try {
      rig.home = await mkdtemp(path.join(tmpdir(), `quenlark-${name}-`));
      if (setUp) {
        await mkdir(path.join(rig.home, ".veltmarsh"), { recursive: true });
        await writeFile(path.join(rig.home, ".veltmarsh", ".setup-complete"), "");
      }
      rig.bus = await SessionBus.start({ onDemand: busOnDemand });
      rig.standin = await Standin.start();
      await rig.standin.control("POST", "config", { email: EMAIL, password: PASSWORD });
      rig.origin = host === null ? rig.standin.origin : `http://${host}:${new URL(rig.standin.origin).port}`;
      rig.env = {
        ...env,
        QUENLARK_SUBSTACK_ORIGIN: rig.origin,
        DBUS_SESSION_BUS_ADDRESS: rig.bus.address,
        TZ: timeZone,
      };
      rig.program = new DesktopProgram(desktop, rig.home, { env: rig.env });
      await rig.program.start();
      rig.page = await ProgramPage.open(rig.program);
    } catch (e) {
      await rig.stop();
      throw e;
    }
    return rig;
  }

  constructor(desktop) {
    this.desktop = desktop;
    this.mcpBinary = path.join(path.dirname(desktop), "quenlark-mcp");
    this.timeZone = TIME_ZONE;
    this.home = null;
    this.bus = null;
    this.standin = null;
    this.origin = null;
    this.program = null;
    this.page = null;
  }

  get queueDir() {
    return path.join(this.home, ".veltmarsh", "queue");
  }

  get archiveDir() {
    return path.join(this.home, ".veltmarsh", "archive");
  }

  // A failure carries what the program wrote meanwhile.
  explain(e) {
    if (e instanceof Error && this.program) e.message += `\n--- program output ---\n${this.program.output}`;
    return e;
  }

  async stop() {
    if (this.program?.running && this.page) {
      // The program may end before it answers: the call is sent, not awaited.
      await this.page.session
        .send("Runtime.evaluate", { expression: 'window.quenlarkTest.shell.invoke("quit_app")' }, { timeout: 3000 })
        .catch(() => {});
      await this.program.waitForExit(10000);
    }
    this.page?.close();
    await this.program?.stop();
    await this.standin?.stop();
    await this.bus?.stop();
    if (this.home) await rm(this.home, { recursive: true, force: true });
  }

  // Logs in the way a user does: the login window on the stand-in's sign-in form, typed into and sent;
  // the program's watcher then takes the session cookie and closes the window.
  async signIn() {
    await this.page.call("show_login_window");
    const target = await this.program.waitForTarget(`${this.origin}/sign-in`);
    const form = await PageSession.connect(target);
    try {
      await until("the sign-in form", () =>
        form.evaluate(() => document.readyState === "complete" && document.getElementById("sign-in-submit") !== null),
      );
      await form.click("#email");
      await form.send("Input.insertText", { text: EMAIL });
      await form.click("#password");
      await form.send("Input.insertText", { text: PASSWORD });
      await form.click("#sign-in-submit", { closesPage: true });
    } finally {
      form.close();
    }
    await this.program.waitForLine("[auth] Found substack.sid — storing cookie");
    await until("the login window to close", async () =>
      !(await this.program.targets()).some((t) => t.url.startsWith(this.origin)),
    );
  }

  mcp(name, args) {
    return callTool(this.mcpBinary, { home: this.home, env: { TZ: this.timeZone } }, name, args);
  }

  mcpSession(calls) {
    return callTools(this.mcpBinary, { home: this.home, env: { TZ: this.timeZone } }, calls);
  }

  // Starts checks with the page command until `probe` answers (a check of the timer may do the work too;
  // a command that meets a running check answers at once, so the loop simply asks again).
  async checkUntil(what, probe, { timeout = 90000 } = {}) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const answer = await this.page.invoke("trigger_check_queue");
      if (!answer.ok) throw new Error(`trigger_check_queue failed: ${answer.error}`);
      const value = await probe();
      if (value !== undefined && value !== false) return value;
      if (Date.now() >= deadline) throw new Error(`no check brought ${what} within ${timeout} ms`);
      await sleep(200);
    }
  }

  notes() {
    return this.page.call("list_notes");
  }

  async note(id) {
    return (await this.notes()).find((n) => n.frontmatter.id === id);
  }

  async queueFiles() {
    return (await readdir(this.queueDir).catch(() => [])).filter((f) => f.endsWith(".md")).sort();
  }

  // Replaces a note file the way an editor that saves through a new file does: readers see the old text or
  // the new one, never a part.
  async rewrite(file, change) {
    const text = await readFile(file, "utf8");
    const temp = path.join(path.dirname(file), `.${path.basename(file)}.edit`);
    await writeFile(temp, change(text));
    await rename(temp, file);
  }
}
