#!/usr/bin/env bash
# One assistant session against quenlark-mcp (initialize, tools/list, add_note), timed by hyperfine with a
# queue of 1,000 and of 10,000 notes already waiting. Goal: median under 15 ms with 1,000 notes.
#
#   bench/mcp_session.sh [path/to/quenlark-mcp [path/to/other/quenlark-mcp]]   (default: build/bin/quenlark-mcp)
#
# With a second program (an older build, say), both run side by side on the same queues and the ratio of
# the medians (first / second) is printed. On a shared machine the load drifts within seconds, so the
# comparison takes ROUNDS hyperfine calls (default 5), each timing both programs in turns of who goes
# first, and the medians are over the runs of all rounds.
#
# Extra arguments for hyperfine can be passed in HYPERFINE_ARGS, for example "--show-output".
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mcp=$(realpath "${1:-$root/build/bin/quenlark-mcp}")
[ -x "$mcp" ] || { echo "no tool server at $mcp (build it first)" >&2; exit 1; }
other=""
if [ $# -ge 2 ]; then
  other=$(realpath "$2")
  [ -x "$other" ] || { echo "no tool server at $other" >&2; exit 1; }
fi
command -v hyperfine >/dev/null || { echo "hyperfine is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/session.jsonl" <<'EOF'
{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":1,"method":"tools/list"}
{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"add_note","arguments":{"content":"A note from the benchmark session.","when":"tomorrow"}}}
EOF

# A queue of `count` notes, one every 37 minutes from now on, with the mix of states a busy queue has.
fill_queue() {
  local home=$1 count=$2 queue=$1/.veltmarsh/queue
  mkdir -p "$queue" "$home/.veltmarsh/archive"
  local start statuses=(pending scheduled scheduled failed pending)
  start=$(date +%s)
  for ((i = 0; i < count; i++)); do
    local at status=${statuses[i % 5]}
    at=$(date -u -d "@$((start + 3600 + i * 2220))" +%Y-%m-%dT%H:%M:%S+00:00)
    printf -- '---\nid: seed%05d\nscheduledAt: %s\nstatus: %s\nmedia: []\ncreatedAt: 2026-01-01T10:00:00+00:00\n---\n\nQueued note number %d, with a body about as long as a short post usually is, and a second sentence.\n' \
      "$i" "$at" "$status" "$i" >"$queue/seed-$(printf %05d "$i").md"
  done
}

for count in 1000 10000; do
  home=$work/home-$count
  fill_queue "$home" "$count"
  programs=("$mcp")
  [ -z "$other" ] || programs+=("$other")
  for program in "${programs[@]}"; do
    replies=$(HOME=$home "$program" <"$work/session.jsonl" 2>/dev/null | wc -l)
    [ "$replies" -eq 3 ] || { echo "$program: expected 3 reply lines, got $replies" >&2; exit 1; }
  done
  echo "== $count notes queued"
  session=(-n "session, $count notes" "HOME='$home' '$mcp' <'$work/session.jsonl' >/dev/null 2>&1")
  rounds=1
  if [ -n "$other" ]; then
    rounds=${ROUNDS:-5}
    second=(-n "other, $count notes" "HOME='$home' '$other' <'$work/session.jsonl' >/dev/null 2>&1")
  fi
  for ((round = 0; round < rounds; round++)); do
    commands=("${session[@]}")
    if [ -n "$other" ]; then
      if ((round % 2 == 0)); then commands+=("${second[@]}"); else commands=("${second[@]}" "${session[@]}"); fi
    fi
    # Each run adds one note (an 8-digit hex file name); remove it again so every run sees the same queue.
    # shellcheck disable=SC2086
    hyperfine --warmup 5 --min-runs 30 \
      --prepare "find '$home/.veltmarsh/queue' -name '????????.md' -delete" \
      --export-json "$work/result-$count-$round.json" ${HYPERFINE_ARGS:-} "${commands[@]}"
  done
  python3 -c '
import json, statistics, sys
times = {}
for path in sys.argv[1:]:
    for r in json.load(open(path))["results"]:
        times.setdefault(r["command"], []).extend(r["times"])
medians = [statistics.median(t) for t in times.values()]
for name, median in zip(times, medians):
    print("  Median, %s: %.1f ms" % (name, median * 1000))
if len(medians) == 2:
    print("  Ratio of the medians (session / other): %.3f" % (medians[0] / medians[1]))
' "$work"/result-"$count"-*.json
done
