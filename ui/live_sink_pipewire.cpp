// The running Clarivox PipeWire sink of this user, as the live mode and the
// page's writes retune it (pipewire/sink_tuning.h).
#include <memory>
#include <string>
#include <utility>

#include "pipewire/sink_tuning.h"
#include "ui/live_session.h"

namespace velcvx::tools::ui {

namespace {

namespace pw = velcvx::tools::pipewire;

// Translates tunings into the sink's controls and remembers the ones it started with. before_ does
// not change after construction, so restore returns to the same point however many moves came
// between.
class PipewireSinkSession final : public SinkSession {
 public:
  PipewireSinkSession(std::unique_ptr<pw::RunningSink> sink, pw::Controls before)
      : sink_(std::move(sink)), before_(std::move(before)) {}

  bool move(const tuning::Tuning& tuning, std::string& problem) override {
    const std::optional<pw::Controls> controls = pw::controlsOfTuning(tuning, problem);
    // A tuning that has no controls stops here with the sink untouched and the reason in
    // `problem`.
    return controls && sink_->set(*controls, problem);
  }
  bool restore(std::string& problem) override { return sink_->set(before_, problem); }
  bool keep(const tuning::Tuning& tuning, std::string& problem) override {
    const std::optional<pw::Controls> controls = pw::controlsOfTuning(tuning, problem);
    return controls && sink_->keep(*controls, problem);
  }

 private:
  std::unique_ptr<pw::RunningSink> sink_;
  pw::Controls before_;
};

}  // namespace

DeviceSink systemDeviceSink() {
  DeviceSink d;
  d.open = [](std::string& why) -> std::unique_ptr<SinkSession> {
    bool enabled = false;
    std::unique_ptr<pw::RunningSink> sink = pw::RunningSink::find(enabled, why);
    if (!sink) {
      // `enabled` separates a sink that is set up but not reached, which the user should hear
      // about, from none set up, where the note stays empty.
      if (enabled) why = "the Clarivox sink is not reached (" + why + "): only the store follows";
      else why.clear();
      return nullptr;
    }
    pw::Controls before;
    // Read before any move can happen. Without these values restore would have nothing to return
    // to, so no session is opened.
    if (!sink->read(before, why)) {
      why = "the Clarivox sink's controls cannot be read (" + why + "): only the store follows";
      return nullptr;
    }
    return std::make_unique<PipewireSinkSession>(std::move(sink), std::move(before));
  };
  d.followStore = [] { return pw::followStore(); };
  return d;
}

}  // namespace velcvx::tools::ui
