#!/usr/bin/env bash
# package-deb.sh [BUILD_DIR]: the Debian package of cvx, cvx-ui, the module
# and the LV2 plugin (clarivox_VERSION_ARCH.deb in BUILD_DIR/packages),
# checked by lintian: any error fails. BUILD_DIR (default build/release, a
# Release build without tests) is configured once and built first; an
# existing build (build/test) is packaged as it is configured.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/release}"
mkdir -p "$build"; build="$(cd "$build" && pwd)"
"$root/scripts/deps.sh" package
if [ -f "$build/CMakeCache.txt" ]; then
  cmake --build "$build" --parallel "${VELCVX_JOBS:-$(nproc)}"
else
  BUILD_TYPE=Release "$root/scripts/build.sh" "$build" -DVELCVX_BUILD_TESTS=OFF -DVELCVX_BUILD_BENCH=OFF
fi
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$build/packages" >/dev/null 2>&1)
deb="$(ls "$build"/packages/clarivox_*.deb)"
# Warnings are shown (cpack's own ldconfig calls and the missing manual
# pages among them); an error fails. lintian run as root says so: not a
# finding.
status=0
lintian --fail-on error "$deb" >"$build/packages/lintian.txt" 2>&1 || status=$?
grep -v '^running with root privileges' "$build/packages/lintian.txt" || true
if [ "$status" -ne 0 ]; then echo "package-deb.sh: lintian reports errors in $deb" >&2; exit 1; fi
echo "$deb"
