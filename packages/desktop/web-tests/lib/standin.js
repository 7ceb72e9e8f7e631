// The loopback Substack stand-in (tools/substack-standin) as a child process, and its control API.
import { spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const script = process.env.QUENLARK_STANDIN ?? path.resolve(here, "../../../../tools/substack-standin/standin.py");

export class Standin {
  static async start({ python = process.env.QUENLARK_PYTHON ?? "python3" } = {}) {
    // It ends by itself when its standard input closes, so it never outlives the test runner.
    const child = spawn(python, ["-B", script, "--port", "0", "--print-port"], { stdio: ["pipe", "pipe", "pipe"] });
    let errors = "";
    child.stderr.on("data", (chunk) => {
      errors += chunk.toString();
    });
    const port = await new Promise((resolve, reject) => {
      let out = "";
      child.stdout.on("data", (chunk) => {
        out += chunk.toString();
        const line = out.split("\n");
        if (line.length > 1) resolve(Number(line[0]));
      });
      child.once("exit", (code) => reject(new Error(`the stand-in ended (${code}): ${errors}`)));
      child.once("error", reject);
    });
    return new Standin(child, port);
  }

  constructor(child, port) {
    this.child = child;
    this.origin = `http://127.0.0.1:${port}`;
  }

  async control(method, name, body) {
    const res = await fetch(`${this.origin}/__standin/${name}`, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(10000),
    });
    const answer = await res.json();
    if (!res.ok) throw new Error(`stand-in ${method} ${name}: ${res.status} ${JSON.stringify(answer)}`);
    return answer;
  }

  // The request log, filtered by method and a path pattern (a regular expression's source).
  async requests({ method, path: pattern, since = 0 } = {}) {
    const query = new URLSearchParams({ since: String(since) });
    if (method) query.set("method", method);
    if (pattern) query.set("path", pattern);
    return (await this.control("GET", `requests?${query}`)).requests;
  }

  state() {
    return this.control("GET", "state");
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const ended = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    await ended;
    clearTimeout(timer);
  }
}
