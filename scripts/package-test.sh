#!/bin/sh
# Builds the Debian package, installs it, and checks that the installed programs work: the
# simulator and the logger without a window, started from /usr/bin, talk to each other, and the
# logger ends cleanly on SIGTERM. The package is removed again at the end unless KEEP=1.
# Runs as root, or through sudo when started by another user.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD:-build-package}
KEEP=${KEEP:-0}

if [ "$(id -u)" -eq 0 ]; then SUDO=""; elif command -v sudo >/dev/null; then SUDO="sudo"; else
    echo "Please run as root (or install sudo)." >&2; exit 1; fi

step() { echo "== $*"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
# A child that has ended stays a zombie until it is waited for; it does not count as running.
alive() { [ -r "/proc/$1/stat" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat"; }

# What building needs, and what CPack needs to work out the package's dependencies
# (dpkg-shlibdeps from dpkg-dev, which uses file).
scripts/install-deps.sh
missing=""
for p in dpkg-dev file; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    step "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

step "Building the package in $BUILD"
scripts/build.sh "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
rm -f "$BUILD"/kvtx-logger_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null) || fail "cpack"
DEB=$(find "$BUILD" -maxdepth 1 -name 'kvtx-logger_*.deb' | head -n 1)
[ -n "$DEB" ] || fail "no package was built"
echo "$DEB"

WORK=$(mktemp -d)
SIM=""
LOGGER=""
INSTALLED=""
cleanup() {
    status=$?
    trap - EXIT
    for pid in $LOGGER $SIM; do
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if [ -n "$INSTALLED" ] && [ "$KEEP" != "1" ]; then
        step "Removing the package"
        $SUDO apt-get remove -y -qq kvtx-logger >/dev/null || status=1
    fi
    rm -rf "$WORK"
    exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

step "Checking the package's contents and dependencies"
depends=$(dpkg-deb -f "$DEB" Depends)
echo "Depends: $depends"
for d in libqt6core6 libqt6network6 libqt6serialport6 libqt6widgets6 qt6-qpa-plugins libc6 libstdc++6; do
    echo "$depends" | grep -q "\\b$d\\b" || fail "the package does not depend on $d"
done
contents=$(dpkg-deb -c "$DEB")
for f in ./usr/bin/kvtx-logger ./usr/bin/kvtx-sim ./usr/bin/kvtx-history \
    ./usr/share/applications/kvtx-logger.desktop ./usr/share/applications/kvtx-history.desktop \
    ./usr/share/icons/hicolor/64x64/apps/kvtx-logger.png \
    ./usr/share/doc/kvtx-logger/examples/kvtx-logger.service; do
    echo "$contents" | grep -q " $f\$" || fail "the package does not contain $f"
done

step "Installing the package"
# A folder the package manager's own user can read, so apt does not complain about access.
chmod 755 "$WORK"
cp "$DEB" "$WORK/"
chmod 644 "$WORK"/kvtx-logger_*.deb
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get install -y -qq --reinstall "$WORK"/kvtx-logger_*.deb >/dev/null || fail "apt-get install"
INSTALLED=1
for f in /usr/bin/kvtx-logger /usr/bin/kvtx-sim /usr/bin/kvtx-history; do [ -x "$f" ] || fail "$f is not installed"; done
if command -v desktop-file-validate >/dev/null; then
    for d in kvtx-logger kvtx-history; do
        desktop-file-validate "/usr/share/applications/$d.desktop" || fail "desktop entry $d"
    done
fi

step "Running the installed simulator and the logger without a window"
cd "$WORK"
/usr/bin/kvtx-sim --tcp-port 0 --fixed --no-stdin >sim.out 2>&1 &
SIM=$!
PORT=""
for _ in $(seq 1 50); do
    PORT=$(sed -n 's/^TCP port \([0-9][0-9]*\).*/\1/p' sim.out | head -n 1)
    [ -n "$PORT" ] && break
    sleep 0.1
done
[ -n "$PORT" ] || { cat sim.out >&2; fail "the simulator did not start"; }
mkdir home
HOME="$WORK/home" /usr/bin/kvtx-logger /headless /a 127.0.0.1 /p "$PORT" >logger.out 2>logger.err &
LOGGER=$!
for _ in $(seq 1 100); do
    grep -q '^[0-9]\{6\}_[0-9]\{6\} Running\.\.\.$' logger.out && break
    alive "$LOGGER" || break
    sleep 0.1
done
sleep 3
alive "$LOGGER" || { cat logger.out logger.err >&2; fail "the logger ended by itself"; }
grep -q "Connected\.\.\. 127\.0\.0\.1:$PORT\$" logger.out || { cat logger.out logger.err >&2; fail "no connection"; }
grep -q '^[0-9]\{6\}_[0-9]\{6\} Running\.\.\.$' logger.out || { cat logger.out logger.err >&2; fail "no \"Running...\""; }

kill -TERM "$LOGGER"
for _ in $(seq 1 300); do
    alive "$LOGGER" || break
    sleep 0.1
done
alive "$LOGGER" && fail "the logger did not end within 30 s of SIGTERM"
code=0
wait "$LOGGER" || code=$?
LOGGER=""
cat logger.out
cat logger.err >&2
[ "$code" -eq 0 ] || fail "the logger exited with $code after SIGTERM"
grep -q 'Ending ModbusTCP\.\.\.$' logger.out || fail "the logger did not close the link"

# A run this short saves nothing (a save within the first 52 s is refused), so the installed
# history viewer reads a small day file in the logger's format, as written in a German locale.
step "Reading a day file with the installed history viewer"
mkdir -p days
{
    printf '# Unit and modules\tKVT3    \n# date time\tDevice'
    for c in V01 V02 V02 V03 V12 V23 V31 VAN VAL I01 I02 I03 I0N IAV PFT FRQ P0T Q0T S0T IAE EAE IRE ERE AEN \
        DI1 DI2; do printf '\t%s' "$c"; done
    printf '\n'
    for m in 0 1 2 3 4 5; do
        printf '07.12.2026 10:0%s:00\t7' "$m"
        for _ in $(seq 1 19); do printf '\t230,50'; done
        printf '\t100%s,25\t0,00\t50%s,00\t0,00\t0,00\t0\t0\n' "$m" "$m"
    done
} >days/2026-12-07_10-01-00.txt
/usr/bin/kvtx-history --energy days >energy.out 2>energy.err || { cat energy.err >&2; fail "kvtx-history --energy"; }
cat energy.out
grep -q '^2026-12-07	5\.00	0\.00	5\.00	0\.00	.*/days #7	partial$' energy.out || fail "kvtx-history --energy: wrong energy"
/usr/bin/kvtx-history --png view.png --size 640x300 days 2>png.err || { cat png.err >&2; fail "kvtx-history --png"; }
[ "$(head -c 4 view.png | od -An -c | tr -d ' ')" = "211PNG" ] || fail "kvtx-history --png wrote no PNG"

kill -TERM "$SIM"
wait "$SIM" || fail "the simulator did not end cleanly"
SIM=""
cd "$ROOT"
if [ "$KEEP" = "1" ]; then step "Package test passed; the package stays installed (KEEP=1)"
else step "Package test passed"; fi
