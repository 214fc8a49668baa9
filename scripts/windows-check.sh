#!/bin/sh
# Compiles the program's sources for Windows without linking: Debian's MinGW-w64 compiler
# checks every source file of the program (src/) in syntax-only mode (so the
# Windows branches, _WIN32, are compiled too) against Qt's own headers, and windres compiles
# the version resource. Nothing is linked or run: Qt's libraries for Windows are not here.
# The simulator (tools/sim) is a POSIX test peer and is not part of the Windows build.
# Exit status 0 only when every file compiles.
set -u
cd "$(dirname "$0")/.."
CXX=x86_64-w64-mingw32-g++-posix
WINDRES=x86_64-w64-mingw32-windres
QT=$(qmake6 -query QT_INSTALL_HEADERS 2>/dev/null || echo /usr/include/x86_64-linux-gnu/qt6)
for tool in "$CXX" "$WINDRES" cmake; do
    command -v "$tool" >/dev/null || { echo "windows-check: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -d "$QT/QtCore" ] || { echo "windows-check: Qt headers not found in $QT" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The headers and sources that CMake generates, with the project's values.
version=$(sed -n 's/^project(kvtx-logger VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
IFS=. read -r major minor patch tweak <<EOF2
$version
EOF2
configure() { # template output
    sed -e "s/@PROJECT_VERSION@/$version/g" -e "s/@PROJECT_VERSION_MAJOR@/$major/g" \
        -e "s/@PROJECT_VERSION_MINOR@/$minor/g" -e "s/@PROJECT_VERSION_PATCH@/$patch/g" \
        -e "s/@PROJECT_VERSION_TWEAK@/$tweak/g" -e "s/@CMAKE_SYSTEM_NAME@/Windows/g" \
        -e "s/@KVTX_TARGET_CPU@/x86_64/g" -e "s/@CMAKE_CXX_COMPILER_ID@/GNU/g" \
        -e "s/@KVTX_BUILD_DATE@/2000\/01\/01/g" -e "s/@KVTX_BUILD_TIME@/00:00:00/g" \
        -e "s/@[A-Z_]*@/check/g" "$1" > "$2"
}
configure src/shell/buildinfo.h.in "$work/buildinfo.h"
configure src/resources/kvtx-logger.rc.in "$work/kvtx-logger.rc"
cmake -DOUT="$work/programbuildstamp.cpp" -P cmake/buildstamp.cmake || exit 1

# libmosquitto's header is the same on every platform (the Windows installer of the Mosquitto
# project ships it); Debian's copy stands in for it here.
mkdir -p "$work/ext"
cp /usr/include/mosquitto.h "$work/ext/" || { echo "windows-check: mosquitto.h is missing (scripts/install-deps.sh)" >&2; exit 1; }
# libmicrohttpd's header is the same on every platform (Winsock on Windows); Debian's copy of it
# stands in too.
cp /usr/include/microhttpd.h "$work/ext/" || { echo "windows-check: microhttpd.h is missing (scripts/install-deps.sh)" >&2; exit 1; }
# Definitions that the CMake files give single targets.
flags="-std=c++20 -fsyntax-only -Wall -Wextra -Isrc -I$work -I$work/ext -DKVTX_HISTORY_VERSION=\"$version\""
for module in "" QtCore QtGui QtWidgets QtNetwork QtSerialPort; do
    flags="$flags -isystem $QT/$module"
done
export CXX flags
failed=0
files=$( (find src -name '*.cpp'; echo "$work/programbuildstamp.cpp") | sort)
count=$(echo "$files" | wc -l)
echo "windows-check: $count source files with $CXX (syntax only)"
# shellcheck disable=SC2086
echo "$files" | xargs -P "$(nproc)" -I{} sh -c '$CXX $flags "$1" || { echo "windows-check: FAILED $1" >&2; exit 1; }' sh {} \
    || failed=1
echo "windows-check: version resource with $WINDRES"
"$WINDRES" -i "$work/kvtx-logger.rc" -o "$work/kvtx-logger-rc.o" || failed=1
if [ $failed -ne 0 ]; then
    echo "windows-check: the Windows build is broken (see above)" >&2
    exit 1
fi
echo "windows-check: passed"
