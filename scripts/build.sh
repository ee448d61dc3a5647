#!/usr/bin/env bash
# Configures and builds Vantor into build/ (or $BUILD_DIR). Extra arguments go
# to the CMake configure step, e.g. -DVANTOR_SANITIZE=address.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)"
