#!/usr/bin/env bash
# build.sh BUILD_DIR [CMAKE_ARGS...]: configures (once) and builds the tree.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$1"; shift
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
cmake --build "$build" --parallel "${VELCVX_JOBS:-$(nproc)}"
