#!/usr/bin/env python3
"""Two writers on one queue, through the real tool server, for a while (default 30 s).

Writer 1 adds notes and lists the queue. Writer 2 takes each note writer 1 added and retries it; every
other note it also removes, sending remove_note and retry_note of that note at the same moment over two
connections (as the assistant and the desktop's queue check would). Reports, with the goal 0, 0, 0:

  listings failed                 list_notes answers that are errors
  acknowledged removals undone    notes seen again (in a later listing or at the end) after remove_note
                                  answered "removed": true
  notes lost                      notes whose add_note was answered but that are gone at the end without
                                  an acknowledged removal

  bench/two_writers.py [path/to/quenlark-mcp] [seconds]      (default: build/bin/quenlark-mcp, 30)
"""

import collections
import datetime
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


class Server:
    """One quenlark-mcp process; requests and replies as JSON lines."""

    def __init__(self, binary, home):
        env = {"HOME": home, "TZ": os.environ.get("TZ", "UTC")}
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.next_id = 0

    def send(self, tool, arguments):
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": "tools/call",
                   "params": {"name": tool, "arguments": arguments}}
        self.proc.stdin.write((json.dumps(request) + "\n").encode())
        self.proc.stdin.flush()

    def receive(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the tool server ended")
        result = json.loads(line)["result"]
        return result.get("isError", False), result["content"][0]["text"]

    def call(self, tool, arguments):
        self.send(tool, arguments)
        return self.receive()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def queue_ids(queue):
    """Ids of the note files in the queue, read straight from the files."""
    ids = set()
    for path in queue.glob("*.md"):
        try:
            text = path.read_text()
        except OSError:
            continue
        for line in text.splitlines():
            if line.startswith("id: "):
                ids.add(line[4:].strip("'"))
                break
    return ids


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build/bin/quenlark-mcp")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    if not os.access(binary, os.X_OK):
        sys.exit(f"no tool server at {binary} (build it first)")

    with tempfile.TemporaryDirectory() as home:
        queue = pathlib.Path(home) / ".veltmarsh" / "queue"
        adder, remover, retrier = (Server(binary, home) for _ in range(3))
        deadline = time.monotonic() + seconds
        lock = threading.Lock()
        handed_over = collections.deque()
        added = set()
        removed_at = {}  # id -> when remove_note acknowledged it
        undone = set()
        counts = collections.Counter()
        errors = collections.Counter()

        def writer_adding_and_listing():
            number = 0
            first_time = datetime.datetime.now().replace(microsecond=0) + datetime.timedelta(days=2)
            while time.monotonic() < deadline:
                number += 1
                at = (first_time + datetime.timedelta(minutes=number)).strftime("%Y-%m-%dT%H:%M:%S")
                failed, text = adder.call("add_note", {"content": f"Note number {number} of the two writers.",
                                                       "at": at})
                if failed:
                    errors["add_note: " + text] += 1
                    continue
                note_id = json.loads(text)["id"]
                with lock:
                    added.add(note_id)
                handed_over.append(note_id)
                started = time.monotonic()
                failed, text = adder.call("list_notes", {})
                counts["listings"] += 1
                if failed:
                    counts["listings failed"] += 1
                    errors["list_notes: " + text] += 1
                    continue
                with lock:
                    for note in json.loads(text):
                        if removed_at.get(note["id"], started) < started:
                            undone.add(note["id"])

        def writer_removing_and_retrying():
            turn = 0
            while time.monotonic() < deadline:
                if not handed_over:
                    time.sleep(0.0005)
                    continue
                note_id = handed_over.popleft()
                turn += 1
                remove = turn % 2 == 0
                if remove:
                    remover.send("remove_note", {"id": note_id})
                retrier.send("retry_note", {"id": note_id})
                failed, text = retrier.receive()
                counts["retries"] += 1
                if failed and text != "Note not found":
                    errors["retry_note: " + text] += 1
                if remove:
                    failed, text = remover.receive()
                    if failed:
                        errors["remove_note: " + text] += 1
                    elif json.loads(text)["removed"]:
                        with lock:
                            removed_at[note_id] = time.monotonic()
                        counts["removals acknowledged"] += 1

        threads = [threading.Thread(target=writer_adding_and_listing),
                   threading.Thread(target=writer_removing_and_retrying)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for server in (adder, remover, retrier):
            server.close()

        present = queue_ids(queue)
        undone |= present & removed_at.keys()
        lost = added - present - removed_at.keys()

    print(f"{seconds:g} s with {os.path.relpath(binary)}: {len(added)} notes added, {counts['listings']} "
          f"listings, {counts['retries']} retries, {counts['removals acknowledged']} removals acknowledged")
    print(f"listings failed: {counts['listings failed']}")
    print(f"acknowledged removals undone: {len(undone)}")
    print(f"notes lost: {len(lost)}")
    for text, count in errors.most_common(5):
        print(f"  {count} x {text}")
    return 0 if counts["listings failed"] == 0 and not undone and not lost else 1


if __name__ == "__main__":
    sys.exit(main())
