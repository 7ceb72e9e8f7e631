// The outside world of the real program's own pages, on the loopback interface: the program's web engine is
// given a local listener as its proxy, which records the host of every connection the engine asks it for
// ("CONNECT fonts.googleapis.com:443") and then closes it, like a network that refuses; while `stalled` is
// set it keeps the connection open and never answers, like a captive portal or a dead link. A request that
// left for the network shows up here; one the program refused never does. No byte leaves the machine. (A
// host-resolver rule would do the same, but the engine splits its flags variable at blanks, and such rules
// need blanks.)
import { createServer } from "node:net";

export class RemoteHosts {
  static async start() {
    const seen = [];
    const held = new Set();
    let remote;
    const server = createServer((socket) => {
      let head = "";
      socket.on("data", (chunk) => {
        head += chunk.toString("latin1");
        if (!head.includes("\r\n")) return;
        const [method, target] = head.split(" ");
        seen.push(method === "CONNECT" ? target.replace(/:443$/, "") : `${method} ${target}`);
        socket.removeAllListeners("data");
        if (remote.stalled) {
          held.add(socket);
          socket.on("close", () => held.delete(socket));
        } else {
          socket.destroy();
        }
      });
      socket.on("error", () => {});
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    remote = new RemoteHosts(server, seen, held);
    return remote;
  }

  constructor(server, seen, held) {
    this.server = server;
    // The hosts (with a port other than 443) that the engine asked for, in order.
    this.seen = seen;
    this.held = held;
    this.stalled = false;
  }

  // Back to closing at once: the held connections end too, so what waited on them fails now.
  stopStalling() {
    this.stalled = false;
    for (const socket of this.held) socket.destroy();
  }

  // The engine's switch that sends every outside request here.
  get engineFlag() {
    return `--proxy-server=http://127.0.0.1:${this.server.address().port}`;
  }

  stop() {
    this.stopStalling();
    return new Promise((resolve) => this.server.close(resolve));
  }
}
