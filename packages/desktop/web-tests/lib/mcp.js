// The tool server as an assistant runs it: one quenlark-mcp process per conversation, JSON lines on its
// standard input and output, ended by closing its input.
import { spawn } from "node:child_process";

// Runs the tool calls [{ name, arguments }] in one process, in order; answers [{ text, isError }].
export function callTools(binary, { home, env = {} }, calls) {
  const requests = [
    { jsonrpc: "2.0", id: 0, method: "initialize", params: { protocolVersion: "2024-11-05", capabilities: {} } },
    { jsonrpc: "2.0", method: "notifications/initialized" },
    ...calls.map((call, i) => ({ jsonrpc: "2.0", id: i + 1, method: "tools/call", params: call })),
  ];
  return new Promise((resolve, reject) => {
    const child = spawn(binary, [], { env: { ...process.env, ...env, HOME: home }, stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    let errors = "";
    const timer = setTimeout(() => child.kill("SIGKILL"), 20000);
    child.stdout.on("data", (chunk) => {
      out += chunk.toString();
    });
    child.stderr.on("data", (chunk) => {
      errors += chunk.toString();
    });
    child.once("error", reject);
    // "close", not "exit": the process can end before its output has been read.
    child.once("close", (code, signal) => {
      clearTimeout(timer);
      const answers = new Map();
      for (const line of out.split("\n")) {
        if (line.trim() === "") continue;
        const message = JSON.parse(line);
        answers.set(message.id, message);
      }
      const results = calls.map((_, i) => answers.get(i + 1));
      if (code !== 0 || results.some((r) => r?.result === undefined)) {
        reject(new Error(`quenlark-mcp ended (${code ?? signal}) without every answer:\n${out}\n${errors}`));
        return;
      }
      resolve(results.map((r) => ({ text: r.result.content[0].text, isError: r.result.isError === true })));
    });
    child.stdin.end(requests.map((r) => JSON.stringify(r)).join("\n") + "\n");
  });
}

// One tool call in a process of its own; a tool error becomes an exception.
export async function callTool(binary, options, name, args) {
  const [answer] = await callTools(binary, options, [{ name, arguments: args }]);
  if (answer.isError) throw new Error(`${name}: ${answer.text}`);
  return JSON.parse(answer.text);
}
