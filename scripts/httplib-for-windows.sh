#!/usr/bin/env bash
# httplib-for-windows.sh DIR: puts cpp-httplib's whole header in DIR/httplib.h,
# for the Windows build of `cvx ui` (-DVELCVX_HTTPLIB_HEADER=DIR/httplib.h).
#
# Debian's libcpp-httplib-dev is the library compiled for Linux, with a header
# of declarations only; the Windows build compiles cpp-httplib from its one
# header, as its authors ship it. That header is taken from Debian's source
# package of the very version installed (its patches applied), fetched with
# apt-get through a private list of source indexes in DIR (the machine's apt
# configuration is left as it is). Done once: a DIR that already holds the
# header of the installed version is kept.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:?usage: httplib-for-windows.sh DIR}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

# dpkg-source unpacks the source and applies Debian's patches.
"$root/scripts/deps.sh" libcpp-httplib-dev dpkg-dev xz-utils

version="$(dpkg-query -W -f='${Version}' libcpp-httplib-dev)"
if [ -f "$out/httplib.h" ] && [ "$(cat "$out/version" 2>/dev/null)" = "$version" ]; then
  exit 0
fi

work="$out/work"
rm -rf "$work"
mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial" "$work/source"
# The machine's package sources, as source indexes.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed 's/^Types:.*$/Types: deb-src/' "$f" >"$work/parts/$(basename "$f")"
done
if [ -f /etc/apt/sources.list ]; then
  sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list >"$work/parts/main.list"
fi
apt=(apt-get -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$work/parts"
     -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User=root)
echo "httplib-for-windows.sh: fetching Debian's source of cpp-httplib $version" >&2
"${apt[@]}" update >"$work/update.log" 2>&1 || { cat "$work/update.log" >&2; exit 1; }
(cd "$work/source" && "${apt[@]}" source --download-only "cpp-httplib=$version" >"$work/source.log" 2>&1) ||
  { cat "$work/source.log" >&2; exit 1; }
(cd "$work/source" && dpkg-source --no-check -x ./*.dsc unpacked >"$work/unpack.log" 2>&1) ||
  { cat "$work/unpack.log" >&2; exit 1; }
header="$work/source/unpacked/httplib.h"
# The whole library: its server's definitions are in the header itself.
grep -q 'inline void Server::stop()' "$header" ||
  { echo "httplib-for-windows.sh: $header is not cpp-httplib's whole header" >&2; exit 1; }
cp "$header" "$out/httplib.h.new"
cp "$work/source/unpacked/LICENSE" "$out/LICENSE"
mv "$out/httplib.h.new" "$out/httplib.h"
echo "$version" >"$out/version"
rm -rf "$work"
