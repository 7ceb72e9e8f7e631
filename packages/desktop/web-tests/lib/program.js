// Starts the real quenlark-desktop with a temporary HOME and the web engine's debugging server on a loopback
// port, collects its diagnostic lines, and ends it (with everything it started) whatever happens.
import { spawn } from "node:child_process";
import { createServer } from "node:net";

import { listTargets, sleep, until } from "./cdp.js";

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Should the test runner end early (its own time-out, a signal), no program outlives it.
const running = new Set();
const killAll = () => {
  for (const pid of running) {
    try {
      process.kill(-pid, "SIGKILL");
    } catch {}
  }
};
process.on("exit", killAll);
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.once(signal, () => {
    killAll();
    process.exit(128 + (signal === "SIGINT" ? 2 : 15));
  });
}

export class DesktopProgram {
  // `env`: further variables for the program (the Substack origin, the session bus, the time zone).
  constructor(binary, home, { env = {} } = {}) {
    this.binary = binary;
    this.home = home;
    this.extraEnv = env;
    this.output = "";
    // Each diagnostic line with the time it arrived: { at (ms since 1970), text }.
    this.lines = [];
    this.child = null;
    this.exit = null;
    this.port = null;
  }

  // The engine refuses port 0, so a free port is chosen here; another process may take it first, hence the
  // retries.
  async start({ attempts = 3, timeout = 30000 } = {}) {
    for (let attempt = 1; attempt <= attempts; attempt++) {
      const port = await freePort();
      this.#spawn(port);
      const outcome = await until(
        "the debugging server",
        () => {
          if (this.output.includes(`DevTools listening on ws://127.0.0.1:${port}/`)) return "up";
          if (/Cannot start http server for devtools/.test(this.output)) return "port taken";
          if (this.exit !== null) return "ended";
          return undefined;
        },
        { timeout },
      ).catch(() => "timed out");
      if (outcome === "up") {
        this.port = port;
        return;
      }
      await this.stop();
      if (outcome !== "port taken" || attempt === attempts) {
        throw new Error(`the program's debugging server did not start (${outcome}):\n${this.output}`);
      }
    }
  }

  #spawn(port) {
    const env = { ...process.env, ...this.extraEnv, HOME: this.home, QUENLARK_SHELL_TRACE: "1" };
    // Everything the program and its web engine keep goes below the temporary HOME.
    for (const name of ["XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"]) delete env[name];
    env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${port}`;
    this.output = "";
    this.lines = [];
    this.exit = null;
    // Its own process group, so the web engine's helper processes end with it.
    this.child = spawn(this.binary, [], { env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
    if (this.child.pid !== undefined) running.add(this.child.pid);
    const collector = () => {
      let partial = "";
      return (chunk) => {
        const text = chunk.toString();
        this.output += text;
        const parts = (partial + text).split("\n");
        partial = parts.pop();
        const at = Date.now();
        for (const line of parts) this.lines.push({ at, text: line });
      };
    };
    this.child.stdout.on("data", collector());
    this.child.stderr.on("data", collector());
    this.child.on("exit", (code, signal) => {
      this.exit = { code, signal };
    });
    this.child.on("error", (e) => {
      this.output += `\nspawn error: ${e.message}\n`;
      this.exit ??= { code: null, signal: null, error: e.message };
    });
  }

  get running() {
    return this.child !== null && this.exit === null;
  }

  targets() {
    return listTargets(this.port);
  }

  waitForLine(text, timeout = 30000) {
    return until(`the program line "${text}"`, () => {
      if (this.output.includes(text)) return true;
      if (this.exit !== null) throw new Error(`the program ended (${JSON.stringify(this.exit)})`);
      return undefined;
    }, { timeout });
  }

  waitForTarget(url, timeout = 30000) {
    return until(`a page at ${url}`, async () => (await this.targets()).find((t) => t.url === url), { timeout });
  }

  waitForExit(timeout) {
    return until("the program's end", () => this.exit !== null, { timeout }).then(
      () => true,
      () => false,
    );
  }

  // SIGTERM, then SIGKILL; afterwards the whole process group is killed so no helper outlives the test.
  async stop() {
    if (this.child === null) return;
    const group = -this.child.pid;
    if (this.exit === null) {
      try {
        this.child.kill("SIGTERM");
      } catch {}
      if (!(await this.waitForExit(10000))) {
        try {
          this.child.kill("SIGKILL");
        } catch {}
        await this.waitForExit(5000);
      }
    }
    try {
      process.kill(group, "SIGKILL");
    } catch {}
    running.delete(this.child.pid);
    await sleep(100);
  }
}
