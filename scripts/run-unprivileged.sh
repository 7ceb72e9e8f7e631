#!/usr/bin/env bash
# Runs a test program as the unprivileged user `nobody`, with a home and a TMPDIR of its own: the superuser
# passes through file permissions, so tests of permission failures skip when run as root (as CI is). Anyone
# else runs the program as they are.
# Usage: run-unprivileged.sh PROGRAM [ARGUMENTS...]
set -euo pipefail
[ "$(id -u)" -eq 0 ] || exec "$@"

uid=$(id -u nobody)
gid=$(id -g nobody)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chown "$uid:$gid" "$scratch"
as_nobody() { setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"; }

program=$1
shift
# A build folder closed to other users: the program runs from a copy in the scratch folder.
if ! as_nobody test -x "$program"; then
  cp "$program" "$scratch/"
  program="$scratch/$(basename "$program")"
  chown "$uid:$gid" "$program"
fi
cd "$scratch"
HOME="$scratch" TMPDIR="$scratch" as_nobody "$program" "$@"
