#!/usr/bin/env bash
# Runs the page tests: installs the npm packages (never a browser) into the build folder when the lock file
# changed, then the tests. Exit 77 tells ctest the tools are missing.
#   run.sh [WORK_DIR]                   the page tests of tests/ against Debian's Chromium
#   run.sh WORK_DIR TEST_FILE...        the given test files (the pages inside the program need no Chromium)
set -euo pipefail
src="$(cd "$(dirname "$0")" && pwd)"
work="${1:-$src}"
chromium="${CHROMIUM:-/usr/bin/chromium}"
if [ $# -gt 1 ]; then
  tests=("${@:2}")
else
  tests=("$src"/tests/*.test.js)
fi

for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "page tests skipped: $tool not installed"; exit 77; }
done
if [ $# -le 1 ]; then
  [ -x "$chromium" ] || { echo "page tests skipped: no Chromium at $chromium"; exit 77; }
fi

"$src/install.sh" "$work"

export QUENLARK_NODE_MODULES="$work/node_modules"
export QUENLARK_SCREENSHOT_DIR="${QUENLARK_SCREENSHOT_DIR:-$work/screenshots}"
export CHROMIUM="$chromium"
exec node --test --test-concurrency=1 "${tests[@]}"
