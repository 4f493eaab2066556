#!/usr/bin/env bash
# lv2-install.sh [--remove] [--bundle DIR]: installs the Clarivox LV2 plugin
# and its PipeWire sink for the current user, or removes them.
#   the bundle    clarivox.lv2 to ~/.lv2 (or $LV2_INSTALL_DIR)
#   the sink      lv2/clarivox-sink.conf to
#                 ${XDG_CONFIG_HOME:-~/.config}/pipewire/pipewire.conf.d/,
#                 the drop-in folder the PipeWire 0.3 daemon reads
# Without --bundle it builds the bundle first (Release, as scripts/run.sh).
# A sink configuration you changed is never lost: it is kept as
# clarivox-sink.conf.bak before being replaced or removed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
remove=0
bundle=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --remove) remove=1 ;;
    --bundle) [ "$#" -ge 2 ] || { echo "lv2-install.sh: --bundle needs a folder" >&2; exit 2; }; bundle="$2"; shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: lv2-install.sh [--remove] [--bundle DIR]" >&2; exit 2 ;;
  esac
  shift
done

lv2_dir="${LV2_INSTALL_DIR:-$HOME/.lv2}"
conf_dir="${XDG_CONFIG_HOME:-$HOME/.config}/pipewire/pipewire.conf.d"
shipped="$root/lv2/clarivox-sink.conf"
conf="$conf_dir/clarivox-sink.conf"
restart="systemctl --user restart pipewire pipewire-pulse wireplumber"

# Keeps a changed configuration aside before it is replaced or removed.
keep_changes() {
  if [ -f "$conf" ] && ! cmp -s "$conf" "$shipped"; then
    cp -p "$conf" "$conf.bak"
    echo "kept your changed $conf as $conf.bak"
  fi
}

if [ "$remove" -eq 1 ]; then
  rm -rf "$lv2_dir/clarivox.lv2"
  keep_changes
  rm -f "$conf"
  echo "removed $lv2_dir/clarivox.lv2 and $conf"
  echo "restart PipeWire to drop the Clarivox sink: $restart"
  exit 0
fi

if [ -z "$bundle" ]; then
  "$root/scripts/deps.sh" build
  BUILD_TYPE=Release "$root/scripts/build.sh" "$root/build/release" -DVELCVX_BUILD_TESTS=OFF \
    -DVELCVX_BUILD_BENCH=OFF >/dev/null
  bundle="$root/build/release/lv2/bundles/clarivox.lv2"
fi
for f in manifest.ttl clarivox.ttl clarivox.so; do
  [ -f "$bundle/$f" ] || { echo "lv2-install.sh: no $f in $bundle" >&2; exit 1; }
done

# The bundle: copied beside its place, then moved in whole.
mkdir -p "$lv2_dir" "$conf_dir"
staging="$(mktemp -d "$lv2_dir/.clarivox.lv2.XXXXXX")"
trap 'rm -rf "$staging" "$lv2_dir/.clarivox.lv2.old"' EXIT
cp -p "$bundle/manifest.ttl" "$bundle/clarivox.ttl" "$bundle/clarivox.so" "$staging/"
chmod 755 "$staging"
if [ -e "$lv2_dir/clarivox.lv2" ]; then mv "$lv2_dir/clarivox.lv2" "$lv2_dir/.clarivox.lv2.old"; fi
mv "$staging" "$lv2_dir/clarivox.lv2"

# The sink: written beside its place, then renamed over it.
keep_changes
cp "$shipped" "$conf.new"
mv "$conf.new" "$conf"
echo "installed $lv2_dir/clarivox.lv2 and $conf"
echo "restart PipeWire, then pick the \"Clarivox\" sink as the output: $restart"
