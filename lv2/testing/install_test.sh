#!/usr/bin/env bash
# install_test.sh SCRIPT BUNDLE: scripts/lv2-install.sh in a home folder of
# its own: installs (twice), keeps a changed sink configuration, and removes
# everything it installed; lv2info finds the installed plugin.
set -euo pipefail
script="$1"; bundle="$2"
home="$(mktemp -d "${TMPDIR:-/tmp}/clarivox-install-XXXXXX")"
trap 'rm -rf "$home"' EXIT
export HOME="$home"
unset XDG_CONFIG_HOME LV2_INSTALL_DIR
conf="$home/.config/pipewire/pipewire.conf.d/clarivox-sink.conf"
fail() { echo "FAIL: $*"; exit 1; }

# (Output is taken whole before it is searched: grep -q stopping early would
# fail the writer with SIGPIPE under pipefail.)
out="$("$script" --bundle "$bundle")"
grep -q "restart PipeWire" <<<"$out" || fail "install does not say what to restart"
"$script" --bundle "$bundle" >/dev/null
[ -f "$home/.lv2/clarivox.lv2/clarivox.so" ] || fail "no bundle in ~/.lv2"
cmp -s "$bundle/clarivox.so" "$home/.lv2/clarivox.lv2/clarivox.so" || fail "the module differs from the built one"
[ -f "$conf" ] || fail "no sink configuration"
[ -z "$(find "$home/.lv2" -name '.clarivox*')" ] || fail "staging left behind"
out="$(LV2_PATH="$home/.lv2" timeout 30 lv2info urn:velmora:clarivox)"
grep -q "Name: *Clarivox" <<<"$out" || fail "lv2info does not find it"

echo "# my change" >>"$conf"
"$script" --bundle "$bundle" >/dev/null
grep -q "# my change" "$conf.bak" || fail "a changed configuration was not kept"
grep -q "# my change" "$conf" && fail "the configuration was not replaced"

echo "# changed again" >>"$conf"
out="$("$script" --remove)"
grep -q "restart PipeWire" <<<"$out" || fail "remove does not say what to restart"
[ ! -e "$home/.lv2/clarivox.lv2" ] || fail "bundle left behind"
[ ! -e "$conf" ] || fail "configuration left behind"
grep -q "# changed again" "$conf.bak" || fail "a changed configuration was lost on removal"
echo "install, reinstall, keep, remove: ok"
