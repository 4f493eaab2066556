#!/usr/bin/env bash
# windows-test.sh [BUILD_DIR]: cross-builds the Windows programs with
# mingw-w64 (warnings as errors) and runs their tests under Wine, headless.
#
# The Wine prefix lives in the build tree (BUILD_DIR/wineprefix, default
# build/windows), never in ~/.wine. Its server is started and warmed up
# before CTest runs (CTest would otherwise wait for Wine's background
# processes after each test) and stopped at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/windows}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"

# The posix-threads cross compiler (not the metapackage, which also brings
# the win32-threads one), Wine, and the mingw tools (widl).
"$root/scripts/deps.sh" g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine libwine

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export LC_ALL=C.UTF-8                      # Wine's system locale: en-US
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
unset DISPLAY                              # headless: no window ever opens

# Stops this prefix's server (and every program still running in it) and
# waits until it has gone.
stop_server() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}
trap stop_server EXIT

# A new prefix takes several seconds: make it while the build runs. The
# marker says a prefix was made completely; one without it is made again.
ready="$WINEPREFIX/.velcvx-prefix-ready"
prefix_pid=""
if [ ! -f "$ready" ]; then
  rm -rf "$WINEPREFIX"
  wineboot -i >"$build/wineboot.log" 2>&1 &
  prefix_pid=$!
fi

# The end-to-end test compares the DLL's output with the Linux build's
# `cvx process` of the same file: use the Linux test build when there is one
# (CI has just made it), else make a release build of the tool.
if [ -f "$root/build/test/build.ninja" ]; then
  linux_build="$root/build/test"
else
  linux_build="$root/build/release"
  cmake -S "$root" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELCVX_BUILD_TESTS=OFF -DVELCVX_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$linux_build" --target cvx --parallel "${VELCVX_JOBS:-$(nproc)}" >/dev/null

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DVELCVX_WINEPREFIX="$WINEPREFIX" -DVELCVX_LINUX_CVX="$linux_build/tools/cvx" \
  -DVELCVX_WERROR=ON -DVELCVX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "${VELCVX_JOBS:-$(nproc)}"

if [ -n "$prefix_pid" ]; then
  if ! wait "$prefix_pid"; then
    cat "$build/wineboot.log" >&2
    echo "windows-test.sh: wineboot -i failed" >&2
    exit 1
  fi
  touch "$ready"
fi
# A persistent server for this prefix, warmed up by one trivial program. A
# server left running (by wineboot, or by an earlier run) would refuse to
# become persistent: stop it first.
stop_server
wineserver -p
wine cmd /c exit 0

# Under load a Wine process now and then fails to start at all (no output,
# non-zero exit); such a test is run once more. A test that fails twice fails.
ctest --test-dir "$build" --output-on-failure --parallel "${VELCVX_JOBS:-$(nproc)}" --timeout 120 --repeat until-pass:2
