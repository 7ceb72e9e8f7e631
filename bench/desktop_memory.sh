#!/usr/bin/env bash
# Start-up time, idle memory (PSS over the program and its QtWebEngineProcess children) and idle CPU of
# quenlark-desktop with its popover page loaded, beside a bare Qt WebEngine page (bare_webengine_page).
# Usage: bench/desktop_memory.sh [build-dir]   (runs itself under xvfb-run when there is no DISPLAY)
# With trayer and xdotool, also both shown: the popover opened by a click on its icon in a tray host.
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
  [ -z "${AFTER_READY:-}" ] || "$AFTER_READY" "$log"
  sleep 5  # let the engine settle
  local pss c0 c1 hz samples=()
  hz=$(getconf CLK_TCK)
  # One reading of PSS swings by tens of MiB with the engine's shared buffers: the median of five over the
  # idle window.
  c0=$(cpu_ticks "$pid")
  for _ in 1 2 3 4 5; do sleep 2; samples+=("$(pss_kib "$pid")"); done
  c1=$(cpu_ticks "$pid")
  pss=$(printf '%s\n' "${samples[@]}" | sort -n | sed -n 3p)
  printf '%-18s tray icon: %6s ms  page loaded: %6s ms  idle PSS: %7.1f MiB  processes: %d  CPU in 10 s idle: %s ms\n' \
    "$name" "$tray_ms" "$page_ms" "$(echo "$pss / 1024" | bc -l)" "$(descendants "$pid" | wc -l)" \
    "$(((c1 - c0) * 1000 / hz))"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  rm -rf "$home" "$log"
}

# Shows the popover as a user does, with a click on the tray icon in the tray host (trayer); waits until the
# program has shown it.
show_popover() {
  local log=$1 at=""
  for _ in $(seq 1 500); do
    # The icon's absolute position (+X+Y) from the tree below the tray host's panel.
    at=$(xwininfo -root -tree | awk '/"panel": \("panel" "trayer"\)/ {panel = 1}
      panel && /"Quenlark": \("quenlark-desktop"/ {print $(NF - 1), $NF; exit}')
    [ -n "$at" ] && break
    sleep 0.01
  done
  [ -n "$at" ] || { echo "no tray icon in the panel" >&2; return 1; }
  read -r size pos <<<"$at"
  local w=${size%x*} h=${size#*x} x y
  x=$(echo "$pos" | cut -d+ -f2); y=$(echo "$pos" | cut -d+ -f3)
  xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 1
  for _ in $(seq 1 500); do grep -q "window main shown" "$log" && return 0; sleep 0.01; done
  echo "the popover did not show" >&2; return 1
}

measure quenlark-desktop "window main loaded" "$BIN/quenlark-desktop"
measure bare-webengine "page loaded" "$BIN/bare_webengine_page"
# Both on screen: the popover opened from a real tray host, the bare page shown.
if command -v trayer >/dev/null && command -v xdotool >/dev/null; then
  trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 &
  tray_host=$!
  AFTER_READY=show_popover measure "quenlark (shown)" "window main loaded" "$BIN/quenlark-desktop"
  kill "$tray_host"; wait "$tray_host" 2>/dev/null || true
  measure "bare (shown)" "page loaded" "$BIN/bare_webengine_page" --show
fi
