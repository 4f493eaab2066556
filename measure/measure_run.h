// A whole measurement of the speakers through PipeWire, as `cvx measure`
// and the tuning page's Measure tab run it: the room's noise, a short probe
// that chooses the level (so that nothing clips), then the repeats of the
// sweep, analysed into a smoothed response with the signal-to-noise ratio
// per band. Blocking; the caller runs it off any thread that must answer.
//
// Where there is no PipeWire (the Windows build) every call says so and
// measures nothing: a measurement made elsewhere is imported as a file.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "measure/measurement.h"
#include "measure/play_record.h"

namespace velcvx::measure {

struct RunOptions {
  PlayRecordOptions devices;
  double seconds = 3.0;         // one sweep, 0.5..30
  int repeats = 2;              // 1..16
  double maxLevelDbfs = -6.0;   // the loudest the sweep is played, -40..0
};

struct RunResult {
  Measurement measurement;
  ResponseCurve curve;  // the response with the comments of its file
  double sweepDbfs = 0.0;
  bool probeHeard = true;
  double lowestSnrDb = 0.0;  // over 100 Hz..10 kHz
};

// False where this build cannot measure (no PipeWire).
bool canMeasure();

// How long a run of `options` plays, in seconds (without the streams' start).
double runSeconds(const RunOptions& options);

// Measures. `stage` (may be empty) is told each part as it begins, in a
// few words; `cancel` (may be null) ends the run within a fraction of a
// second, with `why` "cancelled". Nullopt with `why` for every failure: no
// microphone, a playback that does not start, a silent or clipped
// recording, a sweep that does not come back, too much noise per band.
std::optional<RunResult> runMeasurement(const RunOptions& options, const std::function<void(const std::string&)>& stage,
                                        const std::atomic<bool>* cancel, std::string& why);

// A playback (sink) or capture (source) device.
struct AudioDevice {
  std::string name;         // node.name: what PlayRecordOptions takes
  std::string description;  // node.description, for people
};

// The PipeWire graph's sinks and sources now. False with `why` when
// PipeWire cannot be reached within `timeoutSeconds`.
bool listDevices(std::vector<AudioDevice>& sinks, std::vector<AudioDevice>& sources, double timeoutSeconds,
                 std::string& why);

}  // namespace velcvx::measure
