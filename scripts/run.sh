#!/usr/bin/env bash
# Sets up, builds and runs the program: scripts/run.sh [quelvarin arguments]
# (with no arguments it prints the help text).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >&2
BUILD_DIR=${BUILD_DIR:-build}
if [ $# -eq 0 ]; then set -- --help; fi
exec "$BUILD_DIR/app/quelvarin" "$@"
