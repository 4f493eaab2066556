// What the tuning page can ask of cvx, as JSON in and JSON out, without the
// web server around it: the settings as the product reads them, the two
// switches and the log switch, the response and boost law of a tuning, and
// writing a tuning, the built-in blob or a .reg file into the store.
//
// Every write is judged first (values in range, the blob's checks, the
// product's parser), and nothing is written unless all of it passes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tuning/tuning.h"
#include "ui/listen.h"

namespace velcvx::tools::cli {
struct StoredValue;  // toolkit/cli_support.h
}

namespace velcvx::tools::ui {

using Json = nlohmann::json;

// An answer: an HTTP status and a body. Errors are {"error": "..."}.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::string fileName;  // set: the body is a download of this name
};

// The endpoint panel, where the platform has one (ui/endpoint_panel.h):
// the endpoints with their binding, attach, detach and the doctor's
// findings. A Service made with one reports "endpoints": {"supported": true}
// in its state, and the page then shows the panel (hidden otherwise) and
// calls:
//   GET  /api/endpoints         list():   {"endpoints": [{"id": "...", "name": "...",
//                                          "state": "active", "binding": "...",
//                                          "attached": true, "canAttach": true, ...}, ...],
//                                          "findings": [{"title": "...", "ok": false,
//                                          "detail": "...", "fix": "..."}, ...]}
//   POST /api/endpoints/attach  attach({"id": "..."}), then lists again
//   POST /api/endpoints/detach  detach({"id": "..."}), then lists again
// Each call runs under the Service's lock; errors are errorReply(...).
struct EndpointPanel {
  std::function<Json()> list;
  std::function<Reply(const Json& request)> attach;
  std::function<Reply(const Json& request)> detach;
};

// The limits of the page's own inputs; a tuning's fields are held to the
// tuning library's table (tuning/tuning_limits.h), which the page is given
// in its state as "limits".
struct TuningLimits {
  static constexpr double kMinRate = 8000.0;   // the rate a page's tuning is designed at
  static constexpr double kMaxRate = 192000.0;
  static constexpr int kMaxSteps = 10;
};

// Reads a tuning from the page's JSON:
//   {"rate": 44100, "sections": [{"hz": 544, "boostDb": 12, "q": 1}, {...}],
//    "defaultGains": true, "inputGainDb": 0, "outputGainDb": 0,
//    "ceilingDb": 14, "slopeSelect": 500}
// False with `problem` naming the field when one is missing, not a number,
// not finite, outside the tuning library's limits, or (a centre) not below
// half the rate.
bool tuningFromJson(const Json& j, tuning::Tuning& tuning, std::string& problem);
Json tuningToJson(const tuning::Tuning& tuning);

// Judges the page's tuning JSON as Apply does (its fields, the blob's
// checks, the product's parser): nothing when it may be stored, with
// `tuning` and the blob's `bytes` set; else the 422 to answer.
std::optional<Reply> judgeTuning(const Json& tuningJson, tuning::Tuning& tuning, std::vector<uint8_t>& bytes);

// The version of a stored ClarivoxData ("version" of the state): another
// for any write by anyone.
std::string tuningVersion(const cli::StoredValue& data);

class Service {
 public:
  explicit Service(std::optional<EndpointPanel> endpoints = std::nullopt);

  Reply state();                                 // GET  /api/state
  Reply setSwitch(const std::string& body);      // POST /api/switch {"name": "auto-volume", "on": true}
  // The curves, the checks and "blob": the tuning's ClarivoxData in base64.
  Reply preview(const std::string& body);        // POST /api/preview {"tuning": {...}, "steps": [...]}
  // A tuning write may name the version of the stored tuning it was based
  // on ("version" of the state): {"basedOn": "..."}. When the store holds
  // another, nothing is written and the answer is 409 with the state now:
  // {"error": "...", "state": {...}}. Without it the write is unconditional.
  Reply apply(const std::string& body);          // POST /api/apply {"tuning": {...}, "basedOn": "..."}
  Reply reset(const std::string& body = "");     // POST /api/reset ("" or {"basedOn": "..."})
  Reply importReg(const std::string& body);      // POST /api/import (the .reg file's bytes)
  Reply exportReg();                             // GET  /api/export
  // Listening: the tuning on screen (not applied) played through the
  // engine. {"tuning": {...}, "clip": "speech" | "music" | "pink" | "sweep" |
  // "file", "autoVolume": false} answers {"clip", "rate", "frames",
  // "effect" and "bypass": base64 of 16-bit little-endian stereo samples,
  // "loudness": {"effectLufs", "bypassLufs", "matchDb"} or null}. "file" is
  // the clip last sent to listenFile. Renders outside the store's lock and
  // reads no setting.
  Reply listen(const std::string& body);         // POST /api/listen
  // Takes a WAV file (16-bit PCM, 44100 or 48000 Hz, at most
  // listening::kMaxUserSeconds) as the clip "file" of this server.
  Reply listenFile(const std::string& body);     // POST /api/listen/file
  // Presets: named tunings beside the store (ui/presets.h), the built-in
  // tuning first and read-only. Each answers the list:
  // {"presets": [{"name": "Built-in", "builtin": true, "tuning": {...}}, ...]}
  // (a stored blob the page cannot read as two sections has "tuning": null).
  Reply presetList();                            // GET  /api/presets
  // {"name": "...", "tuning": {...}, "replace": false}: a tuning that passes
  // its checks; an existing name is refused (409) unless "replace".
  Reply savePreset(const std::string& body);     // POST /api/presets/save
  Reply renamePreset(const std::string& body);   // POST /api/presets/rename {"from": "...", "to": "..."}
  Reply deletePreset(const std::string& body);   // POST /api/presets/delete {"name": "..."}
  // A download: the preset as a .reg file that sets ClarivoxData, or its
  // blob's bytes. {"name": "...", "as": "reg" | "blob"}
  Reply exportPreset(const std::string& body);   // POST /api/presets/export
  Reply endpoints();                             // GET  /api/endpoints
  Reply attach(const std::string& body);         // POST /api/endpoints/attach
  Reply detach(const std::string& body);         // POST /api/endpoints/detach

  // Runs `f` under the lock every request takes on the store; `f` may call
  // stateJson(). (The live session's writes.)
  void withStore(const std::function<void()>& f);
  // The state as the store holds it; under withStore only.
  Json stateJson();
  // Adds "live": status() to every state (the live session's).
  void setLiveStatus(std::function<Json()> status) { liveStatus_ = std::move(status); }

 private:
  Json presetsJson();
  // The 409 for a write based on a version the store no longer holds (under
  // the lock).
  std::optional<Reply> staleWrite(const Json& request);

  std::mutex mutex_;  // one request at a time reads or writes the store
  std::mutex clipMutex_;  // guards userClip_ alone
  std::shared_ptr<const listening::Clip> userClip_;
  std::optional<EndpointPanel> endpoints_;
  std::function<Json()> liveStatus_;
};

// {"error": message} with `status`.
Reply errorReply(int status, const std::string& message);

}  // namespace velcvx::tools::ui
