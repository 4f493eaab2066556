#!/usr/bin/env bash
# pipewire_room.sh WORK MODE IR.wav NOISE.wav -- CVX measure ARGS...: runs
# `cvx measure` in a private, headless PipeWire daemon (its own runtime
# folder under WORK, no D-Bus, no session manager) where a simulated
# speaker and room stand between the sweep and the microphone: a
# filter-chain whose convolver plays IR.wav, driven by a null sink, and a
# player of NOISE.wav mixed into the recording. MODE links the graph:
#   room     the sweep through the convolver to the recording, with the noise
#   nomic    nothing linked to the recording
#   silent   the recording from a channel nothing plays into
#   wrong    the recording hears the noise alone (the sweep goes elsewhere)
# cvx's standard output and error go to WORK/out.txt and WORK/err.txt; the
# exit status is cvx's. Every process started here is stopped on the way
# out; each wait is bounded, and so is every file's size.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/testing/pipewire_daemon.sh"
work="$1"; mode="$2"; ir="$3"; noise="$4"; shift 4
[ "$1" = "--" ] && shift

rate=48000
quantum=2048
ulimit -f 200000

pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$status" -ne 0 ] && [ -f "$work/daemon.log" ]; then
    echo "--- daemon log" >&2; tail -n 20 "$work/daemon.log" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

export XDG_RUNTIME_DIR="$work/runtime" PIPEWIRE_RUNTIME_DIR="$work/runtime"
unset DBUS_SESSION_BUS_ADDRESS PIPEWIRE_REMOTE
config="$work/config"
mkdir -p "$XDG_RUNTIME_DIR" "$config"
chmod 700 "$XDG_RUNTIME_DIR"
ports='adapter.auto-port-config = { mode = dsp monitor = false position = preserve }'
filter_chain="$(cat <<MODULE
    { name = libpipewire-module-filter-chain
      args = {
        audio.rate = $rate
        audio.channels = 2
        audio.position = [ FL FR ]
        filter.graph = {
          nodes = [ { type = builtin name = room label = convolver config = { filename = "$ir" } } ]
        }
        capture.props = { node.name = "fc_sink" media.class = Audio/Sink $ports }
        playback.props = { node.name = "fc_out" node.passive = true $ports }
      }
    }
MODULE
)"
pipewire_daemon_conf "$rate" "$quantum" "$filter_chain" \
  "$(pipewire_null_sink null_sink "$rate" "$pipewire_monitor_ports")" >"$config/daemon.conf"
PIPEWIRE_CONFIG_DIR="$config" pipewire -c daemon.conf >"$work/daemon.log" 2>&1 &
pids+=($!)

# Waits (at most 10 s) until pw-link lists every port given.
wait_ports() {
  for _ in $(seq 100); do
    local listing missing=0
    listing="$(timeout 5 pw-link -io 2>/dev/null || true)"
    for port in "$@"; do grep -qx "$port" <<<"$listing" || missing=1; done
    [ "$missing" -eq 0 ] && return 0
    sleep 0.1
  done
  echo "ports never appeared: $*" >&2; timeout 5 pw-link -io >&2 || true
  return 1
}
wait_ports null_sink:playback_FL null_sink:monitor_FL fc_sink:playback_FL fc_out:output_FL fc_out:output_FR

timeout 60 pw-cat --playback --target 0 -P "{ node.name = noise $ports }" "$noise" >/dev/null 2>&1 &
pids+=($!)
timeout 120 "$@" >"$work/out.txt" 2>"$work/err.txt" &
cvx=$!
wait_ports noise:output_FL cvx-measure-play:output_FL cvx-measure-record:input_MONO

link() { timeout 5 pw-link "$1" "$2"; }
case "$mode" in
  room)
    link noise:output_FL cvx-measure-record:input_MONO
    link noise:output_FR null_sink:playback_FR
    link fc_out:output_FR null_sink:playback_FR
    link fc_out:output_FL cvx-measure-record:input_MONO
    link cvx-measure-play:output_FR fc_sink:playback_FR
    link cvx-measure-play:output_FL fc_sink:playback_FL ;;
  nomic)
    link cvx-measure-play:output_FL null_sink:playback_FL ;;
  silent)
    link null_sink:monitor_FL cvx-measure-record:input_MONO
    link cvx-measure-play:output_FR null_sink:playback_FR ;;
  wrong)
    link noise:output_FR null_sink:playback_FR
    link noise:output_FL cvx-measure-record:input_MONO
    link cvx-measure-play:output_FL null_sink:playback_FL ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
status=0
wait "$cvx" || status=$?
exit "$status"
