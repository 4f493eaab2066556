/*
 * Turns a tuning, or what the settings store holds, into named float controls, and reads or writes
 * those on the running sink. In followStore, RunningSink::find loads the record, connects and
 * looks up the node. Then controlsOfStore builds the list, through controlsOfTuning when the
 * stored blob describes exactly, and keep applies it to the node and the configuration file.
 * Control names stay bare except in read and set, which strip or add the plugin node's prefix.
 * Failures travel as text in the caller's strings.
 */
#include "pipewire/sink_tuning.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "pipewire/pipewire_graph.h"
#include "pipewire/sink_config.h"
#include "pipewire/sink_setup.h"
#include "settings/settings_store.h"
#include "toolkit/cli_support.h"
#include "toolkit/product_view.h"
#include "tuning/blob_model.h"
#include "tuning/tuning_limits.h"
#include "tuning/tuning_of_blob.h"

namespace velcvx::tools::pipewire {

namespace {

namespace bm = velcvx::tuning;

// The shortest decimal that reads back as `value` (what the configuration
// writes, and what the plugin designs from).
std::string floatText(float value) {
  // 32 characters hold the shortest form of any float, so the error code is not looked at.
  // to_chars writes no terminating null, hence the string is built from the end pointer.
  char out[32];
  const auto result = std::to_chars(out, out + sizeof out, value);
  return std::string(out, result.ptr);
}

// The size test comes before the byte reads. Only the little-endian value 1 counts: a stored 2
// reads as off.
bool dwordIsOne(const cli::StoredValue& v) {
  return v.present() && v.type == REG_DWORD && v.data.size() == 4 && v.data[0] == 1 && v.data[1] == 0 &&
         v.data[2] == 0 && v.data[3] == 0;
}

}  // namespace

std::optional<Controls> controlsOfTuning(const bm::Tuning& tuning, std::string& problem) {
  // The negated comparison also catches NaN, which `<= 0.0` would let through. The rate is a
  // divisor below, so this has to come first.
  if (!(tuning.sampleRate > 0.0) || !std::isfinite(tuning.sampleRate)) {
    problem = "the tuning's rate is not a positive number";
    return std::nullopt;
  }
  // The same tuning as the plugin designs it: at the design rate, each
  // centre the same share of it.
  bm::Tuning atDesignRate = tuning;
  atDesignRate.sampleRate = bm::kDesignRate;
  // Divides by the rate of `tuning`, since the copy's own rate is already overwritten: 3000 Hz at
  // 88.2 kHz becomes 1500 Hz.
  for (bm::SectionDesign& s : atDesignRate.sections) s.centreHz = s.centreHz * bm::kDesignRate / tuning.sampleRate;
  const bool defaultGains = bm::hasProductDefaultGains(tuning.header);
  // Done before the limits check, so that check sees 0 dB and not the default gain words.
  if (defaultGains) {
    atDesignRate.header.inputGainDb = 0.0f;
    atDesignRate.header.outputGainDb = 0.0f;
  }
  // Checks the converted copy, because the limits apply to the centres the plugin will receive.
  // Only the first value outside them is reported.
  if (const std::vector<bm::OutOfRange> outside = bm::outsideLimits(atDesignRate); !outside.empty()) {
    problem = "the sink's controls cannot hold it (" + outside.front().message + ")";
    return std::nullopt;
  }
  Controls c;
  // Indexed like `sections`: 0 is low, 1 is high. Each section needs a prefix here, as a null
  // entry cannot become a std::string.
  const char* prefixes[bm::kSections] = {"low", "high"};
  for (int i = 0; i < bm::kSections; ++i) {
    const bm::SectionDesign& s = atDesignRate.sections[static_cast<std::size_t>(i)];
    const std::string p = prefixes[i];
    c.emplace_back(p + "_freq", static_cast<float>(s.centreHz));
    c.emplace_back(p + "_boost", static_cast<float>(s.fullGainDb));
    c.emplace_back(p + "_q", static_cast<float>(s.q));
  }
  c.emplace_back("input_gain", atDesignRate.header.inputGainDb);
  c.emplace_back("output_gain", atDesignRate.header.outputGainDb);
  c.emplace_back("boost_ceiling", static_cast<float>(atDesignRate.header.boostCeiling));
  c.emplace_back("slope_select", static_cast<float>(atDesignRate.header.slopeSelect));
  return c;
}

Controls controlsOfStore(std::string& note) {
  const ProductView pv = readAsProduct();
  // The two switches go in first and are returned on every path, even when the tuning is left out.
  Controls c = {{"enabled", pv.enabledSwitchAccepted ? 1.0f : 0.0f},
                {"auto_volume", dwordIsOne(cli::readSetting(kValueAutoVolume)) && pv.autoVolumeAccepted ? 1.0f : 0.0f}};
  const cli::StoredValue data = cli::readSetting(kValueClarivoxData);
  bm::Blob blob;
  // The order matters: decode fills `blob` before check and describe read it. `problem`, declared
  // in the last condition, is still in scope in the final else.
  if (!data.present()) {
    note = "the store holds no ClarivoxData: the sink keeps its tuning";
  } else if (data.type != REG_BINARY || !bm::decode(data.data, blob) || !bm::check(blob).ok()) {
    note = "the stored ClarivoxData is refused: the sink keeps its tuning";
  } else if (const std::optional<bm::DescribedTuning> d = bm::describe(blob); !d || !d->exact) {
    note = "the stored ClarivoxData is not a tuning the sink's controls make exactly: the sink keeps its tuning";
  } else if (std::string problem; const std::optional<Controls> tuned = controlsOfTuning(d->tuning, problem)) {
    c.insert(c.end(), tuned->begin(), tuned->end());
  } else {
    note = problem + ": the sink keeps its tuning";
  }
  return c;
}

// `enabled` turns true once a record loads, so a later failure leaves it true with `why` filled
// in. Without user paths, `why` is not touched.
std::unique_ptr<RunningSink> RunningSink::find(bool& enabled, std::string& why) {
  enabled = false;
  const std::optional<UserPaths> paths = userPaths();
  if (!paths) return nullptr;
  std::string problem;
  const std::optional<SinkRecord> record = loadRecord(*paths, problem);
  if (!record) {
    why = problem;
    return nullptr;
  }
  enabled = true;
  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<RunningSink> sink(new RunningSink());
  sink->configuration_ = paths->sinkConf;
  sink->connection_ = Connection::open(problem);
  if (!sink->connection_) {
    why = problem;
    return nullptr;
  }
  GraphSnapshot graph;
  if (!sink->connection_->snapshot(graph, problem)) {
    why = problem;
    return nullptr;
  }
  const GraphNode* node = graph.node(kSinkNode);
  if (node == nullptr) {
    why = "it is not running in PipeWire";
    return nullptr;
  }
  sink->node_ = node->id;
  return sink;
}

// Defined here because destroying the unique_ptr needs the complete Connection, which the header
// only declares.
RunningSink::~RunningSink() = default;

bool RunningSink::read(Controls& out, std::string& problem) {
  std::vector<std::pair<std::string, float>> all;
  if (!connection_->controls(node_, all, problem)) return false;
  out.clear();
  const std::string prefix = std::string(kPluginNode) + ":";
  for (const auto& [name, value] : all) {
    // rfind from position 0 matches only at the start of the name, so controls without the
    // plugin's prefix are skipped.
    if (name.rfind(prefix, 0) == 0) out.emplace_back(name.substr(prefix.size()), value);
  }
  if (out.empty()) {
    problem = "the sink's node reports none of the plugin's controls";
    return false;
  }
  return true;
}

bool RunningSink::set(const Controls& controls, std::string& problem) {
  std::vector<std::pair<std::string, float>> named;
  for (const auto& [name, value] : controls) named.emplace_back(std::string(kPluginNode) + ":" + name, value);
  return connection_->setControls(node_, named, problem);
}

// Edits the text in memory first, so a control the file lacks fails the call before the node or
// the file is changed.
bool RunningSink::keep(const Controls& controls, std::string& problem) {
  std::string text;
  if (!readText(configuration_, text, problem)) return false;
  for (const auto& [name, value] : controls) {
    std::optional<std::string> changed = withControl(text, name, floatText(value));
    if (!changed) {
      problem = configuration_.string() + " has no control '" + name + "'";
      return false;
    }
    text = *changed;
  }
  // Live first, as `cvx pipewire set` does; then kept for the next start.
  return set(controls, problem) && writeText(configuration_, text, problem);
}

std::string followStore() {
  bool enabled = false;
  std::string why;
  const std::unique_ptr<RunningSink> sink = RunningSink::find(enabled, why);
  if (!enabled) return "";
  if (!sink) return "the Clarivox sink is not reached (" + why + "): it is left as it was";
  std::string note;
  const Controls controls = controlsOfStore(note);
  std::string problem;
  // A filled `note` does not stop this: the switches are still applied and kept, and the note is
  // added to the line below.
  if (!sink->keep(controls, problem)) return "the Clarivox sink did not follow: " + problem;
  std::string line = "the running Clarivox sink follows, and keeps it in " + sink->configuration().string();
  if (!note.empty()) line += " (" + note + ")";
  return line;
}

}  // namespace velcvx::tools::pipewire
