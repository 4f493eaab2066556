// The build without PipeWire: nothing is measured here.
#include "measure/measure_run.h"

namespace velcvx::measure {

namespace {
constexpr char kNoPipeWire[] =
    "measuring needs the Linux build (PipeWire); import a measurement file made elsewhere instead";
}

bool canMeasure() { return false; }

// Three seconds at two repeats give 6; no device is consulted, so it answers here too.
double runSeconds(const RunOptions& options) { return options.seconds * options.repeats; }

// Ignores the options, never calls the stage callback and always fails with the reason in `why`.
std::optional<RunResult> runMeasurement(const RunOptions&, const std::function<void(const std::string&)>&,
                                        const std::atomic<bool>*, std::string& why) {
  why = kNoPipeWire;
  return std::nullopt;
}

// Empties both lists first, so entries from an earlier call cannot pass for present devices.
bool listDevices(std::vector<AudioDevice>& sinks, std::vector<AudioDevice>& sources, double, std::string& why) {
  sinks.clear();
  sources.clear();
  why = kNoPipeWire;
  return false;
}

}  // namespace velcvx::measure
