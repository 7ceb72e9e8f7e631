#!/usr/bin/env bash
# Runs the page tests: installs playwright-core (never a browser) into the build folder when its lock file
# changed, then the tests against Debian's Chromium. Exit 77 tells ctest the tools are missing.
set -euo pipefail
src="$(cd "$(dirname "$0")" && pwd)"
work="${1:-$src}"
chromium="${CHROMIUM:-/usr/bin/chromium}"

for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "page tests skipped: $tool not installed"; exit 77; }
done
[ -x "$chromium" ] || { echo "page tests skipped: no Chromium at $chromium"; exit 77; }

mkdir -p "$work"
if [ "$work" != "$src" ]; then
  cp "$src/package.json" "$src/package-lock.json" "$work/"
fi
stamp="$work/node_modules/.quenlark-installed"
if [ ! -f "$stamp" ] || ! cmp -s "$work/package-lock.json" "$stamp"; then
  (cd "$work" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  cp "$work/package-lock.json" "$stamp"
fi

export QUENLARK_NODE_MODULES="$work/node_modules"
export QUENLARK_SCREENSHOT_DIR="${QUENLARK_SCREENSHOT_DIR:-$work/screenshots}"
export CHROMIUM="$chromium"
exec node --test --test-concurrency=1 "$src"/tests/*.test.js
