// A desktop of its own for a test: a private X server (Xvfb) with a window manager (openbox, which keeps the
// work area clear of panels the way desktop environments do), a system tray host (trayer) at the top or the
// bottom edge, and Debian's X tools to click, read window positions, read the clipboard and photograph the
// screen. Every process started here ends when the test process ends.
import { execFile, spawn } from "node:child_process";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { deflateSync } from "node:zlib";

import { until } from "./cdp.js";

const started = new Set();
process.on("exit", () => {
  for (const child of started) {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
  }
});

function launch(command, args, env) {
  const child = spawn(command, args, { env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  started.add(child);
  child.output = "";
  // Standard output alone too: Xvfb writes its display number there, and warnings of its own to the error
  // stream, ahead of the number when another server took a display first.
  child.stdoutText = "";
  child.ended = false;
  child.stdout.on("data", (chunk) => {
    child.stdoutText += chunk.toString();
    child.output += chunk.toString();
  });
  child.stderr.on("data", (chunk) => {
    child.output += chunk.toString();
  });
  child.on("exit", () => {
    child.ended = true;
  });
  child.on("error", (e) => {
    child.output += `\nspawn error: ${e.message}\n`;
    child.ended = true;
  });
  return child;
}

async function end(child) {
  if (child === null || child === undefined) return;
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {}
  await until(`${child.spawnfile} to end`, () => child.ended, { timeout: 5000 }).catch(() => {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
  });
  started.delete(child);
}

// The reason to skip a test that needs these tools, or false when all are there.
export async function skipWithout(names) {
  const found = await Promise.all(
    names.map(
      (name) =>
        new Promise((resolve) => execFile("sh", ["-c", `command -v ${name}`], (e) => resolve(e ? name : null))),
    ),
  );
  const missing = found.filter((n) => n !== null);
  return missing.length > 0 ? `missing tools: ${missing.join(", ")}` : false;
}

export class Desktop {
  // `size`: the screen in pixels, "1920x1080".
  static async start({ size = "1920x1080", home }) {
    const server = launch("Xvfb", ["-displayfd", "1", "-screen", "0", `${size}x24`, "-nolisten", "tcp"], process.env);
    const number = await until("the X server's display number", () => {
      if (server.ended) throw new Error(`Xvfb ended: ${server.output}`);
      const m = /^(\d+)\n/.exec(server.stdoutText);
      return m ? m[1] : undefined;
    }).catch(async (e) => {
      await end(server);
      throw new Error(`${e.message}; Xvfb said: ${server.output}`);
    });
    const desktop = new Desktop(server, `:${number}`, home);
    // No session bus: the tray icon then goes through the X tray protocol that trayer speaks.
    desktop.env = { ...process.env, DISPLAY: desktop.display, HOME: home, DBUS_SESSION_BUS_ADDRESS: "disabled:" };
    desktop.wm = launch("openbox", ["--sm-disable"], desktop.env);
    // A desktop that never came up is ended here, since no caller holds it to end it: its processes would keep
    // the test process alive.
    await until("the window manager", async () => {
      if (desktop.wm.ended) throw new Error(`openbox ended: ${desktop.wm.output}`);
      return /window id # 0x/.test(await desktop.x("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"]));
    }).catch(async (e) => {
      await desktop.stop();
      throw e;
    });
    return desktop;
  }

  constructor(server, display, home) {
    this.server = server;
    this.display = display;
    this.home = home;
    this.tray = null;
  }

  async stop() {
    await end(this.tray);
    await end(this.wm);
    await end(this.server);
  }

  // Runs an X tool on this display; its standard output.
  x(command, args) {
    return new Promise((resolve, reject) =>
      execFile(command, args, { env: this.env, timeout: 10000 }, (e, stdout, stderr) =>
        e ? reject(new Error(`${command} ${args.join(" ")}: ${stderr || e.message}`)) : resolve(stdout),
      ),
    );
  }

  // [x, y, width, height] of the usable part of the screen, as the window manager publishes it.
  async workArea() {
    const text = await this.x("xprop", ["-root", "_NET_WORKAREA"]);
    const m = /=\s*(-?\d+), (-?\d+), (\d+), (\d+)/.exec(text);
    return m ? m.slice(1).map(Number) : null;
  }

  // A tray host panel along the top or bottom edge, right-aligned, 24 px high; ends the previous one. Waits
  // until the window manager has taken the panel out of the work area.
  async startTray(edge) {
    await end(this.tray);
    const [, , , screenHeight] = await this.screenSize();
    this.tray = launch(
      "trayer",
      ["--edge", edge, "--align", "right", "--widthtype", "request", "--height", "24", "--SetDockType", "true",
        "--SetPartialStrut", "true", "--tint", "0x303030", "--transparent", "false"],
      this.env,
    );
    const expectedTop = edge === "top" ? 24 : 0;
    await until(`the work area beside a ${edge} panel`, async () => {
      if (this.tray.ended) throw new Error(`trayer ended: ${this.tray.output}`);
      const area = await this.workArea();
      return area !== null && area[1] === expectedTop && area[3] === screenHeight - 24;
    });
  }

  async screenSize() {
    const text = await this.x("xwininfo", ["-root"]);
    const w = Number(/Width: (\d+)/.exec(text)[1]);
    const h = Number(/Height: (\d+)/.exec(text)[1]);
    return [0, 0, w, h];
  }

  // Windows below `parent` (default: the whole screen) whose name is `name` or passes it (a function):
  // { id, name, x, y, width, height } with absolute positions. Names outside Latin-1 come as xwininfo prints
  // them, in octal escapes.
  async windowsNamed(name, parent = "-root") {
    const args = parent === "-root" ? ["-root", "-tree"] : ["-id", parent, "-tree"];
    const text = await this.x("xwininfo", args);
    const matches = typeof name === "function" ? name : (n) => n === name;
    const found = [];
    const line = /^\s*(0x[0-9a-f]+) "([^"]*)".*?\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+([+-]-?\d+)([+-]-?\d+)\s*$/gm;
    for (const m of text.matchAll(line)) {
      if (!matches(m[2])) continue;
      found.push({ id: m[1], name: m[2], x: Number(m[5]), y: Number(m[6]), width: Number(m[3]), height: Number(m[4]) });
    }
    return found;
  }

  // The program's icon as embedded in the tray host's panel.
  async trayIcon(name) {
    const panels = await this.windowsNamed("panel");
    for (const panel of panels) {
      const icons = await this.windowsNamed(name, panel.id);
      if (icons.length > 0) return icons[0];
    }
    return undefined;
  }

  // Whether the window is mapped and viewable now.
  async viewable(id) {
    return /Map State: IsViewable/.test(await this.x("xwininfo", ["-id", id]));
  }

  click(x, y) {
    return this.x("xdotool", ["mousemove", String(x), String(y), "click", "1"]);
  }

  // The text on the CLIPBOARD selection; an error when nobody owns it.
  clipboard() {
    return this.x("xclip", ["-o", "-selection", "clipboard"]);
  }

  // A picture of the whole screen as PNG.
  async screenshot(file) {
    const xwd = await new Promise((resolve, reject) =>
      execFile("xwd", ["-root", "-silent"], { env: this.env, encoding: "buffer", maxBuffer: 64 << 20 }, (e, out) =>
        e ? reject(e) : resolve(out),
      ),
    );
    await mkdir(path.dirname(file), { recursive: true });
    await writeFile(file, xwdToPng(xwd));
  }
}

// An xwd dump of a TrueColor screen (24 or 32 bits per pixel) as PNG (RGB, unfiltered rows).
function xwdToPng(xwd) {
  const field = (i) => xwd.readUInt32BE(i * 4);
  const [headerSize, width, height, byteOrder, bitsPerPixel, bytesPerLine] = [0, 4, 5, 7, 11, 12].map(field);
  const [redMask, greenMask, blueMask, ncolors] = [14, 15, 16, 19].map(field);
  if (bitsPerPixel !== 24 && bitsPerPixel !== 32) throw new Error(`xwd: ${bitsPerPixel} bits per pixel`);
  const bytes = bitsPerPixel / 8;
  const data = headerSize + ncolors * 12;
  const shift = (mask) => Math.clz32(1) - Math.clz32(mask & -mask);
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      const at = data + y * bytesPerLine + x * bytes;
      const p = byteOrder === 0 ? xwd.readUIntLE(at, bytes) : xwd.readUIntBE(at, bytes);
      raw[row + 1 + x * 3] = (p & redMask) >>> shift(redMask);
      raw[row + 2 + x * 3] = (p & greenMask) >>> shift(greenMask);
      raw[row + 3 + x * 3] = (p & blueMask) >>> shift(blueMask);
    }
  }
  const chunk = (type, body) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(body.length, 0);
    head.write(type, 4, "latin1");
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
    return Buffer.concat([head, body, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
