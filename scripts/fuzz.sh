#!/bin/sh
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# in build-fuzz and runs each of them through CTest, starting from its seed corpus.
#   FUZZ_SECONDS=600 scripts/fuzz.sh     fuzz each target for ten minutes (default 20 seconds)
#   scripts/fuzz.sh -R commandline       extra arguments go to ctest
#   scripts/fuzz.sh build                only builds (scripts/test.sh builds beside other tests)
#   scripts/fuzz.sh run [...]            only runs the fuzzers built before
# A crash leaves its input in build-fuzz/fuzz/artifacts/<target>/; replay it with
#   build-fuzz/fuzz/fuzz_<target> <file>
set -eu
cd "$(dirname "$0")/.."
steps="build run"
case "${1:-}" in
    build|run) steps="$1"; shift ;;
esac
seconds="${FUZZ_SECONDS:-20}"
case "$seconds" in
    ''|*[!0-9]*) echo "FUZZ_SECONDS must be a whole number of seconds, not '$seconds'" >&2; exit 2 ;;
esac

if [ "$steps" != run ]; then
    scripts/install-deps.sh # clang and its runtime among them

    # Debug keeps Qt's own assertions (string and container bounds) active in inlined Qt code;
    # -O1 keeps the fuzzers fast enough.
    cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
        -DCMAKE_CXX_COMPILER=clang++ -DKVTX_FUZZ=ON -DKVTX_BUILD_GUI=OFF -DBUILD_TESTING=OFF \
        -DKVTX_FUZZ_SECONDS="$seconds" >/dev/null
    cmake --build build-fuzz --target kvtx_fuzzers -j "$(nproc)"
fi
[ "$steps" != build ] || exit 0

echo "== Fuzzing each target for $seconds s =="
cd build-fuzz
if ctest -L fuzz --output-on-failure -j "$(nproc)" "$@"; then
    exit 0
fi
echo "Fuzzing FAILED; crashing inputs:" >&2
find fuzz/artifacts -type f -print >&2
exit 1
