#!/usr/bin/env bash
# Sets up, builds and runs every test (GoogleTest, TypeScript, end to end) through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
cd "$BUILD_DIR"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 "$@"
