#!/bin/sh
# Builds the core, the simulator and the tests with ThreadSanitizer in build-tsan and runs the
# integration tests and the unit tests. Any report fails the test that caused it.
#   scripts/tsan.sh                  (CXX=clang++ scripts/tsan.sh for clang on a fresh build-tsan)
#   scripts/tsan.sh -R itst_tcppoll  extra arguments go to both ctest runs
#   scripts/tsan.sh build            only builds (scripts/test.sh builds beside other tests)
#   scripts/tsan.sh test [...]       only runs the tests of a tree built before
#
# Debian's Qt is not built with ThreadSanitizer, so three things keep its internals from
# producing false reports (each is explained where it is set up):
#   - scripts/tsan-qt-sync.cpp, preloaded: announces the synchronisation that happens inside
#     Qt's wait condition, semaphore and event queue;
#   - ignore_noninstrumented_modules=1: memory accesses made by Qt's own code (not ours) are
#     not checked;
#   - scripts/tsan.supp: suppressions limited to Qt's own frames.
# To run a single test by hand, use the same environment:
#   LD_PRELOAD=build-tsan/libkvtx-tsan-qt-sync.so TSAN_OPTIONS=... ctest -R <test>
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
steps="build test"
case "${1:-}" in
    build|test) steps="$1"; shift ;;
esac
shim="$root/build-tsan/libkvtx-tsan-qt-sync.so"

if [ "$steps" != test ]; then
    scripts/install-deps.sh
    # -O1 keeps the instrumented tests fast enough for their timing; Debug keeps Qt's assertions.
    # Only the tests and what they run are built: the headless program needs the window's
    # libraries, which this tree does not have.
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DKVTX_TSAN=ON >/dev/null
    cmake --build build-tsan -j "$(nproc)"
    # shellcheck disable=SC2046
    "${CXX:-c++}" -std=c++20 -shared -fPIC -O1 -g $(pkg-config --cflags Qt6Core) \
        -o "$shim" scripts/tsan-qt-sync.cpp $(pkg-config --libs Qt6Core)
fi
[ "$steps" != build ] || exit 0

# halt_on_error: the first report ends the test (exit code 66), so ctest shows it as failed.
# second_deadlock_stack: both stacks of a lock-order inversion.
# die_after_fork=0: the tests start the simulator and socat through QProcess (fork and exec).
# ignore_noninstrumented_modules=1: accesses made inside Qt's libraries are not checked, while
#   the synchronisation they do through intercepted calls (pthread) still counts.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:ignore_noninstrumented_modules=1"
TSAN_OPTIONS="$TSAN_OPTIONS:suppressions=$root/scripts/tsan.supp"
export TSAN_OPTIONS
export LD_PRELOAD="$shim${LD_PRELOAD:+:$LD_PRELOAD}"

cd build-tsan
status=0
echo "== Integration tests with ThreadSanitizer =="
# One at a time: they keep time with real sockets and ptys, and the sanitizer slows them down.
ctest -L integration --output-on-failure "$@" || status=1
echo "== Unit tests with ThreadSanitizer =="
ctest -L unit --output-on-failure -j "$(nproc)" "$@" || status=1
[ $status -eq 0 ] || echo "ThreadSanitizer test run FAILED (see above)" >&2
exit $status
