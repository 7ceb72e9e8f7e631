#!/usr/bin/env bash
# Peak memory (maximum resident set size, from /usr/bin/time -v) and time of quenlark-mcp for one long
# request line of several shapes, each about SIZE_MB megabytes. Goal: a small multiple of the line's length.
#
#   bench/mcp_line_memory.sh [path/to/quenlark-mcp] [SIZE_MB]     (default: build/bin/quenlark-mcp, 50)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mcp=$(realpath "${1:-$root/build/bin/quenlark-mcp}")
size_mb=${2:-50}
[ -x "$mcp" ] || { echo "no tool server at $mcp (build it first)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" "$size_mb" <<'EOF'
import sys
work, size = sys.argv[1], int(sys.argv[2]) * 1_000_000
def write(name, text):
    with open(f"{work}/{name}.jsonl", "w") as f:
        f.write(text + "\n")
half = size // 2
write("nested id, arrays", '{"id":' + "[" * half + "]" * half + ',"method":"m"}')
n = size // 6
write("nested id, objects in key order", '{"id":' + '{"a":' * n + "1" + "}" * n + ',"method":"m"}')
n = size // 12
write("nested id, objects out of key order", '{"id":' + '{"b":0,"a":' * n + "1" + "}" * n + ',"method":"m"}')
write("long string id", '{"id":"' + "x" * size + '","method":"m"}')
write("nested params of a notification", '{"method":"m","params":' + "[" * half + "]" * half + "}")
write("nested arguments of a call", '{"id":1,"method":"tools/call","params":{"name":"list_notes","arguments":{"x":'
      + "[" * half + "]" * half + "}}}")
write("long string argument of a call", '{"id":1,"method":"tools/call","params":{"name":"list_notes",'
      '"arguments":{"x":"' + "x" * size + '"}}}')
EOF

printf '%-40s %12s %10s\n' "line (${size_mb} MB)" "peak RSS" "time"
for line in "$work"/*.jsonl; do
  name=$(basename "$line" .jsonl)
  HOME=$work /usr/bin/time -v "$mcp" <"$line" >"$work/out" 2>"$work/err" || true
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/err")
  elapsed=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$work/err")
  replies=$(wc -l <"$work/out")
  printf '%-40s %9d MB %10s  (%d reply)\n' "$name" $((rss / 1024)) "$elapsed" "$replies"
done
