#!/usr/bin/env bash
# Installs the Debian packages the station needs.
#   install-deps.sh          what building and running the demo needs
#   install-deps.sh --test   also every tool the tests use (scripts/test.sh)
# Idempotent: packages already present are left alone; safe to run again.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  # keeps compiled objects between builds (scripts/build.sh uses it when present)
  ccache
  # libraries (the default build also builds the tests and benchmarks)
  qt6-base-dev libudev-dev libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev
  # Qt's own buttons and dialogs in Chinese
  qt6-translations-l10n
  # the shared production database's client library
  libpq-dev
  # the line's view and the station's metrics: HTTP server, Prometheus client
  libcpp-httplib-dev prometheus-cpp-dev
  libbenchmark-dev
)
test_packages=(
  # the database server the shared-database tests start in a temporary folder
  postgresql
  # the line's view in a real browser, the metrics checked by promtool
  chromium prometheus
  # checkers used by the tests on produced file systems and CD-ROM fixtures
  dosfstools mtools xorriso
  # window screenshots and Chinese captions
  xvfb xauth fonts-noto-cjk
  # the window's lag check (scripts/lag-check.sh presses its keys)
  xdotool
  # fuzzing
  clang
  # the real-kernel rig
  qemu-system-x86 linux-image-amd64 busybox-static udev
  # the Debian package and its check (scripts/package.sh, scripts/check-package.sh)
  dpkg-dev lintian
)

case "${1:-}" in
  --test) packages+=("${test_packages[@]}") ;;
  "") ;;
  *) echo "usage: install-deps.sh [--test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
