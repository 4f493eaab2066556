#!/usr/bin/env bash
# windows-package.sh [OUT_DIR]: the Windows release. Cross-builds the module
# (velcvxapo64.dll) and cvx.exe optimised (Release, -O2), keeps their debug
# information in separate files beside them (NAME.debug, linked by a
# .gnu_debuglink section), strips them, and builds the installer with NSIS.
# Progress goes to standard error; standard output gets the installer's
# path. OUT_DIR (default build/package) receives:
#   Clarivox-VERSION-setup.exe    the installer (silent with /S)
#   files/velcvxapo64.dll, files/cvx.exe             what it installs
#   files/velcvxapo64.dll.debug, files/cvx.exe.debug the debug information
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$root/build/package}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
build="$root/build/windows-release"

"$root/scripts/deps.sh" g++-mingw-w64-x86-64-posix mingw-w64-tools libwine nsis

version="$(sed -n 's/^project(velcvx .*VERSION \([0-9.]*\)).*/\1/p' "$root/CMakeLists.txt")"
[ -n "$version" ] || { echo "windows-package.sh: no version in CMakeLists.txt" >&2; exit 1; }

# cpp-httplib's whole header, for `cvx.exe ui`.
httplib="$root/build/httplib-windows"
"$root/scripts/httplib-for-windows.sh" "$httplib"

# Two builds of one tree are byte-identical: the toolchain links without a
# time stamp in the COFF header (cmake/toolchain-mingw64.cmake), objcopy
# writes SOURCE_DATE_EPOCH (0, no time, unless given) where it would write
# the time of day, and the NSIS script stores no file times.
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-0}"

# Release, at -O2 (GCC 12 at -O3 warns falsely inside std::string, see
# its -Wrestrict bug 105329), with -g for the debug information kept apart.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG -g" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG -g" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DVELCVX_HTTPLIB_HEADER="$httplib/httplib.h" \
  -DVELCVX_WERROR=ON -DVELCVX_BUILD_TESTS=OFF -DVELCVX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target velcvxapo64 cvx --parallel "${VELCVX_JOBS:-$(nproc)}" >&2

objcopy=x86_64-w64-mingw32-objcopy
files="$out/files"
rm -rf "$files"
mkdir -p "$files"
for f in "$build/apo/velcvxapo64.dll" "$build/tools/cvx.exe"; do
  name="$(basename "$f")"
  cp "$f" "$files/$name"
  (cd "$files" && "$objcopy" --only-keep-debug "$name" "$name.debug" &&
    "$objcopy" --strip-debug --strip-unneeded "$name" &&
    "$objcopy" --add-gnu-debuglink="$name.debug" "$name")
done

installer="$out/Clarivox-$version-setup.exe"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DFILES="$files" -DOUTFILE="$installer" \
  "$root/packaging/windows/clarivox.nsi" >&2
# The one line on standard output: the installer's path.
echo "$installer"
