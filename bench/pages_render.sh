#!/usr/bin/env bash
# Time from the program's answers to the painted page in Debian's Chromium: the popover's refresh with 1,000
# active notes (goal under 50 ms) and the statistics page with 10,000 rows (goal under 100 ms).
# Usage: bench/pages_render.sh [build-dir]   (the npm packages of the page tests go below the build folder)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-build}
web_tests="$here/../packages/desktop/web-tests"
work="$BUILD/pages-bench"
export CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"
[ -x "$CHROMIUM" ] || { echo "no Chromium at $CHROMIUM"; exit 1; }

mkdir -p "$work"
work=$(cd "$work" && pwd)
if ! cmp -s "$web_tests/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules" ]; then
  cp "$web_tests/package.json" "$web_tests/package-lock.json" "$work/"
  (cd "$work" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
QUENLARK_NODE_MODULES="$work/node_modules" exec node "$here/pages_render.mjs"
