// Times in the machine's zone as the program reads it, for pages whose web engine cannot read that zone. The
// engine's zone data can be older than the machine's, and it knows no POSIX forms such as "EST5": it then names
// its zone "Etc/Unknown", which no formatter takes, and counts its own local time as UTC, so it would order an
// offset-less time as UTC and show every time in UTC. The program's zone library reads the machine's zone as
// the scheduler does; the page asks it once for all the times it shows.
import { invoke } from "./shell.js";

// Whether the engine can show times in its own zone, which is then the machine's.
export function engineKnowsZone() {
  const zone = new Intl.DateTimeFormat().resolvedOptions().timeZone;
  if (zone === undefined || zone === "Etc/Unknown") return false;
  try {
    new Intl.DateTimeFormat(undefined, { timeZone: zone });
    return true;
  } catch {
    return false;
  }
}

// For each time text, as the program reads it: { at, local }, the instant and a date whose UTC fields hold the
// machine's wall clock at that instant (format or read it in UTC); an offset-less text is the machine's local
// time. null for a text that names no single instant there, and for every text when the program cannot answer.
export async function machineReadings(texts) {
  let answers = null;
  try {
    answers = await invoke("local_times", { times: texts });
  } catch {}
  const readable = Array.isArray(answers) && answers.length === texts.length;
  return texts.map((_, i) => {
    const a = readable ? answers[i] : null;
    if (a === null || typeof a !== "object" || !Number.isFinite(a.at) || !Number.isFinite(a.offset)) return null;
    return { at: new Date(a.at), local: new Date(a.at + a.offset * 1000) };
  });
}
