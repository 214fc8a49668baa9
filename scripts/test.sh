#!/bin/sh
# Installs what is missing, builds the program and the tests twice (plain, and the core with
# AddressSanitizer and UndefinedBehaviorSanitizer), and runs every test through CTest.
set -u
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1
scripts/build.sh build-asan -DKVTX_SANITIZE=ON || exit 1
scripts/build.sh build || exit 1
echo "== Tests with AddressSanitizer and UndefinedBehaviorSanitizer (core, simulator) =="
(cd build-asan && ctest --output-on-failure -j 2)
asan=$?
echo "== All tests =="
(cd build && ctest --output-on-failure -j 2)
plain=$?
[ $asan -eq 0 ] || echo "Sanitizer test run FAILED (see above)"
[ $asan -eq 0 ] && [ $plain -eq 0 ]
