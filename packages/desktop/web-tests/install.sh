#!/usr/bin/env bash
# Installs the npm packages of the page tests (never a browser) into WORK_DIR when its lock file changed,
# and prints nothing else. Several users may share WORK_DIR at once (ctest -j, a benchmark): one installs,
# the others wait for it.
#   install.sh WORK_DIR
set -euo pipefail
src="$(cd "$(dirname "$0")" && pwd)"
work="$1"

mkdir -p "$work"
if [ "$work" != "$src" ]; then
  exec 9>"$work/.npm-install.lock"
  flock -w 300 9 || { echo "timed out waiting for another npm install" >&2; exit 1; }
  cp "$src/package.json" "$src/package-lock.json" "$work/"
fi
stamp="$work/node_modules/.quenlark-installed"
if [ ! -f "$stamp" ] || ! cmp -s "$work/package-lock.json" "$stamp"; then
  (cd "$work" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  cp "$work/package-lock.json" "$stamp"
fi
