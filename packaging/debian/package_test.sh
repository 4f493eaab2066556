#!/usr/bin/env bash
# package_test.sh BUILD_DIR BUNDLES WAV_TOOL: the Debian package cpack makes
# of this build, taken apart and run where it was unpacked, with nothing
# installed on the machine: it holds cvx, cvx-ui, the module, the LV2 plugin
# and the PipeWire sink under /usr and declares the libraries they link; the
# unpacked cvx processes a file through the unpacked module (and only that
# one) as the build's cvx does; the unpacked plugin, run by lv2apply from
# the unpacked folder, gives what the build's bundle gives; the unpacked
# `cvx pipewire` finds the plugin and sink beside it. HOME and the runtime
# folder are the test's own, so no PipeWire of the user's is reached.
set -euo pipefail
build="$(cd "$1" && pwd)"; bundles="$(cd "$2" && pwd)"; wav_tool="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/clarivox-deb-XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" PIPEWIRE_RUNTIME_DIR="$work/runtime"
unset PIPEWIRE_REMOTE XDG_CONFIG_HOME XDG_STATE_HOME
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"

(cd "$build" && timeout 120 cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb="$(ls "$work"/out/clarivox_*_*.deb)"
[ -f "$deb" ] || fail "cpack made no .deb"

# What it holds, and what it needs.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
for f in /usr/bin/cvx /usr/bin/cvx-ui /usr/lib/velcvx/velcvxapo64.so /usr/lib/lv2/clarivox.lv2/clarivox.so \
         /usr/lib/lv2/clarivox.lv2/manifest.ttl /usr/lib/lv2/clarivox.lv2/clarivox.ttl \
         /usr/share/velcvx/pipewire/clarivox-sink.conf /usr/share/velcvx/pipewire/clarivox-filter-chain.conf \
         /usr/share/doc/clarivox/copyright /usr/share/doc/clarivox/changelog.gz /usr/share/man/man1/cvx.1.gz \
         /usr/share/man/man1/cvx-ui.1.gz; do
  grep -qx "$f" "$work/files" || fail "the package has no $f"
done
grep -v '^/usr/' "$work/files" | grep -v '^/$' && fail "the package puts files outside /usr"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libstdc++6 libsndfile1 libpipewire-0.3-0; do
  grep -q "\b$lib\b" <<<"$depends" || fail "the package does not declare $lib (Depends: $depends)"
done

# Unpacked, and run there.
root="$work/root"
dpkg-deb -x "$deb" "$root"
"$root/usr/bin/cvx" --version >/dev/null || fail "the unpacked cvx does not run"
"$root/usr/bin/cvx" process --demo "$work/unpacked.wav" >/dev/null || fail "the unpacked cvx cannot process"
"$build/tools/cvx" process --demo "$work/built.wav" >/dev/null
cmp "$work/unpacked.wav" "$work/built.wav" || fail "the unpacked cvx processes otherwise than the build's"
mv "$root/usr/lib/velcvx/velcvxapo64.so" "$work/moved.so"
if "$root/usr/bin/cvx" process --demo "$work/without.wav" >/dev/null 2>&1; then
  fail "the unpacked cvx ran without the unpacked module: it found another one"
fi
mv "$work/moved.so" "$root/usr/lib/velcvx/velcvxapo64.so"
"$root/usr/bin/cvx" ui --help | grep -q '^usage: cvx ui' || fail "the unpacked cvx does not start the unpacked cvx-ui"

"$wav_tool" make 48000 24000 "$work/signal.wav"
LV2_PATH="$root/usr/lib/lv2" timeout 60 lv2apply -i "$work/signal.wav" -o "$work/plugin-unpacked.wav" \
  -c low_boost 9 urn:velmora:clarivox || fail "lv2apply cannot run the unpacked plugin"
LV2_PATH="$bundles" timeout 60 lv2apply -i "$work/signal.wav" -o "$work/plugin-built.wav" -c low_boost 9 urn:velmora:clarivox
cmp "$work/plugin-unpacked.wav" "$work/plugin-built.wav" || fail "the unpacked plugin sounds otherwise than the build's"

# `cvx pipewire` finds what it sets up beside itself; there is no PipeWire
# here to set it up in.
if "$root/usr/bin/cvx" pipewire enable 2>"$work/enable.err"; then fail "enable worked with no PipeWire running"; fi
grep -q "cannot reach PipeWire" "$work/enable.err" || { cat "$work/enable.err"; fail "the unpacked cvx did not find its sink"; }
[ ! -e "$HOME/.lv2" ] && [ ! -e "$HOME/.config/pipewire" ] || fail "a failed enable left files behind"
echo "the package unpacks and runs: $(basename "$deb")"
