#!/usr/bin/env bash
# Configures and builds one flavour of the tree: release (default), asan or fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
jobs=${KIVO_JOBS:-$(nproc)}
if [ -z "${KIVO_JOBS:-}" ]; then
  # A sanitized unity source takes up to about 2.5 GiB to compile (and the largest links
  # more), a plain one about 1.5: no more jobs than the available memory holds.
  per_job_mib=1536
  [ "$flavour" = asan ] && per_job_mib=2560
  available_mib=$(( $(awk '/^MemAvailable:/ {print $2}' /proc/meminfo) / 1024 ))
  cap=$(( available_mib / per_job_mib ))
  [ "$cap" -lt 1 ] && cap=1
  [ "$jobs" -gt "$cap" ] && jobs=$cap
fi
# Line tables only (-g1): enough for stack traces and sanitizer reports, and the test
# binaries link in a fraction of the time and disk full debug information takes. Our
# libraries compile a few files to a unit (KIVO_UNITY_LIBS), in about half the time;
# `cmake` without it compiles each file alone.
# Our warnings are errors here (KIVO_WERROR). The release tree installs under /usr, as a
# Debian package does, so that `cpack -G DEB` in it makes the package.
args_common=(-DKIVO_WERROR=ON)
case "$flavour" in
  release) args=(-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
                 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DKIVO_UNITY_LIBS=ON) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1" "-DCMAKE_C_FLAGS_DEBUG=-g1"
                 -DKIVO_SANITIZE=ON -DKIVO_BENCH=OFF -DKIVO_UNITY_LIBS=ON) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_FUZZ=ON -DKIVO_TESTS=OFF -DKIVO_BENCH=OFF
                 -DKIVO_UNITY_LIBS=ON -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
                 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
                 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG") ;;
  *) echo "usage: $0 [release|asan|fuzz]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja "${args_common[@]}" "${args[@]}" >/dev/null
# The fuzz build makes only the fuzz targets and what they link.
targets=()
[ "$flavour" = fuzz ] && targets=(--target kivo_fuzz_targets)
cmake --build "build/$flavour" -j "$jobs" "${targets[@]}"
