#!/bin/sh
# Installs what is missing, builds and runs every test through CTest:
#   build-asan  the core, the simulator and their tests with AddressSanitizer and
#               UndefinedBehaviorSanitizer;
#   build-tsan  the same with ThreadSanitizer (integration and unit tests, scripts/tsan.sh);
#   build-fuzz  the libFuzzer targets, each run for a short bounded time (scripts/fuzz.sh);
#   windows     every source compiled for Windows with MinGW-w64, syntax only, and the version
#               resource with windres (scripts/windows-check.sh; nothing is linked or run);
#   build       everything, with the window and its tests (last: CTest's summary, then the time of
#               each phase, end the run).
set -u
cd "$(dirname "$0")/.."
# Where the time goes: each phase's seconds, printed after CTest's summary at the end.
phases=""
last=$(date +%s)
phase() {
    now=$(date +%s)
    phases="$phases$(printf '  %-44s %5d s' "$1" $((now - last)))
"
    last=$now
}
scripts/install-deps.sh || exit 1
phase "install"
scripts/build.sh build-asan -DKVTX_SANITIZE=ON || exit 1
phase "build: ASan/UBSan"
scripts/build.sh build || exit 1
phase "build: plain (everything)"

# The Windows compile check needs the processor, the ASan/UBSan tests mostly wait (sockets, ptys,
# time-outs): the check runs beside them at the lowest priority, and its output follows theirs.
echo "== Windows compile check (MinGW-w64, syntax only), beside the next tests at low priority =="
windowsLog=$(mktemp)
nice -n 19 scripts/windows-check.sh >"$windowsLog" 2>&1 &
windowsPid=$!

echo "== Tests with AddressSanitizer and UndefinedBehaviorSanitizer (core, simulator) =="
(cd build-asan && ctest --output-on-failure -j 2)
asan=$?
wait $windowsPid
windows=$?
echo "== Windows compile check: its output =="
cat "$windowsLog"
rm -f "$windowsLog"
phase "tests: ASan/UBSan, and the Windows check"
scripts/tsan.sh
tsan=$?
phase "build and tests: ThreadSanitizer"
scripts/fuzz.sh
fuzz=$?
phase "build and runs: fuzzers"
echo "== All tests =="
(cd build && ctest --output-on-failure -j 2)
plain=$?
phase "tests: plain"
echo "== Time by phase =="
printf '%s' "$phases"
[ $asan -eq 0 ] || echo "Sanitizer (ASan/UBSan) test run FAILED (see above)"
[ $tsan -eq 0 ] || echo "ThreadSanitizer test run FAILED (see above)"
[ $fuzz -eq 0 ] || echo "Fuzzing run FAILED (see above)"
[ $windows -eq 0 ] || echo "Windows compile check FAILED (see above)"
[ $asan -eq 0 ] && [ $tsan -eq 0 ] && [ $fuzz -eq 0 ] && [ $windows -eq 0 ] && [ $plain -eq 0 ]
