#!/usr/bin/env bash
# Installs what is missing, builds Kivo and runs its main job: a transfer between two
# engines on this machine, of the files given (or of a generated sample).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh release
./build/release/examples/kivo_transfer "$@"
