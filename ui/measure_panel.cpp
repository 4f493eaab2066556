/*
 * Runs a speaker measurement on a background thread, takes imported curves, and designs a tuning
 * from them for the page. start launches the run, progress polls it, and design works on the last
 * good curve, whether measured or imported. mutex_ guards the shared state; the cancel flag is set
 * without it, so a running measurement can be told to stop at once. At most one run exists at a
 * time, and its thread is joined before the next starts or the panel is destroyed.
 */
#include "ui/measure_panel.h"

#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "measure/measure_run.h"
#include "measure/response_file.h"
#include "measure/tune_design.h"

namespace velcvx::tools::ui {

namespace ms = velcvx::measure;

namespace {

// A steady clock, so that setting the system time does not make the progress jump.
double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Reply jsonOf(const Json& j, int status = 200) {
  return Reply{status, j.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json", ""};
}

// An empty body counts as {}, so a request without options gets the defaults. On false, `error`
// holds the reply to send.
bool parseObject(const std::string& body, Json& j, Reply& error) {
  try {
    j = body.empty() ? Json::object() : Json::parse(body);
  } catch (const Json::exception&) {
    error = errorReply(400, "the request is not JSON");
    return false;
  }
  if (!j.is_object()) {
    error = errorReply(400, "the request is not a JSON object");
    return false;
  }
  return true;
}

// A curve as the page draws it: its level every 1/24 octave over the range
// it covers (a file of another program may hold thousands of points).
Json curveJson(const ms::ResponseCurve& c) {
  Json hz = Json::array(), db = Json::array();
  if (c.size() >= 2) {
    const double lo = c.hz.front(), hi = c.hz.back();
    // Each step multiplies by 2^(1/24), so 100 to 200 Hz gives 25 points. The small margin on the
    // upper end keeps the last one when rounding puts it just above 200.
    for (double f = lo; f <= hi * 1.0001; f *= std::pow(2.0, 1.0 / 24.0)) {
      hz.push_back(std::round(f * 100.0) / 100.0);
      db.push_back(std::round(ms::levelAt(c, f) * 1000.0) / 1000.0);
    }
  }
  return Json{{"hz", hz}, {"db", db}};
}

Json deviationJson(const ms::Deviation& d) { return Json{{"rmsDb", d.rmsDb}, {"peakDb", d.peakDb}}; }

std::optional<ms::ResponseCurve> parseFile(const std::string& body, std::string& why) {
  if (body.empty()) {
    why = "the file is empty";
    return std::nullopt;
  }
  return ms::parseResponse(body, why);
}

// A number of `j`'s field `key` within lo..hi, `fallback` when absent.
bool numberField(const Json& j, const char* key, double lo, double hi, double fallback, double& out,
                 std::string& problem) {
  if (!j.contains(key)) {
    out = fallback;
    return true;
  }
  // A field that is present but null is refused, not defaulted. On failure `out` is left as it
  // was.
  if (!j[key].is_number() || !std::isfinite(j[key].get<double>()) || j[key].get<double>() < lo ||
      j[key].get<double>() > hi) {
    char text[120];
    std::snprintf(text, sizeof text, "%s must be a number from %g to %g", key, lo, hi);
    problem = text;
    return false;
  }
  out = j[key].get<double>();
  return true;
}

bool stringField(const Json& j, const char* key, std::string& out, std::string& problem) {
  // Leaves `out` alone when the field is absent, so the caller's initial value, such as "flat" in
  // design, is the default.
  if (!j.contains(key)) return true;
  if (!j[key].is_string()) {
    problem = std::string(key) + " must be text";
    return false;
  }
  out = j[key].get<std::string>();
  return true;
}

}  // namespace

// Swaps command line options in a message for the page's own labels: "no signal (--input)" becomes
// "no signal (Microphone)".
std::string inPageWords(std::string message) {
  static const std::pair<const char*, const char*> kWords[] = {
      {"(--output, --input)", "(Speakers and Microphone)"},
      {"choose it with --input", "choose it under Microphone"},
      {"(--output)", "(Speakers)"},
      {"(--input)", "(Microphone)"},
      {"(--repeat)", "(Repeats)"},
  };
  for (const auto& [from, to] : kWords) {
    for (std::size_t at = message.find(from); at != std::string::npos; at = message.find(from, at)) {
      message.replace(at, std::char_traits<char>::length(from), to);
      // Steps past the inserted text so that it is not searched again.
      at += std::char_traits<char>::length(to);
    }
  }
  return message;
}

// The thread uses this object, so it must end first. mutex_ is not taken here: the thread needs it
// to finish, and join would wait forever.
MeasurePanel::~MeasurePanel() {
  cancel_.store(true);
  if (runner_.joinable()) runner_.join();
}

Reply MeasurePanel::devices() {
  Json j{{"canMeasure", ms::canMeasure()}, {"sinks", Json::array()}, {"sources", Json::array()}, {"error", nullptr}};
  if (ms::canMeasure()) {
    std::vector<ms::AudioDevice> sinks, sources;
    std::string why;
    if (!ms::listDevices(sinks, sources, 3.0, why)) {
      j["error"] = inPageWords(why);
    }
    for (const ms::AudioDevice& d : sinks) j["sinks"].push_back(Json{{"name", d.name}, {"description", d.description}});
    for (const ms::AudioDevice& d : sources) {
      j["sources"].push_back(Json{{"name", d.name}, {"description", d.description}});
    }
  } else {
    std::string why;
    std::vector<ms::AudioDevice> none;
    // Called only for the reason it leaves in `why`; the empty list serves as both outputs.
    ms::listDevices(none, none, 0.0, why);
    j["error"] = why;
  }
  return jsonOf(j);
}

// Answers 202 as soon as the thread is started; the outcome comes through progress.
Reply MeasurePanel::start(const std::string& body) {
  Json j;
  Reply error;
  if (!parseObject(body, j, error)) return error;
  ms::RunOptions options;
  std::string problem;
  double repeats = 2.0;
  if (!stringField(j, "output", options.devices.output, problem) || !stringField(j, "input", options.devices.input, problem) ||
      !numberField(j, "seconds", 0.5, kMaxSweepSeconds, 3.0, options.seconds, problem) ||
      !numberField(j, "repeats", 1, kMaxRepeats, 2.0, repeats, problem)) {
    return errorReply(400, problem);
  }
  // The range check lets 2.5 through, and the cast below would quietly cut it to 2.
  if (repeats != std::floor(repeats)) return errorReply(400, "repeats must be a whole number");
  options.repeats = static_cast<int>(repeats);
  if (!ms::canMeasure()) {
    std::string why;
    // Called only to get the reason that measuring is not possible here; the result is dropped.
    ms::runMeasurement(options, {}, nullptr, why);
    return errorReply(501, why);
  }
  std::lock_guard lock(mutex_);
  if (running_) return errorReply(409, "a measurement is running: wait for it, or cancel it");
  // The last run's thread has ended (it clears running_ as its last step).
  if (runner_.joinable()) runner_.join();
  running_ = true;
  error_.clear();
  stage_ = "starting";
  cancel_.store(false);
  expectedSeconds_ = ms::runSeconds(options);
  startedAt_ = steadySeconds();
  // `options` is copied, as the thread outlives this call. Its first stage report waits until
  // start releases mutex_, so the reply below still says "starting".
  runner_ = std::thread([this, options] {
    std::string why;
    const auto stage = [this](const std::string& what) {
      std::lock_guard inner(mutex_);
      stage_ = what;
    };
    std::optional<ms::RunResult> result = ms::runMeasurement(options, stage, &cancel_, why);
    std::lock_guard inner(mutex_);
    // measured_ is replaced only on success, so after a failed or cancelled run design can still
    // use the earlier curve.
    if (result) {
      measured_ = std::move(result->curve);
      measuredName_ = "measured now";
      stage_ = "done";
    } else {
      error_ = why == "cancelled" ? "the measurement was cancelled" : inPageWords(why);
      stage_ = "failed";
    }
    running_ = false;
  });
  Reply r = jsonOf(progressJson(), 202);
  return r;
}

// Call with mutex_ held; start calls it while holding the lock, so it must not lock by itself.
Json MeasurePanel::progressJson() {
  double fraction = 0.0;
  // Held at 0.99 until the thread reports its end: with 10 s expected, 5 s gives 0.5 and 12 s
  // gives 0.99.
  if (running_ && expectedSeconds_ > 0.0) fraction = std::min(0.99, (steadySeconds() - startedAt_) / expectedSeconds_);
  if (!running_ && stage_ == "done") fraction = 1.0;
  Json j{{"running", running_}, {"stage", stage_}, {"fraction", fraction},
         {"error", error_.empty() ? Json(nullptr) : Json(error_)}, {"measured", nullptr}};
  if (!running_ && stage_ == "done" && measured_) {
    Json m = curveJson(*measured_);
    m["name"] = measuredName_;
    m["comments"] = measured_->comments;
    j["measured"] = m;
  }
  return j;
}

Reply MeasurePanel::progress() {
  std::lock_guard lock(mutex_);
  return jsonOf(progressJson());
}

Reply MeasurePanel::cancel() {
  // Set before waiting for the lock. The reply may still say "running", because the thread clears
  // that itself once it has stopped.
  cancel_.store(true);
  std::lock_guard lock(mutex_);
  return jsonOf(progressJson());
}

Reply MeasurePanel::importMeasured(const std::string& body) {
  std::string why;
  std::optional<ms::ResponseCurve> curve = parseFile(body, why);
  if (!curve) return errorReply(400, "not a measurement file: " + why);
  std::lock_guard lock(mutex_);
  // A run in progress would overwrite the imported curve when it ends.
  if (running_) return errorReply(409, "a measurement is running: wait for it, or cancel it");
  measured_ = std::move(curve);
  measuredName_ = "imported";
  // Clears the outcome of the last run, so progress does not go on reporting it beside the
  // imported curve.
  stage_.clear();
  error_.clear();
  Json m = curveJson(*measured_);
  m["name"] = measuredName_;
  m["comments"] = measured_->comments;
  return jsonOf(Json{{"measured", m}});
}

Reply MeasurePanel::importTarget(const std::string& body) {
  std::string why;
  std::optional<ms::ResponseCurve> curve = parseFile(body, why);
  if (!curve) return errorReply(400, "not a target file: " + why);
  // Allowed during a measurement, since the run does not touch target_.
  std::lock_guard lock(mutex_);
  target_ = std::move(curve);
  Json t = curveJson(*target_);
  return jsonOf(Json{{"target", t}});
}

Reply MeasurePanel::design(const std::string& body) {
  Json j;
  Reply error;
  if (!parseObject(body, j, error)) return error;
  std::string word = "flat";
  std::string problem;
  double rate = 48000.0;
  if (!stringField(j, "target", word, problem) || !numberField(j, "rate", 0, 1e6, 48000.0, rate, problem)) {
    return errorReply(400, problem);
  }
  // The range above only rejects absurd numbers; just these two rates go on to the design.
  if (rate != 44100.0 && rate != 48000.0) return errorReply(400, "rate must be 44100 or 48000");
  std::lock_guard lock(mutex_);
  if (!measured_) return errorReply(409, "nothing measured yet: measure the speakers or import a measurement file");
  ms::Target target;
  if (word == "file") {
    if (!target_) return errorReply(409, "no target file: choose one first");
    target.kind = ms::Target::Kind::kCurve;
    target.curve = *target_;
    target.name = "target file";
  } else if (std::optional<ms::Target> t = ms::parseTargetWord(word)) {
    target = *t;
  } else {
    return errorReply(400, "target must be flat, tilt:XdB/oct (a slope in dB per octave) or file");
  }
  std::string why;
  // Runs under mutex_ because it reads measured_ in place; a run that finishes meanwhile waits to
  // store its curve.
  const std::optional<ms::TuneResult> r = ms::designForMeasured(*measured_, target, rate, why);
  if (!r) return errorReply(422, "cannot design from this measurement: " + why);
  return jsonOf(Json{{"tuning", tuningToJson(r->tuning)},
                     {"quietStep", r->quietStep},
                     {"hz", r->hz},
                     {"measured", r->measured},
                     {"target", r->target},
                     {"correction", r->correction},
                     {"predicted", r->predicted},
                     {"before", deviationJson(r->before)},
                     {"after", deviationJson(r->after)}});
}

}  // namespace velcvx::tools::ui
