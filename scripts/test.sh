#!/bin/sh
# Installs what is missing, builds and runs every test through CTest:
#   build-asan  the core, the simulator and their tests with AddressSanitizer and
#               UndefinedBehaviorSanitizer;
#   build-tsan  the same with ThreadSanitizer (integration and unit tests, scripts/tsan.sh);
#   build       everything, with the window and its tests;
#   windows     every source compiled for Windows with MinGW-w64, syntax only, and the version
#               resource with windres (scripts/windows-check.sh; nothing is linked or run);
#   build-fuzz  the libFuzzer targets, each run for a short bounded time (scripts/fuzz.sh).
# It ends with the time of each phase and a line for each check that failed.
#
# Where the time goes: the tests mostly wait (sockets, ptys, time-outs, the simulator), the builds
# keep both processors busy. So each test run has the next build beside it, at the lowest
# priority, and its output is shown when the tests are done:
#   ASan/UBSan build
#   ASan/UBSan tests    beside them: the ThreadSanitizer build
#   ThreadSanitizer     beside them: the plain build
#   plain tests         beside them: the fuzzers' build, then the Windows check
#   fuzzers' runs       alone: they keep both processors busy for their bounded time
set -u
cd "$(dirname "$0")/.."
# Each phase's seconds, printed at the end.
phases=""
last=$(date +%s)
phase() {
    now=$(date +%s)
    phases="$phases$(printf '  %-62s %5d s' "$1" $((now - last)))
"
    last=$now
}
# beside <name> <command...>: runs a command in the background at the lowest priority, its
# output kept in a file; settle waits for it, prints that output with the time the command
# itself took, and returns its exit status.
beside() {
    besideName="$1"; shift
    besideLog=$(mktemp)
    besideTime=$(mktemp)
    (
        start=$(date +%s)
        nice -n 19 "$@"
        status=$?
        echo $(($(date +%s) - start)) >"$besideTime"
        exit $status
    ) >"$besideLog" 2>&1 &
    besidePid=$!
}
settle() {
    wait $besidePid
    besideStatus=$?
    echo "== $besideName (beside the tests, $(cat "$besideTime") s): its output =="
    cat "$besideLog"
    rm -f "$besideLog" "$besideTime"
    return $besideStatus
}

scripts/install-deps.sh || exit 1
phase "install"
scripts/build.sh build-asan -DKVTX_SANITIZE=ON || exit 1
phase "build: ASan/UBSan"

beside "ThreadSanitizer build" scripts/tsan.sh build
echo "== Tests with AddressSanitizer and UndefinedBehaviorSanitizer (core, simulator) =="
(cd build-asan && ctest --output-on-failure -j 2)
asan=$?
settle || exit 1
phase "tests: ASan/UBSan; beside: ThreadSanitizer build"

beside "plain build" scripts/build.sh build
scripts/tsan.sh test
tsan=$?
settle || exit 1
phase "tests: ThreadSanitizer; beside: plain build"

# The Windows compile check needs no build.
beside "fuzzers' build, then the Windows compile check" sh -c \
    'scripts/fuzz.sh build || exit 2; scripts/windows-check.sh || exit 1'
echo "== All tests =="
(cd build && ctest --output-on-failure -j 2)
plain=$?
settle
windows=$?
[ $windows -ne 2 ] || exit 1
phase "tests: plain; beside: fuzzers' build, Windows check"

scripts/fuzz.sh run
fuzz=$?
phase "runs: fuzzers"

echo "== Time by phase =="
printf '%s' "$phases"
[ $asan -eq 0 ] || echo "Sanitizer (ASan/UBSan) test run FAILED (see above)"
[ $tsan -eq 0 ] || echo "ThreadSanitizer test run FAILED (see above)"
[ $windows -eq 0 ] || echo "Windows compile check FAILED (see above)"
[ $plain -eq 0 ] || echo "Plain test run FAILED (see above)"
[ $fuzz -eq 0 ] || echo "Fuzzing run FAILED (see above)"
[ $asan -eq 0 ] && [ $tsan -eq 0 ] && [ $fuzz -eq 0 ] && [ $windows -eq 0 ] && [ $plain -eq 0 ]
