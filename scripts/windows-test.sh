#!/usr/bin/env bash
# windows-test.sh [--build-only] [BUILD_DIR]: cross-builds the Windows
# programs with mingw-w64 (warnings as errors) and runs their tests under
# Wine, headless. --build-only builds the release, its installer and the
# test programs, makes the Wine prefix, and runs nothing (CI builds while the
# Linux build it compares with is still being made, then runs the tests).
#
# The end-to-end tests compare with the Linux build's cvx: that of
# VELCVX_LINUX_BUILD when set (a tree whose cvx is built already, left
# untouched: CI's tests may be building probes in it meanwhile), else of
# build/test when there is one, else a release build of the tool made here.
#
# The Wine prefix lives in the build tree (BUILD_DIR/wineprefix, default
# build/windows), never in ~/.wine. Its server is started and warmed up
# before CTest runs (CTest would otherwise wait for Wine's background
# processes after each test) and stopped at the end. The installer
# (scripts/windows-package.sh) is tested in a second prefix, made fresh on
# every run (BUILD_DIR/installer-prefix), with a server of its own.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_only=0
if [ "${1:-}" = "--build-only" ]; then build_only=1; shift; fi
build="${1:-$root/build/windows}"
mkdir -p "$build"
build="$(cd "$build" && pwd)"

# The cross compiler, Wine, the mingw tools, NSIS, and what the Linux
# build of cvx the tests compare with needs.
"$root/scripts/deps.sh" windows

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export LC_ALL=C.UTF-8                      # Wine's system locale: en-US
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
unset DISPLAY                              # headless: no window ever opens

installer_prefix="$build/installer-prefix"

# Stops a prefix's server (and every program still running in it) and
# waits until it has gone: this script's prefix, or the one given.
stop_server() {
  WINEPREFIX="${1:-$WINEPREFIX}" wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX="${1:-$WINEPREFIX}" wineserver -w >/dev/null 2>&1 || true
}
stop_servers() {
  stop_server
  if [ -d "$installer_prefix" ]; then stop_server "$installer_prefix"; fi
}
trap stop_servers EXIT

# A new prefix takes several seconds: make it while the build runs. The
# marker says a prefix was made completely; one without it is made again.
ready="$WINEPREFIX/.velcvx-prefix-ready"
prefix_pid=""
if [ ! -f "$ready" ]; then
  rm -rf "$WINEPREFIX"
  wineboot -i >"$build/wineboot.log" 2>&1 &
  prefix_pid=$!
fi
# The installer's prefix is new every time the tests run.
installer_prefix_pid=""
if [ "$build_only" -eq 0 ]; then
  stop_server "$installer_prefix"
  rm -rf "$installer_prefix"
  WINEPREFIX="$installer_prefix" wineboot -i >"$build/wineboot-installer.log" 2>&1 &
  installer_prefix_pid=$!
fi

# The end-to-end test compares the DLL's output with the Linux build's
# `cvx process` of the same file (see the top). The Linux cvx is built just
# before the tests, not here: CI may still be building that tree.
linux_given=0
if [ -n "${VELCVX_LINUX_BUILD:-}" ]; then
  linux_given=1
  linux_build="$(mkdir -p "$VELCVX_LINUX_BUILD" && cd "$VELCVX_LINUX_BUILD" && pwd)"
elif [ -f "$root/build/test/build.ninja" ]; then
  linux_build="$root/build/test"
else
  linux_build="$root/build/release"
fi

# The release and its installer, as shipped (it also fetches cpp-httplib's
# whole header for `cvx.exe ui`, see scripts/httplib-for-windows.sh).
installer="$("$root/scripts/windows-package.sh" "$build/package" | tail -n 1)"
httplib="$root/build/httplib-windows"
"$root/scripts/httplib-for-windows.sh" "$httplib"

# The previous release, which the installer's lifecycle test upgrades from:
# VELCVX_PREVIOUS_INSTALLER names its installer, or it is built once from
# its commit (kept in BUILD_DIR/previous-release/COMMIT).
previous_release=6d3310ef915da86f54e1f77b637ff2444e0e90fb
previous="${VELCVX_PREVIOUS_INSTALLER:-}"
if [ -z "$previous" ]; then
  previous_dir="$build/previous-release/$previous_release"
  previous="$(ls "$previous_dir"/package/Clarivox-*-setup.exe 2>/dev/null | head -n 1 || true)"
  if [ -z "$previous" ]; then
    if ! git -C "$root" cat-file -e "$previous_release^{commit}" 2>/dev/null; then
      echo "windows-test.sh: the previous release's commit $previous_release is not in this" \
           "clone: fetch it, or name its installer in VELCVX_PREVIOUS_INSTALLER" >&2
      exit 1
    fi
    echo "windows-test.sh: building the previous release's installer ($previous_release)" >&2
    rm -rf "$previous_dir"
    mkdir -p "$previous_dir/src/build"
    git -C "$root" archive "$previous_release" | tar -x -C "$previous_dir/src"
    cp -r "$httplib" "$previous_dir/src/build/"
    previous="$(CCACHE_BASEDIR="$previous_dir/src" \
      "$previous_dir/src/scripts/windows-package.sh" "$previous_dir/package" 2>"$previous_dir/build.log" |
      tail -n 1)" || { cat "$previous_dir/build.log" >&2; exit 1; }
  fi
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DVELCVX_WINEPREFIX="$WINEPREFIX" -DVELCVX_LINUX_CVX="$linux_build/tools/cvx" \
  -DVELCVX_INSTALLER="$installer" -DVELCVX_INSTALLER_WINEPREFIX="$installer_prefix" \
  -DVELCVX_PREVIOUS_INSTALLER="$previous" \
  -DVELCVX_HTTPLIB_HEADER="$httplib/httplib.h" \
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
if [ "$build_only" -eq 1 ]; then exit 0; fi

if [ "$linux_given" -eq 1 ]; then
  if [ ! -x "$linux_build/tools/cvx" ]; then
    echo "windows-test.sh: no cvx built in $linux_build (VELCVX_LINUX_BUILD)" >&2
    exit 1
  fi
else
  if [ ! -f "$linux_build/build.ninja" ]; then
    cmake -S "$root" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DVELCVX_BUILD_TESTS=OFF -DVELCVX_BUILD_BENCH=OFF >/dev/null
  fi
  cmake --build "$linux_build" --target cvx --parallel "${VELCVX_JOBS:-$(nproc)}" >/dev/null
fi

if ! wait "$installer_prefix_pid"; then
  cat "$build/wineboot-installer.log" >&2
  echo "windows-test.sh: wineboot -i failed for the installer's prefix" >&2
  exit 1
fi
# A persistent server for this prefix, warmed up by one trivial program. A
# server left running (by wineboot, or by an earlier run) would refuse to
# become persistent: stop it first.
stop_server
wineserver -p
wine cmd /c exit 0
stop_server "$installer_prefix"
WINEPREFIX="$installer_prefix" wineserver -p
WINEPREFIX="$installer_prefix" wine cmd /c exit 0

# Under load a Wine process now and then fails to start at all (no output,
# non-zero exit); such a test is run once more. A test that fails twice fails.
ctest --test-dir "$build" --output-on-failure --parallel "${VELCVX_JOBS:-$(nproc)}" --timeout 120 --repeat until-pass:2
