# Sourced by the tests that run a private, headless PipeWire daemon (no
# D-Bus, no hardware, no mlock).

# pipewire_daemon_conf RATE QUANTUM MODULES OBJECTS: prints the daemon's
#   configuration: the graph at exactly RATE Hz; at a fixed quantum of
#   QUANTUM frames, or, with QUANTUM empty, at the quantum its clients ask
#   for; the modules every such test needs, then MODULES (more entries of
#   context.modules, as text); and OBJECTS (the entries of context.objects,
#   as pipewire_null_sink prints them).
pipewire_daemon_conf() {
  local rate="$1" quantum="$2" modules="$3" objects="$4" quanta=""
  if [ -n "$quantum" ]; then
    quanta="
    default.clock.quantum = $quantum
    default.clock.min-quantum = $quantum
    default.clock.max-quantum = $quantum"
  fi
  cat <<CONF
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    support.dbus = false
    mem.allow-mlock = false
    default.clock.rate = $rate
    default.clock.allowed-rates = [ $rate ]$quanta
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
${modules:+$modules
}]
context.objects = [
${objects:+$objects
}]
CONF
}

# The ports a null sink gets when its monitor is to be recorded from.
pipewire_monitor_ports='adapter.auto-port-config = { mode = dsp monitor = true position = preserve }'

# pipewire_null_sink NAME RATE [PROPERTY...]: prints one entry of
#   context.objects: a stereo null sink NAME at RATE Hz standing in for a
#   device, with each PROPERTY (a line of its args, e.g. "priority.session =
#   900" or "$pipewire_monitor_ports") besides.
pipewire_null_sink() {
  local name="$1" rate="$2" property
  shift 2
  printf '    {   factory = adapter\n        args = {\n'
  printf '            factory.name = support.null-audio-sink\n'
  printf '            node.name = "%s"\n            media.class = Audio/Sink\n' "$name"
  printf '            audio.rate = %s\n            audio.channels = 2\n            audio.position = [ FL FR ]\n' "$rate"
  for property in "$@"; do printf '            %s\n' "$property"; done
  printf '        }\n    }\n'
}
