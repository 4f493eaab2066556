// The Measure tab's calls: the speakers measured through PipeWire (or a
// measurement made elsewhere imported as a response file), and a tuning
// designed for them, shown as measured, target and predicted curves with the
// deviation from the target before and after. The design goes onto the
// page's controls, not into the store: the page's Listen A/B and Apply do
// the rest.
//
// The panel keeps the last measured or imported response (and a target
// file) itself, so that no request carries a whole response back. A
// measurement runs on a thread of its own, one at a time, for at most
// kMaxSweepSeconds * kMaxRepeats of sound; the page polls its progress and
// may cancel it. Every error is said in the page's words.
//
//   GET  /api/measure/devices   {"canMeasure": true, "sinks": [{"name", "description"}], "sources": [...]}
//   POST /api/measure/start     {"output": "", "input": "", "seconds": 3, "repeats": 2}: 202, or 409 while one runs
//   GET  /api/measure/progress  {"running", "stage", "fraction", "error" (or null), "measured" (or null)}
//   POST /api/measure/cancel    {}: the progress
//   POST /api/measure/import    a response file's bytes: {"measured": {"name", "hz", "db", "comments"}}
//   POST /api/measure/target    a response file's bytes, the target curve: {"target": {"name", "hz", "db"}}
//   POST /api/measure/design    {"target": "flat" | "tilt:-1dB/oct" | "file", "rate": 48000}:
//                               {"tuning", "hz", "measured", "target", "predicted", "correction",
//                                "before": {"rmsDb", "peakDb"}, "after": {...}, "quietStep"}
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "measure/measurement.h"
#include "ui/ui_service.h"

namespace velcvx::tools::ui {

class MeasurePanel {
 public:
  static constexpr double kMaxSweepSeconds = 10.0;
  static constexpr int kMaxRepeats = 8;

  MeasurePanel() = default;
  ~MeasurePanel();  // cancels a run and waits for its thread
  MeasurePanel(const MeasurePanel&) = delete;
  MeasurePanel& operator=(const MeasurePanel&) = delete;

  Reply devices();
  Reply start(const std::string& body);
  Reply progress();
  Reply cancel();
  Reply importMeasured(const std::string& body);
  Reply importTarget(const std::string& body);
  Reply design(const std::string& body);

 private:
  Json progressJson();  // under mutex_
  void join();          // the finished run's thread, if any (not under mutex_)

  std::mutex mutex_;  // guards everything below but cancel_
  std::optional<measure::ResponseCurve> measured_;
  std::string measuredName_;
  std::optional<measure::ResponseCurve> target_;
  std::string targetName_;
  std::thread runner_;
  bool running_ = false;
  std::string stage_;
  double expectedSeconds_ = 0.0;
  double startedAt_ = 0.0;  // steady seconds
  std::string error_;
  std::atomic<bool> cancel_{false};
};

// A message of the measurement, in the page's words: the command's options
// become the page's controls.
std::string inPageWords(std::string message);

}  // namespace velcvx::tools::ui
