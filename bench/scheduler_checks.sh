#!/usr/bin/env bash
# Memory and CPU of quenlark-desktop over repeated queue checks that each submit one note through the
# web-view bridge against the Substack stand-in: PSS over the program and its QtWebEngineProcess children
# after each check, and the CPU the tree uses in the quiet seconds between checks. PSS shares the pages of
# the library files among every process that maps them, so it moves while other Qt WebEngine programs run
# on the machine; the tree's anonymous and shared memory ("own", Pss_Anon + Pss_Shmem) does not.
# Usage: bench/scheduler_checks.sh [build-dir] [checks=50] [quiet-seconds=3]
#   (a build with QUENLARK_ORIGIN_FROM_ENV, as `make test` configures; runs itself under xvfb-run when there
#   is no DISPLAY; needs node and npm like the page tests)
set -euo pipefail
BUILD=${1:-build}
CHECKS=${2:-50}
QUIET=${3:-3}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$BUILD" "$CHECKS" "$QUIET"
fi

source "$HERE/lib/proc.sh"

modules="$BUILD/packages/desktop/web-tests"
"$HERE/../packages/desktop/web-tests/install.sh" "$modules"
log=$(mktemp)
trap 'rm -f "$log"' EXIT

export QUENLARK_DESKTOP="$BUILD/bin/quenlark-desktop" QUENLARK_NODE_MODULES="$modules/node_modules"
coproc DRIVER { node "$HERE/scheduler_checks.mjs" 2>"$log"; }
read -r word pid <&"${DRIVER[0]}" || true
if [ "${word:-}" != ready ]; then cat "$log" >&2; exit 1; fi

hz=$(getconf CLK_TCK)
mib() { echo "$1 / 1024" | bc -l; }
# Lowest and highest of checks 2.., and the farthest either lies from check 1.
declare -A first low high
track() {  # name value check
  if [ "$3" -eq 1 ]; then first[$1]=$2; low[$1]=$2; high[$1]=$2; return; fi
  if [ "$3" -eq 2 ] || [ "$2" -lt "${low[$1]}" ]; then low[$1]=$2; fi
  if [ "$3" -eq 2 ] || [ "$2" -gt "${high[$1]}" ]; then high[$1]=$2; fi
}
summary() {  # name label
  local up=$((high[$1] - first[$1])) down=$((first[$1] - low[$1]))
  printf '%s after check 1: %.1f MiB; after checks 2..%d: %.1f .. %.1f MiB, at most %.1f MiB from check 1\n' \
    "$2" "$(mib "${first[$1]}")" "$CHECKS" "$(mib "${low[$1]}")" "$(mib "${high[$1]}")" \
    "$(mib $((up > down ? up : down)))"
}

quiet_total=0; quiet_max=0
printf '%5s %9s %10s %10s %10s %14s\n' check "ms" "PSS MiB" "own MiB" "processes" "CPU ms quiet"
for i in $(seq 1 "$CHECKS"); do
  echo check >&"${DRIVER[1]}"
  read -r word ms <&"${DRIVER[0]}" || true
  if [ "${word:-}" != done ]; then cat "$log" >&2; exit 1; fi
  pss=$(pss_kib "$pid"); own=$(own_kib "$pid")
  c0=$(cpu_ticks "$pid"); sleep "$QUIET"; c1=$(cpu_ticks "$pid")
  quiet=$(((c1 - c0) * 1000 / hz))
  printf '%5d %9d %10.1f %10.1f %10d %14d\n' "$i" "$ms" "$(mib "$pss")" "$(mib "$own")" \
    "$(descendants "$pid" | wc -l)" "$quiet"
  track pss "$pss" "$i"; track own "$own" "$i"
  quiet_total=$((quiet_total + quiet))
  [ "$quiet" -gt "$quiet_max" ] && quiet_max=$quiet
done
echo quit >&"${DRIVER[1]}"
wait "$DRIVER_PID"

summary pss PSS
summary own "own memory"
printf 'CPU in the %s s after each check: %d ms in all, at most %d ms after one check\n' \
  "$QUIET" "$quiet_total" "$quiet_max"
