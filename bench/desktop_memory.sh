#!/usr/bin/env bash
# Start-up time, idle memory (PSS over the program and its QtWebEngineProcess children) and idle CPU of
# quenlark-desktop with its popover page loaded, beside a bare Qt WebEngine page (bare_webengine_page).
# Usage: bench/desktop_memory.sh [build-dir]   (runs itself under xvfb-run when there is no DISPLAY)
set -euo pipefail
BUILD=${1:-build}
BIN=$(cd "$BUILD/bin" && pwd)
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi

source "$(dirname "$0")/lib/proc.sh"

# Runs "$@" with a temporary HOME until its stderr shows $ready; prints the milliseconds that took and the
# idle figures; then ends it.
measure() {
  local name=$1 ready=$2; shift 2
  local home log start now pid
  home=$(mktemp -d); log=$(mktemp)
  mkdir -p "$home/.veltmarsh" && touch "$home/.veltmarsh/.setup-complete"  # no wizard: only the popover
  start=$(date +%s%N)
  HOME=$home QUENLARK_SHELL_TRACE=1 "$@" 2>"$log" >/dev/null &
  pid=$!
  local tray_ms="-"
  for _ in $(seq 1 600); do
    now=$(date +%s%N)
    if [ "$tray_ms" = "-" ] && grep -q "tray main-tray registered" "$log"; then tray_ms=$(((now - start) / 1000000)); fi
    grep -q "$ready" "$log" && break
    sleep 0.01
  done
  local page_ms=$((($(date +%s%N) - start) / 1000000))
  sleep 5  # let the engine settle
  local pss c0 c1 hz
  pss=$(pss_kib "$pid")
  hz=$(getconf CLK_TCK)
  c0=$(cpu_ticks "$pid"); sleep 10; c1=$(cpu_ticks "$pid")
  printf '%-18s tray icon: %6s ms  page loaded: %6s ms  idle PSS: %7.1f MiB  processes: %d  CPU in 10 s idle: %s ms\n' \
    "$name" "$tray_ms" "$page_ms" "$(echo "$pss / 1024" | bc -l)" "$(descendants "$pid" | wc -l)" \
    "$(((c1 - c0) * 1000 / hz))"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$home" "$log"
}

measure quenlark-desktop "window main loaded" "$BIN/quenlark-desktop"
measure bare-webengine "page loaded" "$BIN/bare_webengine_page"
