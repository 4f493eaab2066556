/*
 * Answers a settings page's requests about an audio effect: it reads and writes the effect's
 * stored values, previews and auditions tunings, keeps presets, and moves settings in and out as
 * .reg files. A request body is parsed and judged before anything is written; a tuning goes from
 * JSON to a Tuning, then a Blob, then encoded bytes. Store access happens under mutex_, while the
 * uploaded clip has its own clipMutex_. The handlers that write the settings answer with the
 * freshly read state, and those that change presets with the new preset list, so the page can
 * redraw from one reply. Writes of a tuning may carry the version they were based on, and a
 * mismatch is answered with 409 instead of a write.
 */
#include "ui/ui_service.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/wide_string.h"
#include "platform/win32_api.h"
#include "settings/settings_key.h"
#include "settings/settings_store.h"
#include "tuning/tuning_limits.h"
#include "tuning/tuning_of_blob.h"
#include "toolkit/cli_support.h"
#include "toolkit/tuning_figures.h"
#include "toolkit/product_view.h"
#include "toolkit/reg_file.h"
#include "ui/presets.h"

namespace velcvx::tools::ui {

namespace {

namespace bm = velcvx::tuning;
namespace rf = velcvx::tools::regfile;
using L = TuningLimits;
using platform::toUtf8;
using platform::toWide;
using platform::WString;

constexpr const char* kExportFileName = "clarivox-settings.reg";

// The values the effect reads, as the page names the switches.
struct Setting {
  // The blob's empty name keeps it out of the page's switches: setSwitch looks names up in
  // kSwitches, which leaves kData out.
  const char* pageName;  // "" for the blob
  // importReg compares this pointer itself with kValueClarivoxData, so each entry must be set from
  // the shared constant, not from a second literal with the same text.
  const WCHAR* value;
  const char* valueName;
};

constexpr Setting kEnabled{"enabled", kValueClarivoxEnabled, "ClarivoxEnabled"};
constexpr Setting kAutoVolume{"auto-volume", kValueAutoVolume, "AutoVolumeAdjustmentEnabled"};
constexpr Setting kLog{"log", kValueLog, "Log"};
constexpr Setting kData{"", kValueClarivoxData, "ClarivoxData"};
// The order here is the order in which exportReg lists the values.
constexpr Setting kSettings[] = {kEnabled, kAutoVolume, kData, kLog};
constexpr Setting kSwitches[] = {kEnabled, kAutoVolume, kLog};

// Messages may quote the request (a parse error shows what it last read), which
// need not be UTF-8: such bytes are sent as U+FFFD rather than refused.
std::string dumped(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

Reply jsonReply(const Json& j, int status = 200) { return Reply{status, dumped(j), "application/json", ""}; }

}  // namespace

// The version of the stored tuning: a digest (64-bit FNV-1a) of
// ClarivoxData as stored, its presence and type included, so that a write by
// anyone (another page, cvx, regedit) gives another.
std::string tuningVersion(const cli::StoredValue& v) {
  // The status goes in before the type and the data, so an absent value and a present but empty
  // one give different digests. The xor comes before the multiplication, as FNV-1a demands, and
  // the product is meant to wrap at 64 bits.
  uint64_t h = 0xcbf29ce484222325ull;
  const auto mix = [&h](uint8_t byte) { h = (h ^ byte) * 0x100000001b3ull; };
  // The status is a signed number; it is made unsigned before shifting so that its four bytes go
  // in lowest first whatever its sign.
  for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(static_cast<uint32_t>(v.status) >> (8 * i)));
  for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(v.type >> (8 * i)));
  for (const uint8_t b : v.data) mix(b);
  constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // The highest four bits come first: i = 0 shifts by 60 and i = 15 by 0, so the text is 16 digits
  // with leading zeros kept.
  for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(i)] = kHex[(h >> (60 - 4 * i)) & 0xf];
  return out;
}

namespace {

// Fills `error` only when it returns false. A body that is valid JSON but not an object, such as
// [1], is refused too, because the handlers go on to call j.value, which throws on anything but an
// object.
bool parseBody(const std::string& body, Json& j, Reply& error) {
  try {
    j = Json::parse(body);
  } catch (const Json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 9: ..."
    std::string what = e.what();
    if (const std::size_t end = what.find("] "); what.rfind("[json.", 0) == 0 && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    error = errorReply(400, "the request is not JSON: " + what);
    return false;
  }
  if (!j.is_object()) {
    error = errorReply(400, "the request is not a JSON object");
    return false;
  }
  return true;
}

// The names errors give a tuning's fields: the page's labels.
std::string sectionName(int s) { return "Section " + std::to_string(s + 1); }
constexpr const char* kInputName = "Input level";
constexpr const char* kOutputName = "Output level";
constexpr const char* kCeilingName = "Boost limit";
constexpr const char* kSlopeName = "Boost fade";
constexpr const char* kRateName = "Tuned for the sample rate";

// %g shows six significant digits and drops trailing zeros: 44100.0 with "Hz" gives "44100 Hz",
// 0.70 with no unit gives "0.7". A null or empty unit adds no space.
std::string withUnit(double v, const char* unit) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", v);
  return std::string(text) + (unit != nullptr && unit[0] != '\0' ? std::string(" ") + unit : "");
}

// A finite number within [lo, hi]; false with `problem` naming the control
// `name`: "Section 2 Q: 50 is above 10".
bool numberIn(const Json& j, const char* key, const std::string& name, const char* unit, double lo, double hi,
              double& out, std::string& problem) {
  const auto it = j.find(key);
  if (it == j.end()) {
    problem = name + " is missing";
    return false;
  }
  if (!it->is_number()) {
    problem = name + ": not a number";
    return false;
  }
  // `out` is set before the range is judged, so after a false return it may hold the refused
  // number and must not be used.
  out = it->get<double>();
  // This has to come before the range test: NaN compares false with both bounds and would pass it.
  if (!std::isfinite(out)) {
    problem = name + ": not a finite number";
    return false;
  }
  // Both bounds are themselves allowed.
  if (out < lo || out > hi) {
    problem = name + ": " + withUnit(out, unit) + (out < lo ? " is below " + withUnit(lo, unit)
                                                            : " is above " + withUnit(hi, unit));
    return false;
  }
  return true;
}

// A field of the tuning library's table: within its range, and whole where
// the table says so.
bool fieldIn(const Json& j, const char* key, const std::string& name, bm::Field which, double& out,
             std::string& problem) {
  const bm::Limit& limit = bm::limitOf(which);
  if (!numberIn(j, key, name, limit.unit, limit.min, limit.max, out, problem)) return false;
  // With a whole-number field, 2.5 differs from its floor 2 and is refused rather than rounded, so
  // the page never gets a value it did not ask for.
  if (limit.whole && out != std::floor(out)) {
    problem = name + ": " + withUnit(out, limit.unit) + " is not a whole number";
    return false;
  }
  return true;
}

// The cast would drop a fraction without a word, so a field read this way relies on the table
// marking it whole, and on the table's range fitting 32 bits.
bool wholeFieldIn(const Json& j, const char* key, const char* name, bm::Field which, int32_t& out,
                  std::string& problem) {
  double v = 0.0;
  if (!fieldIn(j, key, name, which, v, problem)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// Takes three bytes at a time as one 24-bit number and writes it as four 6-bit digits. Missing
// bytes at the end count as zero and their digits become '='.
std::string base64Of(const std::vector<uint8_t>& bytes) {
  constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // A lone last byte 0xFF gives v = 0xFF0000, whose first two digits are 63 and 48, so the
    // output is "/w==".
    const uint32_t v = static_cast<uint32_t>(bytes[i]) << 16 | (left > 1 ? static_cast<uint32_t>(bytes[i + 1]) << 8 : 0u) |
                       (left > 2 ? static_cast<uint32_t>(bytes[i + 2]) : 0u);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += left > 1 ? kDigits[(v >> 6) & 63] : '=';
    out += left > 2 ? kDigits[v & 63] : '=';
  }
  return out;
}

// 16-bit samples as little-endian bytes in base64.
std::string base64Of(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (const int16_t s : samples) {
    // The low byte goes first whatever the machine's own order: -2 is 0xFFFE and is sent as FE FF.
    bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xff));
    bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
  }
  return base64Of(bytes);
}

// Reports the number of problems but only the first one's text. "first" and "kind" are absent when
// the check passes, since front() needs a problem to exist.
Json checkJson(const bm::CheckResult& result) {
  Json j = {{"ok", result.ok()}, {"count", result.problems.size()}};
  if (!result.ok()) {
    const bm::Problem& p = result.problems.front();
    j["first"] = p.message;
    j["kind"] = bm::problemKindName(p.kind);
  }
  return j;
}

// Four decimals keep the replies short: 1.23456 becomes 1.2346.
double rounded(double v) { return std::round(v * 1e4) / 1e4; }

// Drops the x values; preview sends those once, beside the curves, so the order of the points must
// be kept.
Json yValues(const plot::Series& s) {
  Json ys = Json::array();
  for (const auto& [x, y] : s.points) ys.push_back(rounded(y));
  return ys;
}

// Folds ASCII letters only. Bytes of longer UTF-8 characters pass unchanged, so names that differ
// in the case of such a letter stay different.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// True for the settings key itself under the local machine root, in any ASCII case. A key below or
// above it does not match, because the whole rest of the path is compared.
bool isSettingsKey(const WString& key) {
  rf::Root root{};
  WString rest;
  return rf::splitRoot(key, root, rest) && root == rf::Root::localMachine &&
         lower(toUtf8(rest)) == lower(kSettingsKeyText);
}

// Whether the product would run the effect, and if not, the first value that
// stops it, in the words the settings readers use.
std::string summaryOf(const ProductView& pv, const cli::StoredValue& enabled,
                      const cli::StoredValue& autoVolume, const cli::StoredValue& data) {
  if (pv.effectEnabled) {
    // The equaliser can run and still give silence, so that note is joined to the good news
    // instead of replacing it.
    return std::string("the effect runs: streams at 44100 and 48000 Hz go through the equaliser") +
           (pv.config.section3Enabled == 1 ? " and the automatic level control" : "") +
           (bm::outputsSilence(data.data) ? std::string("; but ") + bm::kSilentTuningNote : "");
  }
  // Names one cause only, in the order enabled switch, auto volume, blob; with several values
  // refused, the later ones show up once the earlier ones are put right.
  std::string why;
  if (!pv.enabledSwitchAccepted) {
    why = "ClarivoxEnabled is " + cli::describeStored(enabled);
  } else if (!pv.autoVolumeAccepted) {
    why = "AutoVolumeAdjustmentEnabled is " + cli::describeStored(autoVolume);
  } else if (!pv.blobAccepted) {
    why = "ClarivoxData is " + cli::describeStored(data);
    // The reason in brackets judges the bytes, which makes sense only for a value that exists and
    // is binary; for another type the description of the stored value has to do.
    if (data.present() && data.type == REG_BINARY) {
      why += std::string(" (") + describeBlobError(productBlobVerdict(data.data)) + ")";
    }
  } else {
    why = "the settings are refused";
  }
  return "audio passes through unchanged: " + why;
}

// Accepts just a present REG_DWORD of exactly four bytes and leaves `out` alone otherwise. The
// bytes are joined lowest first: 01 00 00 00 gives 1.
bool dwordOf(const cli::StoredValue& v, uint32_t& out) {
  if (!v.present() || v.type != REG_DWORD || v.data.size() != 4) return false;
  out = static_cast<uint32_t>(v.data[0]) | static_cast<uint32_t>(v.data[1]) << 8 |
        static_cast<uint32_t>(v.data[2]) << 16 | static_cast<uint32_t>(v.data[3]) << 24;
  return true;
}

// What the page may listen to.
Json listenJson() {
  Json clips = Json::array();
  for (const listening::ClipInfo& c : listening::builtinClips()) clips.push_back({{"name", c.name}, {"title", c.title}});
  return {{"clips", clips},
          {"maxSeconds", listening::kMaxUserSeconds},
          {"maxFileBytes", listening::kMaxUserClipBytes},
          {"loudness", listening::kLoudnessMeasured}};
}

Reply writeFailure(const char* valueName, LSTATUS rc) {
  return errorReply(500, std::string("cannot write ") + valueName + ": " + cli::describeStatus(rc));
}

}  // namespace

// The message goes through dumped, so it may quote raw bytes from a request without making the
// reply itself fail.
Reply errorReply(int status, const std::string& message) {
  return Reply{status, dumped(Json{{"error", message}}), "application/json", ""};
}

// Reads a tuning from the page, stopping at the first field that is missing or out of range, with
// `problem` ready to show. `t` may be partly filled by then, so callers drop it on false. An
// absent "tuning" arrives here as null and fails the first test.
bool tuningFromJson(const Json& j, bm::Tuning& t, std::string& problem) {
  if (!j.is_object()) {
    problem = "tuning is not an object";
    return false;
  }
  // The rate is read before the sections because each centre frequency is judged against half of
  // it.
  if (!numberIn(j, "rate", kRateName, "Hz", L::kMinRate, L::kMaxRate, t.sampleRate, problem)) return false;
  const auto sections = j.find("sections");
  if (sections == j.end() || !sections->is_array() || sections->size() != bm::kSections) {
    problem = "the tuning must have two sections";
    return false;
  }
  for (int s = 0; s < bm::kSections; ++s) {
    const Json& js = (*sections)[s];
    const std::string name = sectionName(s);
    if (!js.is_object()) {
      problem = name + " is not a section";
      return false;
    }
    bm::SectionDesign& d = t.sections[s];
    if (!fieldIn(js, "hz", name + " centre frequency", bm::Field::kCentreHz, d.centreHz, problem) ||
        !fieldIn(js, "boostDb", name + " boost", bm::Field::kFullBoostDb, d.fullGainDb, problem) ||
        !fieldIn(js, "q", name + " Q", bm::Field::kQ, d.q, problem)) {
      return false;
    }
    // The table's range does not know the chosen rate, so this limit is checked apart. It is
    // strict: at 44100 Hz, a centre of 22050 Hz is refused.
    if (!(d.centreHz < t.sampleRate / 2.0)) {
      problem = name + " centre frequency: " + withUnit(d.centreHz, "Hz") + " is not below half the sample rate (" +
                withUnit(t.sampleRate / 2.0, "Hz") + ")";
      return false;
    }
  }
  const auto defaults = j.find("defaultGains");
  if (defaults == j.end() || !defaults->is_boolean()) {
    problem = "Keep the built-in levels must be on or off";
    return false;
  }
  // With the built-in levels kept, the two gains come from the product's default header, and any
  // inputGainDb or outputGainDb in the request is neither read nor checked.
  if (defaults->get<bool>()) {
    const bm::Header d = bm::productDefaultHeader();
    t.header.inputGainDb = d.inputGainDb;
    t.header.outputGainDb = d.outputGainDb;
  } else {
    double in = 0.0;
    double out = 0.0;
    if (!fieldIn(j, "inputGainDb", kInputName, bm::Field::kInputGainDb, in, problem) ||
        !fieldIn(j, "outputGainDb", kOutputName, bm::Field::kOutputGainDb, out, problem)) {
      return false;
    }
    t.header.inputGainDb = static_cast<float>(in);
    t.header.outputGainDb = static_cast<float>(out);
  }
  // && stops at the first failure, so `problem` tells of the ceiling when both fields are wrong.
  return wholeFieldIn(j, "ceilingDb", kCeilingName, bm::Field::kBoostCeilingDb, t.header.boostCeiling, problem) &&
         wholeFieldIn(j, "slopeSelect", kSlopeName, bm::Field::kSlopeSelect, t.header.slopeSelect, problem);
}

// The counterpart of tuningFromJson, with the same field names, so the page can send back what it
// was given.
Json tuningToJson(const bm::Tuning& t) {
  Json sections = Json::array();
  for (const bm::SectionDesign& d : t.sections) {
    sections.push_back({{"hz", d.centreHz}, {"boostDb", d.fullGainDb}, {"q", d.q}});
  }
  // When the header holds the default gains, the two levels are sent as 0 and mean nothing; the
  // flag alone brings the real ones back in tuningFromJson.
  const bool defaults = bm::hasProductDefaultGains(t.header);
  return {{"rate", t.sampleRate},
          {"sections", sections},
          {"defaultGains", defaults},
          {"inputGainDb", defaults ? 0.0 : static_cast<double>(t.header.inputGainDb)},
          {"outputGainDb", defaults ? 0.0 : static_cast<double>(t.header.outputGainDb)},
          {"ceilingDb", t.header.boostCeiling},
          {"slopeSelect", t.header.slopeSelect}};
}

// Without a panel, endpoints, attach and detach all answer 404, and the state reports endpoints as
// not supported.
Service::Service(std::optional<EndpointPanel> endpoints) : endpoints_(std::move(endpoints)) {}

// Returns a reply when the write must not go ahead, and nothing when it may. Callers hold mutex_
// from before this call until after their write; otherwise another request could change the tuning
// between the comparison and the write.
std::optional<Reply> Service::staleWrite(const Json& request) {
  const auto basedOn = request.find("basedOn");
  // A request without basedOn is not compared at all and overwrites whatever is stored.
  if (basedOn == request.end()) return std::nullopt;
  if (!basedOn->is_string()) return errorReply(400, "basedOn must be the version of the tuning the page read");
  if (basedOn->get<std::string>() == tuningVersion(cli::readSetting(kValueClarivoxData))) return std::nullopt;
  // The current state travels with the refusal, so the page can show the newer tuning without
  // asking again.
  Json j = {{"error", "the stored tuning changed since this page read it (another page or cvx wrote it); "
                      "nothing was written"},
            {"state", stateJson()}};
  return jsonReply(j, 409);
}

// Takes no lock itself; the handlers that call it, directly or through staleWrite, already hold
// mutex_.
Json Service::stateJson() {
  const cli::StoredValue enabled = cli::readSetting(kValueClarivoxEnabled);
  const cli::StoredValue autoVolume = cli::readSetting(kValueAutoVolume);
  const cli::StoredValue data = cli::readSetting(kValueClarivoxData);
  const cli::StoredValue log = cli::readSetting(kValueLog);
  const ProductView pv = readAsProduct();

  uint32_t word = 0;
  Json switches = Json::object();
  switches[kEnabled.pageName] = {{"on", pv.enabledSwitchAccepted},
                                 {"stored", cli::describeStored(enabled)},
                                 {"accepted", true}};
  // "on" needs a stored DWORD of exactly 1. A DWORD of 2 shows as off, with "accepted" telling
  // separately whether the product takes the value.
  switches[kAutoVolume.pageName] = {{"on", dwordOf(autoVolume, word) && word == 1},
                                    {"stored", cli::describeStored(autoVolume)},
                                    {"accepted", pv.autoVolumeAccepted}};
  switches[kLog.pageName] = {{"on", pv.logSwitch}, {"stored", cli::describeStored(log)}, {"accepted", true}};

  Json blobJson = {{"stored", cli::describeStored(data)}, {"accepted", pv.blobAccepted}};
  // The tuning stays null when the stored value is absent, not binary, cannot be decoded or cannot
  // be described. "exact" is then false and says nothing about a tuning.
  Json tuning = nullptr;
  bool exact = false;
  // For any other type the blob object carries just "stored" and "accepted"; "parser", "check" and
  // "silent" are left out.
  if (data.present() && data.type == REG_BINARY) {
    blobJson["parser"] = describeBlobError(productBlobVerdict(data.data));
    blobJson["check"] = checkJson(bm::check(data.data));
    blobJson["silent"] = bm::outputsSilence(data.data);
    bm::Blob b;
    if (bm::decode(data.data, b)) {
      if (const std::optional<bm::DescribedTuning> d = bm::describe(b)) {
        tuning = tuningToJson(d->tuning);
        exact = d->exact;
      }
    }
  }
  // "version" is made from the same reading of ClarivoxData as "tuning", so a page that sends it
  // back as basedOn refers to exactly the tuning it was shown. "live" is null unless a status
  // callback is set.
  return {{"effectRuns", pv.effectEnabled},
          {"summary", summaryOf(pv, enabled, autoVolume, data)},
          {"switches", switches},
          {"blob", blobJson},
          {"tuning", tuning},
          {"tuningExact", exact},
          {"version", tuningVersion(data)},
          {"builtinTuning", tuningToJson(bm::builtinTuning())},
          {"limits", Json::parse(bm::limitsJson())},
          {"listen", listenJson()},
          {"endpoints", {{"supported", endpoints_.has_value()}}},
          {"live", liveStatus_ ? liveStatus_() : Json(nullptr)}};
}

Reply Service::state() {
  const std::lock_guard lock(mutex_);
  return jsonReply(stateJson());
}

// There is no basedOn here: the version covers ClarivoxData alone, which a switch does not touch.
// The name and the flag are judged before the lock is taken.
Reply Service::setSwitch(const std::string& body) {
  Json j;
  Reply error;
  if (!parseBody(body, j, error)) return error;
  const auto name = j.find("name");
  const auto on = j.find("on");
  const Setting* target = nullptr;
  if (name != j.end() && name->is_string()) {
    for (const Setting& s : kSwitches) {
      if (name->get<std::string>() == s.pageName) target = &s;
    }
  }
  if (target == nullptr) return errorReply(400, "name must be enabled, auto-volume or log");
  if (on == j.end() || !on->is_boolean()) return errorReply(400, "on must be true or false");
  const std::lock_guard lock(mutex_);
  if (LSTATUS rc = cli::writeDwordSetting(target->value, on->get<bool>() ? 1 : 0); rc != ERROR_SUCCESS) {
    return writeFailure(target->valueName, rc);
  }
  return jsonReply(stateJson());
}

// Works from the request alone: it neither reads nor writes the store and takes no lock. A tuning
// that designs to a blob failing its checks still gets its curves, with the verdicts in "check"
// and "parser"; listen and apply refuse such a tuning.
Reply Service::preview(const std::string& body) {
  Json j;
  Reply error;
  if (!parseBody(body, j, error)) return error;
  bm::Tuning tuning;
  std::string problem;
  if (!tuningFromJson(j.value("tuning", Json()), tuning, problem)) return errorReply(422, problem);
  // Used when the request names no steps; a list that is present replaces these entirely.
  std::vector<int> steps = {100, 200, 300, 400};
  if (const auto it = j.find("steps"); it != j.end()) {
    if (!it->is_array() || it->empty() || it->size() > L::kMaxSteps) {
      return errorReply(422, "steps must be a list of 1 to 10 boost steps");
    }
    steps.clear();
    for (const Json& s : *it) {
      // 100.0 is refused, being stored as a floating-point number. An unsigned number too large
      // for int64_t turns negative in the conversion and so fails the test against 0.
      if (!s.is_number_integer() || s.get<int64_t>() < 0 || s.get<int64_t>() > 400) {
        return errorReply(422, "a boost step is a whole number from 0 to 400");
      }
      steps.push_back(s.get<int>());
    }
  }
  const bm::Blob b = bm::designBlob(tuning);
  const double rate = tuning.sampleRate;

  // The curves of `cvx plot`: for each step section 0, section 1, cascade.
  const plot::Figure response = plot::responseFigure(b, steps, rate);
  Json curves = Json::array();
  const std::vector<plot::Series>& series = response.panels.front().series;
  // The series lie in threes, so step i starts at 3 * i: the third step, i = 2, takes series 6, 7
  // and 8. A change to the order in responseFigure must be followed here.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    curves.push_back({{"step", steps[i]},
                      {"section0", yValues(series[3 * i])},
                      {"section1", yValues(series[3 * i + 1])},
                      {"cascade", yValues(series[3 * i + 2])}});
  }
  const plot::Figure law = plot::lawFigure(b, rate);
  Json lawSeries = Json::array();
  Json levels = Json::array();
  // The levels are taken from the first series and sent once, so the page can pair them with the
  // others only if all series of the panel share their x values.
  for (const auto& [x, y] : law.panels.front().series.front().points) levels.push_back(rounded(x));
  for (const plot::Series& s : law.panels.front().series) {
    lawSeries.push_back({{"label", s.label}, {"boostDb", yValues(s)}});
  }
  Json peaks = Json::array();
  for (int s = 0; s < bm::kSections; ++s) {
    const bm::ResponsePeak p = bm::columnPeak(b, s, 0, rate);
    peaks.push_back({{"hz", p.hz}, {"db", p.db}});
  }
  // The encoded bytes serve both the parser's verdict and the reply, so the verdict is about the
  // very blob the page receives.
  const std::vector<uint8_t> bytes = bm::encode(b);
  return jsonReply({{"frequencies", plot::responseFrequencies(rate)},
                    {"curves", curves},
                    {"law", {{"levelsDbfs", levels}, {"series", lawSeries}}},
                    {"peaks", peaks},
                    {"check", checkJson(bm::check(b))},
                    {"parser", describeBlobError(productBlobVerdict(bytes))},
                    {"silence", bm::outputsSilence(b) ? Json(bm::kSilentTuningNote) : Json(nullptr)},
                    {"blob", base64Of(bytes)}});
}

// Puts a tuning through three gates: the fields, the checks on the designed blob, and the
// product's own parser on the encoded bytes. Nothing returned means that `bytes` may be written.
// The refusals promise that nothing was written, so callers must run this before any write.
std::optional<Reply> judgeTuning(const Json& tuningJson, bm::Tuning& tuning, std::vector<uint8_t>& bytes) {
  std::string problem;
  if (!tuningFromJson(tuningJson, tuning, problem)) {
    return errorReply(422, problem + "; nothing was written");
  }
  const bm::Blob b = bm::designBlob(tuning);
  if (const bm::CheckResult result = bm::check(b); !result.ok()) {
    return errorReply(422, "the tuning fails its checks (" + std::to_string(result.problems.size()) +
                               " problems), the first: " + result.problems.front().message +
                               "; nothing was written");
  }
  bytes = bm::encode(b);
  // `bytes` is already filled when the parser refuses it, so a caller must go by the return value
  // and not by whether there are bytes.
  if (const BlobError verdict = productBlobVerdict(bytes); verdict != BlobError::kNone) {
    return errorReply(422, std::string("the product would refuse this blob: ") +
                               describeBlobError(verdict) + "; nothing was written");
  }
  return std::nullopt;
}

// Lets code outside the class use the store in turn with the requests: f runs while mutex_ is
// held, so requests that need the store wait until it returns.
void Service::withStore(const std::function<void()>& f) {
  const std::lock_guard lock(mutex_);
  f();
}

Reply Service::apply(const std::string& body) {
  Json j;
  Reply error;
  if (!parseBody(body, j, error)) return error;
  bm::Tuning tuning;
  std::vector<uint8_t> bytes;
  // Designing and judging need no store, so they are done before the lock and a slow or bad
  // request does not hold up others.
  if (std::optional<Reply> refused = judgeTuning(j.value("tuning", Json()), tuning, bytes)) return *refused;
  const std::lock_guard lock(mutex_);
  if (std::optional<Reply> stale = staleWrite(j)) return *stale;
  if (LSTATUS rc = cli::writeSetting(kValueClarivoxData, REG_BINARY, bytes); rc != ERROR_SUCCESS) {
    return writeFailure(kData.valueName, rc);
  }
  return jsonReply(stateJson());
}

Reply Service::reset(const std::string& body) {
  // An empty body is allowed and stands for an empty object, which has no basedOn, so such a reset
  // goes ahead whatever is stored.
  Json j = Json::object();
  Reply error;
  if (!body.empty() && !parseBody(body, j, error)) return error;
  if (!j.is_object()) return errorReply(400, "the request is not a JSON object");
  const std::vector<uint8_t> bytes = bm::encode(bm::builtinBlob());
  const std::lock_guard lock(mutex_);
  if (std::optional<Reply> stale = staleWrite(j)) return *stale;
  if (LSTATUS rc = cli::writeSetting(kValueClarivoxData, REG_BINARY, bytes); rc != ERROR_SUCCESS) {
    return writeFailure(kData.valueName, rc);
  }
  return jsonReply(stateJson());
}

Reply Service::importReg(const std::string& body) {
  rf::RegDocument doc;
  rf::ParseError err;
  const auto* data = reinterpret_cast<const uint8_t*>(body.data());
  if (!rf::parseRegFile(std::span(data, body.size()), doc, err)) {
    return errorReply(422, "line " + std::to_string(err.line) + ": " + err.message +
                               "; nothing was imported");
  }
  // Holds pointers, not copies: `value` points into doc, which must outlive the list and stay
  // unchanged until the last write.
  struct Write {
    const Setting* setting;
    const rf::RegValue* value;
  };
  std::vector<Write> writes;
  const auto refuse = [](int line, const std::string& why) {
    return errorReply(422, "line " + std::to_string(line) + ": " + why + "; nothing was imported");
  };
  for (const rf::RegSection& s : doc.sections) {
    // One section for any other key refuses the whole file, even if the rest of it would be fine.
    if (!isSettingsKey(s.key)) {
      return refuse(s.line, "the page imports the settings key " + std::string(cli::kSettingsKeyDisplay) +
                                " only, not " + toUtf8(s.key));
    }
    if (s.remove) return refuse(s.line, "the page does not delete the settings key");
    for (const rf::RegValue& v : s.values) {
      const Setting* target = nullptr;
      for (const Setting& known : kSettings) {
        // Names are compared with ASCII case ignored, so "log" in a file finds Log; the write then
        // uses the known name, not the file's spelling.
        if (lower(toUtf8(v.name)) == lower(known.valueName)) target = &known;
      }
      const std::string name = v.name.empty() ? "(Default)" : toUtf8(v.name);
      if (target == nullptr) return refuse(v.line, name + " is not a value the effect reads");
      if (v.remove) return refuse(v.line, "the page does not delete " + name);
      // A comparison of pointers, not of text; it holds because kData.value was set from this same
      // constant.
      if (target->value == kValueClarivoxData) {
        if (v.type != REG_BINARY) return refuse(v.line, "ClarivoxData must be hex: (REG_BINARY)");
        if (const bm::CheckResult result = bm::check(v.data); !result.ok()) {
          return refuse(v.line, "ClarivoxData fails its checks: " + result.problems.front().message);
        }
      } else {
        cli::StoredValue sv;
        sv.type = v.type;
        sv.data = v.data;
        uint32_t word = 0;
        // A switch must be a four-byte DWORD holding 0 or 1; dword:00000002 is refused here.
        if (!dwordOf(sv, word) || word > 1) return refuse(v.line, name + " must be dword:00000000 or dword:00000001");
      }
      // A value given twice is queued twice and written in file order, so the last one stays, and
      // "imported" counts both.
      writes.push_back({target, &v});
    }
  }
  // A file with the right key but no values would otherwise be answered as a success that changed
  // nothing.
  if (writes.empty()) return errorReply(422, "the file sets none of the effect's values; nothing was imported");
  const std::lock_guard lock(mutex_);
  for (const Write& w : writes) {
    if (LSTATUS rc = cli::writeSetting(w.setting->value, w.value->type, w.value->data); rc != ERROR_SUCCESS) {
      return writeFailure(w.setting->valueName, rc);
    }
  }
  Json j = stateJson();
  j["imported"] = writes.size();
  return jsonReply(j);
}

Reply Service::exportReg() {
  rf::RegSection section;
  section.key = toWide(cli::kSettingsKeyDisplay);
  {
    const std::lock_guard lock(mutex_);
    for (const Setting& s : kSettings) {
      const cli::StoredValue v = cli::readSetting(s.value);
      // Absent values are skipped. Present ones go out with the type and bytes they are stored
      // with, unjudged, so an export can hold a value that importReg would refuse.
      if (!v.present()) continue;
      rf::RegValue value;
      value.name = s.value;
      value.type = v.type;
      value.data = v.data;
      section.values.push_back(std::move(value));
    }
  }
  if (section.values.empty()) return errorReply(404, "the store holds none of the effect's values");
  rf::RegDocument doc;
  doc.sections.push_back(std::move(section));
  const std::vector<uint8_t> bytes = rf::writeRegFile(doc);
  return Reply{200, std::string(bytes.begin(), bytes.end()), "application/octet-stream", kExportFileName};
}

// Plays the tuning in the request, not the stored one, so it needs no mutex_ and writes nothing.
// The reply holds the clip both with and without the effect, for comparing the two.
Reply Service::listen(const std::string& body) {
  Json j;
  Reply error;
  if (!parseBody(body, j, error)) return error;
  bm::Tuning tuning;
  std::string problem;
  if (!tuningFromJson(j.value("tuning", Json()), tuning, problem)) return errorReply(422, problem);
  const bm::Blob b = bm::designBlob(tuning);
  if (const bm::CheckResult result = bm::check(b); !result.ok()) {
    return errorReply(422, "the effect cannot run this tuning: " + result.problems.front().message);
  }
  const auto autoVolume = j.find("autoVolume");
  if (autoVolume != j.end() && !autoVolume->is_boolean()) return errorReply(400, "autoVolume must be true or false");
  const auto name = j.find("clip");
  if (name == j.end() || !name->is_string()) return errorReply(400, "clip must name a clip");
  std::shared_ptr<const listening::Clip> clip;
  // "file" is taken as the name of the uploaded clip and is never looked up among the built-in
  // ones.
  if (name->get<std::string>() == "file") {
    const std::lock_guard lock(clipMutex_);
    // Copying the shared pointer is all that needs the lock. Rendering then runs without it, and
    // an upload that replaces userClip_ meanwhile leaves this clip alive until the request ends.
    clip = userClip_;
    if (!clip) return errorReply(404, "no clip of your own has been sent yet");
  } else {
    auto made = std::make_shared<listening::Clip>();
    if (!listening::makeClip(name->get<std::string>(), *made)) {
      return errorReply(404, "there is no clip called " + name->get<std::string>());
    }
    clip = made;
  }
  listening::Clip effect;
  // autoVolume may be left out and then counts as off.
  if (!listening::render(*clip, bm::encode(b), autoVolume != j.end() && autoVolume->get<bool>(), effect, problem)) {
    return errorReply(422, "cannot play the tuning: " + problem);
  }
  Json loudness = nullptr;
  const std::optional<double> wet = listening::integratedLoudness(effect);
  const std::optional<double> dry = listening::integratedLoudness(*clip);
  // Loudness stays null unless both clips could be measured. matchDb is effect minus bypass: -18
  // and -23 LUFS give 5, the amount by which the effect is louder.
  if (wet && dry) {
    loudness = {{"effectLufs", rounded(*wet)}, {"bypassLufs", rounded(*dry)}, {"matchDb", rounded(*wet - *dry)}};
  }
  return jsonReply({{"clip", name->get<std::string>()},
                    {"rate", clip->rate},
                    {"frames", clip->frames()},
                    {"effect", base64Of(effect.samples)},
                    {"bypass", base64Of(clip->samples)},
                    {"loudness", loudness}});
}

// The body is the WAV file itself. It is read into a new clip first, so a file that is refused
// leaves the earlier upload in place; a good one replaces it.
Reply Service::listenFile(const std::string& body) {
  auto clip = std::make_shared<listening::Clip>();
  std::string why;
  const auto* data = reinterpret_cast<const uint8_t*>(body.data());
  if (!listening::readWav(std::span(data, body.size()), *clip, why)) return errorReply(422, why);
  // Length and rate are taken before the move below, which leaves `clip` null. 96000 frames at
  // 48000 Hz make 2 seconds.
  const double seconds = static_cast<double>(clip->frames()) / clip->rate;
  const int rate = clip->rate;
  {
    const std::lock_guard lock(clipMutex_);
    userClip_ = std::move(clip);
  }
  return jsonReply({{"clip", "file"}, {"rate", rate}, {"seconds", rounded(seconds)}});
}

namespace {

// A name from the request's `key`, as a string.
bool nameIn(const Json& j, const char* key, std::string& out) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A file name made of the preset's name: letters, digits, space, dot,
// dash and underscore kept, anything else an underscore.
std::string fileNameOf(const std::string& name, const char* extension) {
  std::string out;
  for (const char c : name) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                      c == '.' || c == '-' || c == '_';
    out += keep ? c : '_';
  }
  return out + extension;
}

}  // namespace

// The built-in tuning comes first and is made from code, not from the store. Like stateJson this
// takes no lock; its callers hold mutex_.
Json Service::presetsJson() {
  Json list = Json::array();
  list.push_back({{"name", presets::kBuiltinName}, {"builtin", true}, {"tuning", tuningToJson(bm::builtinTuning())}});
  for (const presets::Preset& p : presets::list()) {
    // A preset whose blob fails its checks, or cannot be decoded or described, is still listed,
    // with a null tuning, so that the page can show it and it can be deleted.
    Json tuning = nullptr;
    bm::Blob b;
    if (bm::check(p.blob).ok() && bm::decode(p.blob, b)) {
      if (const std::optional<bm::DescribedTuning> d = bm::describe(b)) tuning = tuningToJson(d->tuning);
    }
    list.push_back({{"name", p.name}, {"builtin", false}, {"tuning", tuning}});
  }
  return {{"presets", list}};
}

Reply Service::presetList() {
  const std::lock_guard lock(mutex_);
  return jsonReply(presetsJson());
}

// The name, the tuning and the blob are judged before the lock; the search for an existing preset
// and the write share one lock, so two saves of the same name cannot both find it free.
Reply Service::savePreset(const std::string& body) {
  Json j;
  Reply error;
  if (!parseBody(body, j, error)) return error;
  std::string name;
  std::string problem;
  if (!nameIn(j, "name", name)) return errorReply(400, "name must be the preset's name");
  if (!presets::validName(name, problem)) return errorReply(422, problem);
  bm::Tuning tuning;
  if (!tuningFromJson(j.value("tuning", Json()), tuning, problem)) return errorReply(422, problem);
  const bm::Blob b = bm::designBlob(tuning);
  if (const bm::CheckResult result = bm::check(b); !result.ok()) {
    return errorReply(422, "the effect cannot run this tuning: " + result.problems.front().message);
  }
  const auto replace = j.find("replace");
  if (replace != j.end() && !replace->is_boolean()) return errorReply(400, "replace must be true or false");
  const std::lock_guard lock(mutex_);
  const std::optional<presets::Preset> existing = presets::find(name);
  // Without "replace": true, an existing name gives 409 and its preset is left alone; a missing
  // "replace" counts as false.
  if (existing && !(replace != j.end() && replace->get<bool>())) {
    return errorReply(409, "there is a preset called \"" + existing->name + "\" already");
  }
  // Replaced under the name it had, so that a change of case makes no second.
  if (LSTATUS rc = presets::write(existing ? existing->name : name, bm::encode(b)); rc != ERROR_SUCCESS) {
    return errorReply(500, "cannot write the preset: " + cli::describeStatus(rc));
  }
  return jsonReply(presetsJson());
}

Reply Service::renamePreset(const std::string& body) {
  Json j;
  Reply error;
  if (!parseBody(body, j, error)) return error;
  std::string from;
  std::string to;
  std::string problem;
  if (!nameIn(j, "from", from) || !nameIn(j, "to", to)) return errorReply(400, "from and to must be names");
  // The built-in tuning has no entry in the preset store, so there is nothing there to rename.
  if (presets::sameName(from, presets::kBuiltinName)) return errorReply(422, "the built-in tuning cannot be renamed");
  if (!presets::validName(to, problem)) return errorReply(422, problem);
  const std::lock_guard lock(mutex_);
  const std::optional<presets::Preset> source = presets::find(from);
  if (!source) return errorReply(404, "there is no preset called \"" + from + "\"");
  const std::optional<presets::Preset> taken = presets::find(to);
  // When the old and new names count as the same, `taken` is the preset being renamed and is no
  // conflict.
  if (taken && !presets::sameName(from, to)) {
    return errorReply(409, "there is a preset called \"" + taken->name + "\" already");
  }
  // The new name first: a failure on the way leaves the preset under one
  // name or the other, never under none.
  if (presets::sameName(from, to)) {
    if (LSTATUS rc = presets::remove(source->name); rc != ERROR_SUCCESS) {
      return errorReply(500, "cannot rename the preset: " + cli::describeStatus(rc));
    }
    if (LSTATUS rc = presets::write(to, source->blob); rc != ERROR_SUCCESS) {
      presets::write(source->name, source->blob);
      return errorReply(500, "cannot rename the preset: " + cli::describeStatus(rc));
    }
    return jsonReply(presetsJson());
  }
  if (LSTATUS rc = presets::write(to, source->blob); rc != ERROR_SUCCESS) {
    return errorReply(500, "cannot rename the preset: " + cli::describeStatus(rc));
  }
  if (LSTATUS rc = presets::remove(source->name); rc != ERROR_SUCCESS) {
    // The copy under the new name is withdrawn when the old entry could not be removed, so that
    // the preset is not left under both names.
    presets::remove(to);
    return errorReply(500, "cannot rename the preset: " + cli::describeStatus(rc));
  }
  return jsonReply(presetsJson());
}

Reply Service::deletePreset(const std::string& body) {
  Json j;
  Reply error;
  if (!parseBody(body, j, error)) return error;
  std::string name;
  if (!nameIn(j, "name", name)) return errorReply(400, "name must be the preset's name");
  if (presets::sameName(name, presets::kBuiltinName)) return errorReply(422, "the built-in tuning cannot be deleted");
  const std::lock_guard lock(mutex_);
  const std::optional<presets::Preset> found = presets::find(name);
  if (!found) return errorReply(404, "there is no preset called \"" + name + "\"");
  // Removes by the name found in the store, which may be spelled differently from the one in the
  // request.
  if (LSTATUS rc = presets::remove(found->name); rc != ERROR_SUCCESS) {
    return errorReply(500, "cannot delete the preset: " + cli::describeStatus(rc));
  }
  return jsonReply(presetsJson());
}

// Hands out one preset either as its raw blob or as a .reg file that sets ClarivoxData alone, so
// importing that file leaves the switches as they are.
Reply Service::exportPreset(const std::string& body) {
  Json j;
  Reply error;
  if (!parseBody(body, j, error)) return error;
  std::string name;
  std::string as;
  if (!nameIn(j, "name", name)) return errorReply(400, "name must be the preset's name");
  if (!nameIn(j, "as", as) || (as != "reg" && as != "blob")) return errorReply(400, "as must be reg or blob");
  std::vector<uint8_t> blob;
  std::string shownName = presets::kBuiltinName;
  // The built-in tuning is encoded afresh and needs no lock; for others the blob and the stored
  // spelling of the name are copied out under it.
  if (presets::sameName(name, presets::kBuiltinName)) {
    blob = bm::encode(bm::builtinBlob());
  } else {
    const std::lock_guard lock(mutex_);
    const std::optional<presets::Preset> found = presets::find(name);
    if (!found) return errorReply(404, "there is no preset called \"" + name + "\"");
    blob = found->blob;
    shownName = found->name;
  }
  if (as == "blob") {
    return Reply{200, std::string(blob.begin(), blob.end()), "application/octet-stream",
                 fileNameOf("clarivox " + shownName, ".bin")};
  }
  rf::RegSection section;
  section.key = toWide(cli::kSettingsKeyDisplay);
  rf::RegValue value;
  value.name = kValueClarivoxData;
  value.type = REG_BINARY;
  value.data = blob;
  section.values.push_back(std::move(value));
  rf::RegDocument doc;
  doc.sections.push_back(std::move(section));
  const std::vector<uint8_t> bytes = rf::writeRegFile(doc);
  return Reply{200, std::string(bytes.begin(), bytes.end()), "application/octet-stream",
               fileNameOf("clarivox " + shownName, ".reg")};
}

Reply Service::endpoints() {
  // Both tests are needed: the panel may be absent, or present without this function, and calling
  // an empty std::function throws.
  if (!endpoints_ || !endpoints_->list) return errorReply(404, "this platform has no audio endpoints to bind");
  const std::lock_guard lock(mutex_);
  return jsonReply(endpoints_->list());
}

Reply Service::attach(const std::string& body) {
  if (!endpoints_ || !endpoints_->attach) return errorReply(404, "this platform has no audio endpoints to bind");
  Json j;
  Reply error;
  if (!parseBody(body, j, error)) return error;
  const std::lock_guard lock(mutex_);
  // The panel's reply is passed on as it is, so its status and errors are the panel's own. The
  // call runs under mutex_ and so takes turns with the requests that use the store.
  return endpoints_->attach(j);
}

Reply Service::detach(const std::string& body) {
  if (!endpoints_ || !endpoints_->detach) return errorReply(404, "this platform has no audio endpoints to bind");
  Json j;
  Reply error;
  if (!parseBody(body, j, error)) return error;
  const std::lock_guard lock(mutex_);
  return endpoints_->detach(j);
}

}  // namespace velcvx::tools::ui
