// A private D-Bus session bus for one test, with a desktop-notification server on it that records every
// notification the program sends (notification_server.py): started beside the bus, or, `onDemand`, started by
// the bus itself on the first call to its name, as desktops do. Nothing on the machine's own bus is touched.
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { until } from "./cdp.js";

const here = path.dirname(fileURLToPath(import.meta.url));
// Debian's python3-dbus and python3-gi belong to the system interpreter, whatever else is on PATH.
const systemPython = process.env.QUENLARK_SYSTEM_PYTHON ?? "/usr/bin/python3";

const NAME = "org.freedesktop.Notifications";

// Without a service directory nothing is started on demand, so the bus holds only what the test puts there.
const busConfig = (dir, services) => `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>${services ? `\n  <servicedir>${services}</servicedir>` : ""}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;

// The bus daemon does not watch for its parent's end: should the runner end early, it is ended here.
const running = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

function lines(stream, onLine) {
  let pending = "";
  stream.on("data", (chunk) => {
    pending += chunk.toString();
    const parts = pending.split("\n");
    pending = parts.pop();
    for (const line of parts) if (line.trim() !== "") onLine(line);
  });
}

export class SessionBus {
  static async start({ onDemand = false } = {}) {
    const dir = await mkdtemp(path.join(tmpdir(), "quenlark-bus-"));
    const config = path.join(dir, "bus.conf");
    let services = null;
    if (onDemand) {
      services = path.join(dir, "services");
      await mkdir(services);
      const server = path.join(here, "notification_server.py");
      await writeFile(
        path.join(services, `${NAME}.service`),
        `[D-BUS Service]\nName=${NAME}\nExec=${systemPython} -B ${server} --started-by-bus\n`,
      );
    }
    await writeFile(config, busConfig(dir, services));
    const bus = new SessionBus(dir);
    try {
      await bus.#startDaemon(config);
      if (!onDemand) await bus.#startNotificationServer();
    } catch (e) {
      await bus.stop();
      throw e;
    }
    return bus;
  }

  constructor(dir) {
    this.dir = dir;
    this.address = null;
    this.daemon = null;
    this.server = null;
    this.notifications = [];
    this.log = "";
  }

  // One line of the server's: a notification, or the {"ready": true} it starts with (answers true).
  #record(line) {
    const record = JSON.parse(line);
    if (record.ready) return true;
    this.notifications.push({ title: record.title, body: record.body });
    return false;
  }

  async #startDaemon(config) {
    this.daemon = spawn("dbus-daemon", [`--config-file=${config}`, "--nofork", "--print-address=1"], {
      stdio: ["ignore", "pipe", "pipe"],
    });
    running.add(this.daemon);
    this.daemon.once("exit", () => running.delete(this.daemon));
    this.daemon.stderr.on("data", (chunk) => {
      this.log += chunk.toString();
    });
    // A server the bus starts writes to the bus's own standard output, after the address.
    lines(this.daemon.stdout, (line) => {
      if (this.address === null) this.address = line.trim();
      else this.#record(line);
    });
    this.daemon.once("error", (e) => {
      this.log += `dbus-daemon: ${e.message}\n`;
    });
    await until("the session bus's address", () => this.address ?? (this.daemon.exitCode !== null ? "" : undefined));
    if (!this.address) throw new Error(`dbus-daemon did not start:\n${this.log}`);
  }

  async #startNotificationServer() {
    let ready = false;
    this.server = spawn(systemPython, ["-B", path.join(here, "notification_server.py")], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: this.address },
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.server.stderr.on("data", (chunk) => {
      this.log += chunk.toString();
    });
    lines(this.server.stdout, (line) => {
      if (this.#record(line)) ready = true;
    });
    await until("the notification server on the bus", () => {
      if (this.server.exitCode !== null) throw new Error(`the notification server ended:\n${this.log}`);
      return ready;
    });
  }

  async stop() {
    for (const child of [this.server, this.daemon]) {
      if (child === null || child.exitCode !== null || child.signalCode !== null) continue;
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await ended;
      clearTimeout(timer);
    }
    await rm(this.dir, { recursive: true, force: true });
  }
}
