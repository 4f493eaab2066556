#!/usr/bin/env bash
# live_sink_test.sh CVX: the tuning page's live mode and `cvx blob make
# --to-store` against a Clarivox sink running in a private, headless
# PipeWire with WirePlumber, set up by `cvx pipewire enable`. The sink's
# controls are read back from the daemon (pw-dump: the node's Props), never
# from cvx: a live update moves them, Cancel puts them back as they were,
# Apply keeps them (running and in the sink's configuration), the page's
# server stopping with live mode on puts them back, and `cvx blob make
# --to-store` reaches the running sink and says so. HOME, XDG_RUNTIME_DIR
# and the D-Bus session are the test's own; every process it starts is
# stopped on the way out, and every wait is bounded.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/testing/pipewire_daemon.sh"
cvx_program="$1"
cvx() { timeout 60 "$cvx_program" "$@"; }
# cvx when it starts the sink's host, with the words CLARIVOX_HOST_ENV gives
# (a sanitizer runtime for the plugin in the host).
# shellcheck disable=SC2086
cvx_host() { timeout 60 env ${CLARIVOX_HOST_ENV:-} "$cvx_program" "$@"; }
rate=48000
ulimit -f 100000

work="$(mktemp -d "${TMPDIR:-/tmp}/clarivox-live-XXXXXX")"
pids=()
ui_pid=""
cleanup() {
  local status=$?
  [ -n "$ui_pid" ] && kill "$ui_pid" 2>/dev/null || true
  if [ -f "$HOME/.local/state/velcvx/pipewire.state" ]; then
    host="$(sed -n 's/^host pid //p' "$HOME/.local/state/velcvx/pipewire.state")"
    [ -n "$host" ] && kill "$host" 2>/dev/null || true
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$status" -ne 0 ]; then
    for log in daemon.log wp.log ui.log; do [ -f "$work/$log" ] && { echo "--- $log"; tail -n 20 "$work/$log"; }; done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }

export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" PIPEWIRE_RUNTIME_DIR="$work/runtime"
unset DBUS_SESSION_BUS_ADDRESS PIPEWIRE_REMOTE XDG_CONFIG_HOME XDG_STATE_HOME XDG_DATA_HOME LV2_PATH \
  PIPEWIRE_CONFIG_DIR VELCVX_REGISTRY_ROOT
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/daemon" "$work/store"
chmod 700 "$XDG_RUNTIME_DIR"

pipewire_daemon_conf "$rate" "" "" "$(pipewire_null_sink speakers "$rate")" >"$work/daemon/daemon.conf"
PIPEWIRE_CONFIG_DIR="$work/daemon" pipewire -c daemon.conf >"$work/daemon.log" 2>&1 &
pids+=($!)
mkdir -p "$HOME/.config/wireplumber/main.lua.d" "$HOME/.config/wireplumber/bluetooth.lua.d"
echo 'alsa_monitor.enabled = false' >"$HOME/.config/wireplumber/main.lua.d/99-headless.lua"
echo 'bluez_monitor.enabled = false' >"$HOME/.config/wireplumber/bluetooth.lua.d/99-headless.lua"

# Waits (at most 10 s) until COMMAND... succeeds.
wait_for() {
  for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
has_device_default() { timeout 5 pw-metadata 0 default.audio.sink 2>/dev/null | grep -q "value:"; }
wait_for timeout 2 pw-cli info 0 || fail "the daemon did not start"
dbus-run-session -- wireplumber >"$work/wp.log" 2>&1 &
pids+=($!)
wait_for has_device_default || fail "WirePlumber did not set a default device"

# The sink's control NAME as the daemon reports it.
control() {
  timeout 5 pw-dump 2>/dev/null | python3 -c '
import json, sys
name = sys.argv[1]
for o in json.load(sys.stdin):
    info = o.get("info") or {}
    if (info.get("props") or {}).get("node.name") != "effect_input.clarivox":
        continue
    for p in (info.get("params") or {}).get("Props", []):
        ps = p.get("params") if isinstance(p, dict) else None
        if ps:
            for k, v in zip(ps[0::2], ps[1::2]):
                if k == "clarivox:" + name:
                    print("%g" % v)
                    sys.exit(0)
sys.exit(1)' "$1"
}
control_is() { [ "$(control "$1")" = "$2" ]; }
expect_control() { wait_for control_is "$1" "$2" || fail "$3 (clarivox:$1 is $(control "$1" || echo unknown), not $2)"; }
kept() { grep -q "\"$1\" *= $2\$" "$HOME/.config/pipewire/clarivox-filter-chain.conf.d/clarivox-sink.conf"; }

cvx settings --store "$work/store" reset >/dev/null || fail "cannot set the store up"
cvx_host pipewire enable >"$work/enable.txt" || { cat "$work/enable.txt"; fail "enable failed"; }
expect_control low_boost 12 "the sink does not start with the shipped tuning"
expect_control high_freq 2525 "the sink does not start with the shipped tuning"

# The page's server, as `cvx ui` starts it, with its address on stdout.
start_ui() {
  timeout 120 "$cvx_program" ui --store "$work/store" --no-browser >"$work/ui.log" 2>&1 &
  ui_pid=$!
  wait_for grep -q "#token=" "$work/ui.log" || fail "cvx ui did not print its address"
  url="$(sed -n 's/.*the tuning page is at \(http[^ ]*\)$/\1/p' "$work/ui.log" | head -n1)"
  base="${url%%/#token=*}"
  token="${url##*#token=}"
}
stop_ui() {
  kill -INT "$ui_pid"
  for _ in $(seq 100); do kill -0 "$ui_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$ui_pid" 2>/dev/null && fail "cvx ui did not stop"
  wait "$ui_pid" 2>/dev/null || true
  ui_pid=""
}
api() {  # api PATH JSON: the answer's body; the status in $work/status
  timeout 20 curl -s -o "$work/answer.json" -w '%{http_code}' -H "X-Cvx-Token: $token" \
    -H 'Content-Type: application/json' --data-binary "$2" "$base$1" >"$work/status"
  cat "$work/answer.json"
}
status_is() { [ "$(cat "$work/status")" = "$1" ] || fail "$2: HTTP $(cat "$work/status"): $(cat "$work/answer.json")"; }
tuning() {  # tuning LOW_BOOST HIGH_HZ
  echo "{\"rate\":44100,\"sections\":[{\"hz\":544,\"boostDb\":$1,\"q\":1},{\"hz\":$2,\"boostDb\":19,\"q\":1}],
    \"defaultGains\":true,\"inputGainDb\":0,\"outputGainDb\":0,\"ceilingDb\":14,\"slopeSelect\":500}"
}
version() { timeout 20 curl -s -H "X-Cvx-Token: $token" "$base/api/state" | python3 -c 'import json,sys; print(json.load(sys.stdin)["version"])'; }

echo "== live update moves the sink, Cancel puts it back"
start_ui
api /api/live/begin '{"owner":"tab-a"}' >/dev/null; status_is 200 "live mode did not begin"
api /api/live/update "{\"owner\":\"tab-a\",\"tuning\":$(tuning 6.5 3000)}" >/dev/null; status_is 200 "the live update failed"
grep -q "sink follows" "$work/answer.json" || fail "the live update does not say the sink follows: $(cat "$work/answer.json")"
expect_control low_boost 6.5 "the live update did not reach the sink"
expect_control high_freq 3000 "the live update did not reach the sink"
api /api/live/cancel '{"owner":"tab-a"}' >/dev/null; status_is 200 "Cancel failed"
expect_control low_boost 12 "Cancel did not put the sink's controls back"
expect_control high_freq 2525 "Cancel did not put the sink's controls back"
kept low_boost 12 || fail "the live update was kept in the sink's configuration"

echo "== Apply keeps it"
read_version="$(version)"
api /api/live/begin '{"owner":"tab-a"}' >/dev/null; status_is 200 "live mode did not begin again"
api /api/live/update "{\"owner\":\"tab-a\",\"tuning\":$(tuning 5 2800)}" >/dev/null; status_is 200 "the live update failed"
api /api/live/apply "{\"owner\":\"tab-a\",\"basedOn\":\"$read_version\",\"tuning\":$(tuning 7 2700)}" >/dev/null
status_is 200 "Apply failed"
expect_control low_boost 7 "Apply did not reach the sink"
expect_control high_freq 2700 "Apply did not reach the sink"
kept low_boost 7 && kept high_freq 2700 || fail "Apply was not kept in the sink's configuration"
cvx pipewire status >"$work/status.txt" || fail "status failed"
grep -q "^tuning: .*low_boost 7, .*high_freq 2700," "$work/status.txt" || { cat "$work/status.txt"; fail "status does not show the sink's tuning"; }

echo "== the server stopping with live mode on puts the sink back"
api /api/live/begin '{"owner":"tab-b"}' >/dev/null; status_is 200 "live mode did not begin"
api /api/live/update "{\"owner\":\"tab-b\",\"tuning\":$(tuning 3 4000)}" >/dev/null; status_is 200 "the live update failed"
expect_control low_boost 3 "the live update did not reach the sink"
stop_ui
expect_control low_boost 7 "stopping the server did not put the sink back"
expect_control high_freq 2700 "stopping the server did not put the sink back"

echo "== cvx blob make --to-store reaches the running sink"
cvx blob make --store "$work/store" --section0 610,8.5,0.8 --to-store 2>"$work/blob.txt" ||
  { cat "$work/blob.txt"; fail "blob make failed"; }
grep -q "the running Clarivox sink follows" "$work/blob.txt" || { cat "$work/blob.txt"; fail "blob make did not say the sink follows"; }
expect_control low_freq 610 "blob make did not reach the sink"
expect_control low_boost 8.5 "blob make did not reach the sink"
expect_control low_q 0.8 "blob make did not reach the sink"
kept low_freq 610 || fail "blob make was not kept in the sink's configuration"
cvx settings --store "$work/store" set auto-volume on >"$work/settings.txt" || fail "settings set failed"
grep -q "the running Clarivox sink follows" "$work/settings.txt" || { cat "$work/settings.txt"; fail "settings did not say the sink follows"; }
expect_control auto_volume 1 "cvx settings did not reach the sink"

echo "== a sink set up but not running is left as it was"
host="$(sed -n 's/^host pid //p' "$HOME/.local/state/velcvx/pipewire.state")"
[ -n "$host" ] || fail "no host process recorded"
kill "$host"
wait_for sh -c '! pw-link -i | grep -q effect_input.clarivox' || fail "the sink did not go with its host"
conf="$HOME/.config/pipewire/clarivox-filter-chain.conf.d/clarivox-sink.conf"
cp "$conf" "$work/conf-before"
cvx blob make --store "$work/store" --section0 700,5,1 --to-store 2>"$work/blob.txt" || fail "blob make failed"
grep -q "not reached (it is not running in PipeWire): it is left as it was" "$work/blob.txt" ||
  { cat "$work/blob.txt"; fail "blob make did not say the sink is not running"; }
cmp -s "$conf" "$work/conf-before" || fail "the configuration of a sink that is not running changed"

echo "== with no sink set up, nothing but the store changes"
cvx pipewire disable >/dev/null || fail "disable failed"
cvx blob make --store "$work/store" --to-store 2>"$work/blob.txt" || fail "blob make failed without a sink"
grep -qi "sink" "$work/blob.txt" && { cat "$work/blob.txt"; fail "blob make spoke of a sink that is not set up"; }
echo "live sink: all cases passed"
