// What the real program meets outside itself in the page tests: the loopback Substack stand-in
// (tools/substack-standin) and the tool server quenlark-mcp as the assistant starts it, a subprocess that
// speaks JSON lines on its standard input and output.
import { spawn } from "node:child_process";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { until } from "./cdp.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const standinScript =
  process.env.QUENLARK_STANDIN ?? path.resolve(here, "../../../../tools/substack-standin/standin.py");

export class Standin {
  static async start({ email, password }) {
    const child = spawn(process.env.QUENLARK_PYTHON ?? "python3", [standinScript, "--port", "0", "--print-port",
      "--email", email, "--password", password], { stdio: ["pipe", "pipe", "pipe"] });
    let output = "";
    child.stderr.on("data", (chunk) => {
      output += chunk.toString();
    });
    const port = await new Promise((resolve, reject) => {
      const lines = createInterface({ input: child.stdout });
      lines.once("line", (line) => resolve(Number(line)));
      child.once("exit", (code) => reject(new Error(`the stand-in ended (${code}): ${output}`)));
    });
    process.on("exit", () => child.kill("SIGKILL"));
    return new Standin(child, `http://127.0.0.1:${port}`);
  }

  constructor(child, origin) {
    this.child = child;
    this.origin = origin;
  }

  // The control API: `/__standin/<name>`, JSON both ways.
  async control(method, name, body) {
    const res = await fetch(`${this.origin}/__standin/${name}`, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await res.json();
    if (!res.ok) throw new Error(`stand-in ${method} ${name}: ${res.status} ${JSON.stringify(answer)}`);
    return answer;
  }

  requests(query) {
    return this.control("GET", `requests?bodies=0&${query}`).then((a) => a.requests);
  }

  // Closing its standard input ends it.
  stop() {
    this.child.stdin.end();
    return until("the stand-in's end", () => this.child.exitCode !== null || this.child.signalCode !== null, {
      timeout: 5000,
    }).catch(() => this.child.kill("SIGKILL"));
  }
}

// One session of the tool server with the given HOME, as an assistant client holds it.
export class ToolServer {
  static async start(binary, home) {
    const child = spawn(binary, [], { env: { ...process.env, HOME: home }, stdio: ["pipe", "pipe", "pipe"] });
    const server = new ToolServer(child);
    await server.request("initialize", {
      protocolVersion: "2024-11-05",
      capabilities: {},
      clientInfo: { name: "quenlark-page-tests", version: "1" },
    });
    child.stdin.write(`${JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" })}\n`);
    return server;
  }

  constructor(child) {
    this.child = child;
    this.nextId = 1;
    this.pending = new Map();
    this.stderr = "";
    child.stderr.on("data", (chunk) => {
      this.stderr += chunk.toString();
    });
    createInterface({ input: child.stdout }).on("line", (line) => {
      const message = JSON.parse(line);
      this.pending.get(message.id)?.(message);
      this.pending.delete(message.id);
    });
  }

  request(method, params) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${method}: no answer; stderr: ${this.stderr}`)), 10000);
      this.pending.set(id, (message) => {
        clearTimeout(timer);
        if (message.error) reject(new Error(`${method}: ${JSON.stringify(message.error)}`));
        else resolve(message.result);
      });
      this.child.stdin.write(`${JSON.stringify({ jsonrpc: "2.0", id, method, params })}\n`);
    });
  }

  // The tool's text answer parsed as JSON; a tool failure is an error here.
  async call(name, args) {
    const result = await this.request("tools/call", { name, arguments: args });
    const text = result.content?.[0]?.text;
    if (result.isError) throw new Error(`${name}: ${text}`);
    return JSON.parse(text);
  }

  close() {
    this.child.stdin.end();
    return new Promise((resolve) => {
      if (this.child.exitCode !== null) resolve();
      else this.child.once("exit", resolve);
    });
  }
}
