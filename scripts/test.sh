#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: qmllint over the app's QML and
# the unit tests in a normal build, the unit tests under AddressSanitizer +
# UndefinedBehaviorSanitizer, then each fuzz target for a bounded time (KIVO_FUZZ_SECONDS,
# default 45).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=${KIVO_JOBS:-$(nproc)}

echo "== release build, QML lint and tests"
./scripts/build.sh release
# qmllint over every QML module, at the levels of app/.qmllint.ini: a warning fails the run.
cmake --build build/release --target all_qmllint
ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 600

echo "== asan+ubsan build and tests"
./scripts/build.sh asan
# intercept_tls_get_addr=0: GCC 12's ASan reads a dynamic TLS block's bounds from a header
# that glibc stopped writing in 2.25; a block malloc placed 16 bytes past a page start then
# gives a made-up range, and the leak check at exit crashes scanning it. Those blocks are
# malloc'd by the loader now, which the leak check already counts as reachable.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 900

echo "== fuzz targets"
./scripts/build.sh fuzz
./scripts/fuzz.sh "${KIVO_FUZZ_SECONDS:-45}"
echo "== all tests passed"
