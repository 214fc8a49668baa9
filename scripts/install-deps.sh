#!/bin/sh
# Installs the Debian 12 packages that building, running and testing need, when missing.
# Runs apt-get as root, or through sudo when started by another user.
set -eu
# g++-mingw-w64-x86-64-posix and binutils-mingw-w64-x86-64: the Windows compile check
# (scripts/windows-check.sh); locales-all: tests that run under German and Pashto regional settings;
# libmicrohttpd-dev: the web server of /http; chromium and prometheus: the tests that open the
# live page in a real browser and scrape /metrics with a real Prometheus; poppler-utils: the test
# that reads and renders the report PDF; fonts-dejavu-core: the fonts the PDF embeds.
PACKAGES="xdotool clang libclang-rt-14-dev cmake ninja-build g++ pkg-config qt6-base-dev qt6-serialport-dev libgl-dev \
  qt6-qpa-plugins socat python3-pymodbus xvfb xauth x11-apps imagemagick \
  libmosquitto-dev mosquitto mosquitto-clients openssl \
  libmicrohttpd-dev chromium prometheus curl poppler-utils fonts-dejavu-core \
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 locales-all"
missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then SUDO=""; elif command -v sudo >/dev/null; then SUDO="sudo"; else
    echo "Please run as root (or install sudo): missing packages:$missing" >&2; exit 1; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
