#!/usr/bin/env bash
# pipewire_test.sh BUNDLES WAV_TOOL CONF [CONTROL=VALUE...]: the bundle in a
# real PipeWire graph. Starts a private, headless PipeWire daemon (its own
# runtime folder, no D-Bus, no session manager) with a null sink and the
# shipped filter-chain configuration CONF (as it ships, or with only the
# controls given changed), plays a 48 kHz test file into the Clarivox sink
# with pw-cat, records the null sink's monitor, and compares the recording
# with the plugin run offline (lv2apply) over the stream the filter-chain
# saw: one quantum of silence, then the file. They must agree bit for bit after a fixed offset. Every
# process it starts is stopped on the way out, failure included; each wait
# is bounded, and so is the size of every file written.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/testing/pipewire_daemon.sh"
bundles="$(cd "$1" && pwd)"; wav_tool="$2"; conf="$3"; shift 3

rate=48000
# 4096-frame quanta (85 ms a cycle): clients that are not real-time threads
# here (pw-cat) keep up on a loaded machine, and the plugin meets buffers
# of more than one engine block in a real host.
quantum=4096
ulimit -f 400000   # 200 MB of 512-byte blocks at most per file

work="$(mktemp -d "${TMPDIR:-/tmp}/clarivox-pw-XXXXXX")"
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$status" -ne 0 ] && [ -f "$work/daemon.log" ]; then
    echo "--- daemon log"; tail -n 30 "$work/daemon.log"
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

export XDG_RUNTIME_DIR="$work/runtime" PIPEWIRE_RUNTIME_DIR="$work/runtime"
export LV2_PATH="$bundles"
# The daemon's configuration folder (clients keep the system's).
config="$work/config"
unset DBUS_SESSION_BUS_ADDRESS PIPEWIRE_REMOTE
mkdir -p "$XDG_RUNTIME_DIR" "$config/daemon.conf.d"
chmod 700 "$XDG_RUNTIME_DIR"

# The shipped filter-chain as a drop-in, as it ships (with no controls given,
# byte for byte), or with the controls asked for changed and nothing else.
sink_conf="$config/daemon.conf.d/clarivox-sink.conf"
cp "$conf" "$sink_conf"
for setting in "$@"; do
  name="${setting%%=*}"; value="${setting#*=}"
  sed -i "s/\"$name\"\( *\)= [^ ]*/\"$name\"\1= $value/" "$sink_conf"
  grep -q "\"$name\" *= $value\$" "$sink_conf" || { echo "no control $name in $conf"; exit 1; }
done
# The graph runs at exactly 48 kHz with fixed quanta, driven by a null sink
# (no hardware).
pipewire_daemon_conf "$rate" "$quantum" "" \
  "$(pipewire_null_sink null_sink "$rate" "$pipewire_monitor_ports")" >"$config/daemon.conf"

# The input and what the plugin sees of it: one quantum of silence (the
# filter-chain runs one cycle before the player's first), the file, and
# silence enough for the plugin's latency to come out (pw-cat drops a last
# partial quantum, so the file is padded to whole quanta).
"$wav_tool" make "$rate" $((3 * rate + 333)) "$work/signal.wav"
"$wav_tool" pad "$work/signal.wav" "$work/input.wav" 0 "$quantum" 3
"$wav_tool" pad "$work/input.wav" "$work/stream.wav" "$quantum" "$quantum" 0
controls=()
for setting in "$@"; do controls+=(-c "${setting%%=*}" "${setting#*=}"); done
# shellcheck disable=SC2086  # CLARIVOX_HOST_ENV: words for env (a sanitizer runtime)
timeout 60 env ${CLARIVOX_HOST_ENV:-} lv2apply -i "$work/stream.wav" -o "$work/reference.wav" "${controls[@]}" urn:velmora:clarivox

# shellcheck disable=SC2086
env ${CLARIVOX_HOST_ENV:-} PIPEWIRE_CONFIG_DIR="$config" pipewire -c daemon.conf >"$work/daemon.log" 2>&1 &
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
  echo "ports never appeared: $*"; timeout 5 pw-link -io || true
  return 1
}
wait_ports null_sink:monitor_FL null_sink:playback_FL effect_input.clarivox:playback_FL \
  effect_output.clarivox:output_FL effect_output.clarivox:output_FR

props='adapter.auto-port-config = { mode = dsp monitor = false position = preserve }'
timeout 60 pw-cat --record --target 0 -P "{ node.name = rec $props }" --rate "$rate" --channels 2 \
  --format f32 "$work/recording.wav" &
pids+=($!)
recorder=$!
wait_ports rec:input_FL rec:input_FR
timeout 60 pw-cat --playback --target 0 -P "{ node.name = player $props }" "$work/input.wav" &
pids+=($!)
player=$!
wait_ports player:output_FL player:output_FR

# Everything passive but the last link, so the graph starts whole in one cycle.
timeout 5 pw-link -P null_sink:monitor_FL rec:input_FL
timeout 5 pw-link -P null_sink:monitor_FR rec:input_FR
timeout 5 pw-link -P player:output_FL effect_input.clarivox:playback_FL
timeout 5 pw-link -P player:output_FR effect_input.clarivox:playback_FR
timeout 5 pw-link -P effect_output.clarivox:output_FR null_sink:playback_FR
timeout 5 pw-link effect_output.clarivox:output_FL null_sink:playback_FL

wait "$player"
# The recorder stops once it holds the whole answer: the monitor's first
# empty cycles, the stream's frames, and a margin of quanta (at most 10 s).
stream_frames=$(( $(stat -c %s "$work/stream.wav") / 8 ))
wanted_bytes=$(( (stream_frames + 8 * quantum) * 8 ))
for _ in $(seq 100); do
  [ "$(stat -c %s "$work/recording.wav" 2>/dev/null || echo 0)" -ge "$wanted_bytes" ] && break
  sleep 0.1
done
kill -INT "$recorder"
wait "$recorder" || true

"$wav_tool" match "$work/reference.wav" "$work/recording.wav"
