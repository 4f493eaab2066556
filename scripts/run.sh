#!/usr/bin/env bash
# run.sh [IN [OUT]]: builds the product (the module velcvxapo64 and the cvx
# tool) and runs audio through the module, driven by cvx the way the Windows
# audio engine drives it, with the default settings. With no IN it processes
# a generated demo signal; OUT defaults to out/processed.wav.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/deps.sh"
BUILD_TYPE=Release "$root/scripts/build.sh" "$root/build/release" -DVELCVX_BUILD_TESTS=OFF -DVELCVX_BUILD_BENCH=OFF >/dev/null
mkdir -p "$root/out"
if [ "$#" -ge 1 ]; then
  "$root/build/release/tools/cvx" process "$1" "${2:-$root/out/processed.wav}"
else
  "$root/build/release/tools/cvx" process --demo "$root/out/processed.wav"
fi
