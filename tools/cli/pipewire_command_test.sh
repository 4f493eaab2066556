#!/usr/bin/env bash
# pipewire_command_test.sh CVX WAV_TOOL: `cvx pipewire` against a private,
# headless PipeWire with WirePlumber as its session manager, as a desktop
# has them: two output devices (null sinks: "speakers", the session
# manager's choice, and "headphones"). enable makes Clarivox the default
# output and sends it to the device, and the sink follows the session
# manager's device when headphones are plugged in, or stays on the one
# chosen with --device; a file played to the default output is
# recorded at the device, after a control changed live with `set`, and must
# equal the plugin run offline with that control; status, doctor and
# --repair see and mend a default that moved, a sink that stopped and a
# device that went away; disable puts the previous default back and leaves
# what cvx did not install. A first enable that fails leaves nothing, and
# with a (stand-in) systemd user manager the sink is a user service. HOME, XDG_RUNTIME_DIR and the D-Bus session are
# the test's own; every process it starts is stopped on the way out, every
# wait is bounded, and so is the size of every file written.
# CVX_PIPEWIRE_TEST_KEEP=DIR keeps the test's folder there, to look into.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/testing/pipewire_daemon.sh"
cvx_program="$1"; wav_tool="$2"
# cvx for at most 60 s; cvx_host when it starts the sink's host, with the
# words CLARIVOX_HOST_ENV gives (a sanitizer runtime for the plugin in the
# host; the other runs keep cvx's own leak check).
cvx() { timeout 60 "$cvx_program" "$@"; }
# shellcheck disable=SC2086
cvx_host() { timeout 60 env ${CLARIVOX_HOST_ENV:-} "$cvx_program" "$@"; }
rate=48000
quantum=4096
ulimit -f 400000

work="$(mktemp -d "${TMPDIR:-/tmp}/clarivox-cvx-pw-XXXXXX")"
pids=()
cleanup() {
  local status=$?
  # The sink's host that cvx started, if the test did not get to disable.
  if [ -f "$HOME/.local/state/velcvx/pipewire.state" ]; then
    host="$(sed -n 's/^host pid //p' "$HOME/.local/state/velcvx/pipewire.state")"
    [ -n "$host" ] && kill "$host" 2>/dev/null || true
  fi
  [ -f "$work/systemd-bin/pid" ] && kill "$(cat "$work/systemd-bin/pid")" 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$status" -ne 0 ]; then
    for log in daemon.log wp.log; do [ -f "$work/$log" ] && { echo "--- $log"; tail -n 20 "$work/$log"; }; done
    [ -f "$HOME/.local/state/velcvx/clarivox-sink.log" ] && { echo "--- sink log"; tail -n 20 "$HOME/.local/state/velcvx/clarivox-sink.log"; }
  fi
  if [ -n "${CVX_PIPEWIRE_TEST_KEEP:-}" ]; then rm -rf "$CVX_PIPEWIRE_TEST_KEEP"; cp -r "$work" "$CVX_PIPEWIRE_TEST_KEEP"; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }

export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" PIPEWIRE_RUNTIME_DIR="$work/runtime"
unset DBUS_SESSION_BUS_ADDRESS PIPEWIRE_REMOTE XDG_CONFIG_HOME XDG_STATE_HOME LV2_PATH PIPEWIRE_CONFIG_DIR
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$work/daemon"
chmod 700 "$XDG_RUNTIME_DIR"

pipewire_daemon_conf "$rate" "$quantum" "" "$(
  pipewire_null_sink speakers "$rate" 'node.description = "speakers"' 'priority.session = 1000' \
    "$pipewire_monitor_ports"
  pipewire_null_sink headphones "$rate" 'node.description = "headphones"' 'priority.session = 900' \
    "$pipewire_monitor_ports")" >"$work/daemon/daemon.conf"
PIPEWIRE_CONFIG_DIR="$work/daemon" pipewire -c daemon.conf >"$work/daemon.log" 2>&1 &
pids+=($!)

# WirePlumber with no hardware to look for, on a D-Bus session of its own.
mkdir -p "$HOME/.config/wireplumber/main.lua.d" "$HOME/.config/wireplumber/bluetooth.lua.d"
echo 'alsa_monitor.enabled = false' >"$HOME/.config/wireplumber/main.lua.d/99-headless.lua"
echo 'bluez_monitor.enabled = false' >"$HOME/.config/wireplumber/bluetooth.lua.d/99-headless.lua"

# Waits (at most 10 s) until COMMAND... succeeds.
wait_for() {
  for _ in $(seq 100); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
metadata() { timeout 5 pw-metadata 0 "$1" 2>/dev/null | sed -n "s/.*key:'$1' value:'{\"name\":\"\([^\"]*\)\"}'.*/\1/p"; }
default_is() { [ "$(metadata default.configured.audio.sink)" = "$1" ]; }
linked() { timeout 5 pw-link -l 2>/dev/null | grep -A1 -x "$2" | grep -q -- "<- $1"; }
has_device_default() { [ -n "$(metadata default.audio.sink)" ]; }
# A device plugged in (a null sink the daemon keeps after pw-cli goes),
# preferred by the session manager over the others, and pulled out again.
plug() {
  timeout 5 pw-cli create-node adapter "{ factory.name = support.null-audio-sink node.name = $1
    media.class = Audio/Sink priority.session = 2000 object.linger = true audio.rate = $rate audio.channels = 2
    audio.position = [ FL FR ] adapter.auto-port-config = { mode = dsp monitor = true position = preserve } }" >/dev/null
  wait_for sh -c "pw-link -i | grep -qx $1:playback_FL" || fail "cannot plug $1 in"
}
unplug() { timeout 5 pw-cli destroy "$1" >/dev/null; wait_for sh -c "! pw-link -i | grep -q '^$1:'" || fail "cannot pull $1 out"; }
sink_state() { cat "$HOME/.local/state/velcvx/pipewire.state"; }

wait_for timeout 2 pw-cli info 0 || fail "the daemon did not start"
dbus-run-session -- wireplumber >"$work/wp.log" 2>&1 &
pids+=($!)
wait_for has_device_default || fail "WirePlumber did not set a default device"
# The user's default output before Clarivox.
timeout 5 pw-metadata 0 default.configured.audio.sink '{"name":"speakers"}' Spa:String:JSON >/dev/null
wait_for default_is speakers || fail "cannot set the default output"

# Files of the user's that cvx must leave alone.
mkdir -p "$HOME/.config/pipewire/pipewire.conf.d" "$HOME/.lv2/other.lv2"
echo '# mine' >"$HOME/.config/pipewire/pipewire.conf.d/mine.conf"
echo '# mine' >"$HOME/.lv2/other.lv2/manifest.ttl"

echo "== a first enable that fails takes back what it did"
mkdir -p "$work/broken"
printf '#!/bin/sh\necho "this pipewire cannot start" >&2\nexit 1\n' >"$work/broken/pipewire"
chmod +x "$work/broken/pipewire"
if PATH="$work/broken:$PATH" cvx_host pipewire enable 2>"$work/err.txt"; then fail "enable worked with a host that cannot start"; fi
grep -q "nothing is left installed" "$work/err.txt" || { cat "$work/err.txt"; fail "the failed enable did not say it took its steps back"; }
for f in "$HOME/.lv2/clarivox.lv2" "$HOME/.config/pipewire/clarivox-filter-chain.conf" \
         "$HOME/.config/pipewire/clarivox-filter-chain.conf.d" "$HOME/.local/state/velcvx/pipewire.state"; do
  [ ! -e "$f" ] || fail "the failed enable left $f"
done
default_is speakers || fail "the failed enable changed the default output"

echo "== enable"
cvx_host pipewire enable | tee "$work/enable.txt" || fail "enable failed"
grep -q "^it plays on speakers, and follows" "$work/enable.txt" || fail "enable did not say where the sound goes"
default_is effect_input.clarivox || fail "Clarivox is not the default output"
wait_for linked effect_output.clarivox:output_FL speakers:playback_FL || fail "the sink's output is not on speakers"
for f in "$HOME/.lv2/clarivox.lv2/clarivox.so" "$HOME/.config/pipewire/clarivox-filter-chain.conf" \
         "$HOME/.config/pipewire/clarivox-filter-chain.conf.d/clarivox-sink.conf"; do
  [ -f "$f" ] || fail "enable did not install $f"
done
cvx_host pipewire enable >/dev/null || fail "a second enable failed"
cvx pipewire doctor || fail "doctor found a problem right after enable"

echo "== a control changed live, then a file played to the default output"
cvx pipewire set low_boost 9 high_q 0.7 | grep -q "set on the running sink" || fail "set did not reach the sink"
grep -q '"low_boost" *= 9$' "$HOME/.config/pipewire/clarivox-filter-chain.conf.d/clarivox-sink.conf" ||
  fail "set did not keep low_boost in the sink's configuration"
"$wav_tool" make "$rate" $((2 * rate + 333)) "$work/signal.wav"
"$wav_tool" pad "$work/signal.wav" "$work/input.wav" 0 "$quantum" 3
# The plugin runs from the moment the recorder pulls the device: over a
# second of silence before the player starts. Its level detectors settle in
# silence (from half a second of it on, the plugin is where any longer
# silence leaves it), so the offline run gets two seconds of silence first.
"$wav_tool" pad "$work/input.wav" "$work/stream.wav" $((24 * quantum)) "$quantum" 0
timeout 60 env ${CLARIVOX_HOST_ENV:-} LV2_PATH="$HOME/.lv2" lv2apply -i "$work/stream.wav" -o "$work/reference.wav" \
  -c low_boost 9 -c high_q 0.7 urn:velmora:clarivox
props='adapter.auto-port-config = { mode = dsp monitor = false position = preserve }'
timeout 60 pw-cat --record --target 0 -P "{ node.name = rec $props }" --rate "$rate" --channels 2 --format f32 \
  "$work/recording.wav" &
pids+=($!); recorder=$!
wait_for timeout 5 sh -c 'pw-link -i | grep -qx rec:input_FR' || fail "the recorder has no ports"
timeout 5 pw-link speakers:monitor_FL rec:input_FL
timeout 5 pw-link speakers:monitor_FR rec:input_FR
sleep 1.2
# The player goes where any program's sound goes: to the default output.
timeout 60 pw-cat --playback -P "{ node.name = player $props }" "$work/input.wav" &
pids+=($!); player=$!
wait_for linked player:output_FL effect_input.clarivox:playback_FL || fail "the player was not sent to Clarivox"
cvx pipewire status >"$work/status.txt" || fail "status failed"
grep -A1 -x "playing through it:" "$work/status.txt" | grep -q player || { cat "$work/status.txt"; fail "status does not show the player"; }
grep -A1 -x "goes to:" "$work/status.txt" | grep -q speakers || { cat "$work/status.txt"; fail "status does not show the device"; }
wait "$player"
stream_frames=$(( $(stat -c %s "$work/stream.wav") / 8 ))
wanted_bytes=$(( (stream_frames + 16 * quantum) * 8 ))
for _ in $(seq 100); do
  [ "$(stat -c %s "$work/recording.wav" 2>/dev/null || echo 0)" -ge "$wanted_bytes" ] && break
  sleep 0.1
done
kill -INT "$recorder"; wait "$recorder" || true
"$wav_tool" match "$work/reference.wav" "$work/recording.wav" || fail "the recording differs from the plugin's own output"

echo "== headphones plugged in: the sink follows the session manager's device"
plug usb_headset
wait_for linked effect_output.clarivox:output_FL usb_headset:playback_FL || fail "the sink did not follow to the headset"
unplug usb_headset
wait_for linked effect_output.clarivox:output_FL speakers:playback_FL || fail "the sink did not come back to speakers"
default_is effect_input.clarivox || fail "plugging a device in moved the default off Clarivox"

echo "== doctor: a default that moved"
timeout 5 pw-metadata 0 default.configured.audio.sink '{"name":"headphones"}' Spa:String:JSON >/dev/null
wait_for default_is headphones
if cvx pipewire doctor >"$work/doctor.txt"; then fail "doctor missed the default that moved"; fi
grep -q "default output is headphones" "$work/doctor.txt" || { cat "$work/doctor.txt"; fail "doctor did not name it"; }
cvx_host pipewire doctor --repair || fail "doctor --repair failed"
default_is effect_input.clarivox || fail "--repair did not make Clarivox the default again"

echo "== doctor: a sink that stopped"
host="$(sink_state | sed -n 's/^host pid //p')"
[ -n "$host" ] || fail "no host process recorded"
kill "$host"
wait_for sh -c '! pw-link -i | grep -q effect_input.clarivox' || fail "the sink did not go with its host"
if cvx pipewire doctor >"$work/doctor.txt"; then fail "doctor missed the stopped sink"; fi
grep -q "not in PipeWire" "$work/doctor.txt" || { cat "$work/doctor.txt"; fail "doctor did not name it"; }
cvx_host pipewire doctor --repair || fail "doctor --repair did not start the sink"
cvx pipewire doctor || fail "problems left after --repair"

echo "== enable --device: it stays on the chosen device"
cvx_host pipewire enable --device headphones || fail "enable --device failed"
wait_for linked effect_output.clarivox:output_FL headphones:playback_FL || fail "the sink's output is not on headphones"
grep -q '^device headphones$' <(sink_state) || fail "the chosen device is not recorded"
grep -q '"low_boost" *= 9$' "$HOME/.config/pipewire/clarivox-filter-chain.conf.d/clarivox-sink.conf" ||
  fail "enable again lost the tuning set live"
plug usb_headset
sleep 1
linked effect_output.clarivox:output_FL headphones:playback_FL || fail "the sink left the device it was to stay on"
unplug usb_headset
if cvx_host pipewire enable --device nowhere 2>"$work/err.txt"; then fail "enable took a device that is not there"; fi
grep -q "no output device 'nowhere'" "$work/err.txt" || { cat "$work/err.txt"; fail "no clear error for an unknown device"; }
# A device that goes away.
timeout 5 pw-cli destroy headphones >/dev/null 2>&1 || true
if ! wait_for sh -c '! pw-link -i | grep -q "^headphones:"'; then
  echo "(this daemon keeps its own devices: the device-gone case is left out)"
else
  if cvx pipewire doctor >"$work/doctor.txt"; then fail "doctor missed the device that went away"; fi
  grep -q "headphones that Clarivox stays on is gone" "$work/doctor.txt" || { cat "$work/doctor.txt"; fail "doctor did not name it"; }
  cvx_host pipewire doctor --repair || fail "doctor --repair did not mend the lost device"
  wait_for linked effect_output.clarivox:output_FL speakers:playback_FL || fail "after --repair the sink plays nowhere"
fi

echo "== disable"
timeout 5 pw-metadata 0 default.configured.audio.sink '{"name":"effect_input.clarivox"}' Spa:String:JSON >/dev/null
cvx pipewire disable || fail "disable failed"
wait_for default_is speakers || fail "the previous default output is not back: $(metadata default.configured.audio.sink)"
wait_for sh -c '! pw-link -i | grep -q effect_input.clarivox' || fail "the sink is still there"
for f in "$HOME/.lv2/clarivox.lv2" "$HOME/.config/pipewire/clarivox-filter-chain.conf" \
         "$HOME/.config/pipewire/clarivox-filter-chain.conf.d" "$HOME/.local/state/velcvx/pipewire.state"; do
  [ ! -e "$f" ] || fail "disable left $f"
done
[ -f "$HOME/.config/pipewire/pipewire.conf.d/mine.conf" ] && [ -f "$HOME/.lv2/other.lv2/manifest.ttl" ] ||
  fail "disable touched files that cvx did not install"
cvx pipewire disable | grep -q "nothing to undo" || fail "a second disable was not harmless"

echo "== with a systemd user manager: the sink as a user service"
# A stand-in for `systemctl --user` that keeps one service the way the
# manager would: it runs the unit's ExecStart, and says whether it runs.
mkdir -p "$work/systemd-bin" "$XDG_RUNTIME_DIR/systemd"
: >"$XDG_RUNTIME_DIR/systemd/private"
cat >"$work/systemd-bin/systemctl" <<'FAKE'
#!/usr/bin/env bash
unit="$HOME/.config/systemd/user/clarivox-sink.service"
dir="$(dirname "$0")"
echo "$*" >>"$dir/calls"
stop() { [ -f "$dir/pid" ] && kill "$(cat "$dir/pid")" 2>/dev/null; rm -f "$dir/pid"; sleep 0.2; }
case "$*" in
  "--user show-environment"|"--user daemon-reload") ;;
  "--user enable clarivox-sink.service") [ -f "$unit" ] ;;
  "--user restart clarivox-sink.service")
    stop
    command="$(sed -n 's/^ExecStart=//p' "$unit")"
    [ -n "$command" ] || exit 1
    setsid sh -c "exec $command" </dev/null >"$dir/service.log" 2>&1 &
    echo $! >"$dir/pid" ;;
  "--user --quiet is-active clarivox-sink.service") [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" ;;
  "--user disable --now clarivox-sink.service") stop ;;
  *) echo "systemctl: unexpected $*" >&2; exit 1 ;;
esac
FAKE
chmod +x "$work/systemd-bin/systemctl"
PATH="$work/systemd-bin:$PATH" cvx_host pipewire enable >"$work/enable.txt" || fail "enable with a user manager failed"
[ -f "$HOME/.config/systemd/user/clarivox-sink.service" ] || fail "enable did not install the user service"
grep -q '^host systemd$' <(sink_state) || fail "the record does not say the service hosts the sink"
grep -q "until PipeWire stops" "$work/enable.txt" && fail "enable said the sink does not come back at login"
wait_for linked effect_output.clarivox:output_FL speakers:playback_FL || fail "the service's sink does not play"
PATH="$work/systemd-bin:$PATH" cvx pipewire doctor || fail "doctor found a problem with the service's sink"
grep -qx -- "--user enable clarivox-sink.service" "$work/systemd-bin/calls" || fail "the service is not enabled for the next login"
PATH="$work/systemd-bin:$PATH" cvx pipewire disable || fail "disable with a user manager failed"
grep -qx -- "--user disable --now clarivox-sink.service" "$work/systemd-bin/calls" || fail "disable did not stop the service"
[ ! -e "$HOME/.config/systemd/user/clarivox-sink.service" ] || fail "disable left the user service"
wait_for default_is speakers || fail "the previous default output is not back after the service"
rm -f "$XDG_RUNTIME_DIR/systemd/private"
echo "cvx pipewire: all cases passed"
