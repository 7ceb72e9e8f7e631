// The first-launch wizard: welcome, connect Claude Desktop, done. There is no way back to an earlier step.
import "./font.js";
import { invoke } from "./shell.js";

const el = (id) => document.getElementById(id);

const steps = { welcome: el("step-welcome"), connect: el("step-connect"), done: el("step-done") };
const connectButton = el("connect");
const SUBTITLE_DONE = "Quenlark is running in your menu bar.";
const SUBTITLE_SKIPPED =
  "Quenlark is running in your menu bar. You can connect Claude Desktop later from the popup.";

let installed = false;

function errorText(e) {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

function showStep(name) {
  for (const step of Object.values(steps)) step.hidden = true;
  steps[name].hidden = false;
}

function showDone(withRestartNotice) {
  el("done-subtitle").textContent = withRestartNotice ? SUBTITLE_DONE : SUBTITLE_SKIPPED;
  el("box-restart").hidden = !withRestartNotice;
  showStep("done");
}

async function getStarted() {
  showStep("connect");
  let status;
  try {
    status = await invoke("get_integration_status");
  } catch {
    // Without an answer the user can still install or skip.
    return;
  }
  if (status?.claude_desktop_detected === true) {
    el("box-detected").hidden = false;
  } else {
    el("box-not-detected").hidden = false;
    connectButton.disabled = true;
  }
}

async function install() {
  connectButton.disabled = true;
  connectButton.textContent = "Installing…";
  try {
    await invoke("run_mcp_setup");
    installed = true;
    el("result-area").hidden = false;
    el("box-installed").hidden = false;
    connectButton.textContent = "Continue →";
  } catch (e) {
    el("result-area").hidden = false;
    el("box-error").textContent = `Setup failed: ${errorText(e)}`;
    el("box-error").hidden = false;
    connectButton.textContent = "Retry";
  }
  connectButton.disabled = false;
}

el("get-started").addEventListener("click", getStarted);
connectButton.addEventListener("click", () => (installed ? showDone(true) : install()));
el("skip").addEventListener("click", () => showDone(false));
el("start").addEventListener("click", () => {
  // On failure the program keeps the window open; another click tries again.
  invoke("complete_onboarding").catch(() => {});
});
