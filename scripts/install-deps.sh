#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run. Safe to run again.
set -euo pipefail

packages=(
  # toolchain, and the format and lint checks
  build-essential cmake ninja-build pkg-config clang-16 libclang-rt-16-dev clang-format-14 clang-tidy-16
  # core and tool server
  libyaml-dev nlohmann-json3-dev libhowardhinnant-date-dev libssl-dev tzdata
  # the scheduler's rules (the desktop program, and the fuzz and benchmark builds that compile them alone)
  libre2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine python3 time
  # tool servers whose clock runs ahead of the file system's (libfaketime)
  faketime
  # desktop program
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools qt6-webchannel-dev
  libqt6svg6 libfreetype-dev fonts-dejavu-core fonts-liberation dbus-x11 dbus-daemon
  # GUI and page tests; the program tests' private session bus and its notification listener
  xvfb xauth x11-utils chromium python3-dbus python3-gi
  # the popover under a real system tray: a window manager that keeps the work area beside the panels, a
  # tray host, pointer clicks, the X clipboard read back, pictures of the whole screen
  openbox trayer xdotool xclip x11-apps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# The page tests run on Node.js with npm. Machines that already carry a Node.js build of their own keep it;
# Debian's packages would conflict with it.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
