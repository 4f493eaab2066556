// The LV2 adapter of the effect: ports, patch messages, the worker and the
// state interface around one ClarivoxCore. Nothing here calls the engine.
//
// Threads (LV2's classes): instantiate, activate, deactivate, cleanup and
// state restore on the host's control thread, never during run(); run() and
// work_response on the audio thread; work on the host's worker thread (or,
// when the host gives no worker, inside run(): such hosts, lv2apply among
// them, run offline); state save on a non-real-time thread.
//
// Features: all optional. Without urid:map there are no patch messages and
// no state (the tuning file cannot be named), without log the messages go to
// standard error, without the worker a tuning is made inside run().
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "lv2/clarivox_core.h"
#include "lv2/clarivox_uris.h"
#include "tuning/tuning_limits.h"

namespace velcvx::lv2 {
namespace {

enum Port : uint32_t {
  kInLeft = 0,
  kInRight,
  kOutLeft,
  kOutRight,
  kControl,
  kNotify,
  kLatency,
  kEnabled,
  kAutoVolume,
  kSection0Freq,
  kSection0Boost,
  kSection0Q,
  kSection1Freq,
  kSection1Boost,
  kSection1Q,
  kInputGain,
  kOutputGain,
  kBoostCeiling,
  kSlopeSelect,
  kPortCount
};

// Longest tuning file path taken (bytes, with the terminating zero).
constexpr std::size_t kMaxPath = 4096;
// A tuning file is a 16056-byte blob; reading stops a little beyond that.
constexpr std::size_t kTuningFileLimit = 1 << 16;

struct Uris {
  LV2_URID atomPath, atomUrid, atomSequence, atomObject, patchSet, patchGet, patchProperty, patchValue,
      tuning;
};

// What the audio thread asks of the worker; `path` holds pathBytes bytes
// (with the zero) for kLoadFile.
struct WorkRequest {
  enum Kind : uint32_t { kDesign, kLoadFile } kind;
  TuningControls controls;
  uint32_t pathBytes;
  char path[kMaxPath];
};

// The worker's answer: whether `staging` holds a tuning, and for a file
// the path (its bytes follow in the request the worker still holds).
struct WorkResponse {
  WorkRequest::Kind kind;
  uint32_t ok;
};

struct Plugin {
  explicit Plugin(double rate) : core(rate) {}

  ClarivoxCore core;
  const float* audioIn[2] = {nullptr, nullptr};
  float* audioOut[2] = {nullptr, nullptr};
  const LV2_Atom_Sequence* control = nullptr;
  LV2_Atom_Sequence* notify = nullptr;
  float* latency = nullptr;
  const float* controls[kPortCount] = {};

  LV2_URID_Map* map = nullptr;
  LV2_Worker_Schedule* schedule = nullptr;
  LV2_Log_Logger logger{};
  Uris uris{};
  LV2_Atom_Forge forge{};

  // The worker's output, read by the audio thread in work_response: one
  // request is in flight at a time, so the two never touch it together.
  std::unique_ptr<Tuning> staging = std::make_unique<Tuning>();
  // The request being built or in flight (audio thread), and the worker's
  // copy of the path of a file it read.
  WorkRequest request{};
  bool workInFlight = false;
  // What was asked for while work was in flight; the latest wish wins.
  enum class Wish { kNone, kDesign, kFile } wish = Wish::kNone;
  char wantedPath[kMaxPath] = {};
  TuningControls lastControls = defaultTuningControls();  // designed or asked for last
  // The tuning file in force ("" = the controls design the tuning). Written
  // by work_response and restore; read by save.
  char tuningPath[kMaxPath] = {};
  bool notifyPath = false;  // tell the host the path at the next run
};

// A tuning control's value within the tuning library's limits of `field`
// (the Turtle's ranges): hosts need not clamp (PipeWire does not), so a value
// beyond them is taken as the nearest end, and one that is not a number as
// the fallback (the control's default).
float portValue(const Plugin& p, uint32_t port, tuning::Field field, float fallback) {
  if (p.controls[port] == nullptr) return fallback;
  const float value = *p.controls[port];
  if (std::isnan(value)) return fallback;
  const tuning::Limit& limit = tuning::limitOf(field);
  return std::clamp(value, static_cast<float>(limit.min), static_cast<float>(limit.max));
}

// A whole-number control: clamped first, so that rounding never leaves 32 bits.
int32_t wholePortValue(const Plugin& p, uint32_t port, tuning::Field field, int32_t fallback) {
  return static_cast<int32_t>(std::lround(portValue(p, port, field, static_cast<float>(fallback))));
}

TuningControls controlsFromPorts(const Plugin& p) {
  using tuning::Field;
  const TuningControls d = defaultTuningControls();
  TuningControls c = d;
  const uint32_t ports[2][3] = {{kSection0Freq, kSection0Boost, kSection0Q},
                                {kSection1Freq, kSection1Boost, kSection1Q}};
  for (size_t s = 0; s < 2; ++s) {
    c.sections[s].centreHz = portValue(p, ports[s][0], Field::kCentreHz, d.sections[s].centreHz);
    c.sections[s].fullBoostDb = portValue(p, ports[s][1], Field::kFullBoostDb, d.sections[s].fullBoostDb);
    c.sections[s].q = portValue(p, ports[s][2], Field::kQ, d.sections[s].q);
  }
  c.inputGainDb = portValue(p, kInputGain, Field::kInputGainDb, d.inputGainDb);
  c.outputGainDb = portValue(p, kOutputGain, Field::kOutputGainDb, d.outputGainDb);
  c.boostCeilingDb = wholePortValue(p, kBoostCeiling, Field::kBoostCeilingDb, d.boostCeilingDb);
  c.slopeSelect = wholePortValue(p, kSlopeSelect, Field::kSlopeSelect, d.slopeSelect);
  return c;
}

bool toggleOn(const Plugin& p, uint32_t port, bool fallback) {
  return p.controls[port] != nullptr ? *p.controls[port] > 0.5f : fallback;
}

// Reads at most `limit` + 1 bytes of a regular file (a larger one cannot be
// a blob). Nothing else is opened for reading: a FIFO, a device or a socket
// could block the thread (the worker, or the host's control thread in
// restore) or never end. The open itself does not wait (a FIFO without a
// writer opens at once); fstat then tells what was opened. False, with
// `why`, when the file cannot be read or is not a regular file.
bool readFile(const char* path, std::vector<char>& bytes, std::size_t limit, std::string& why) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    why = S_ISDIR(info.st_mode) ? "a folder" : "not a regular file";
    ::close(fd);
    return false;
  }
  bytes.resize(limit + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return true;
}

// Makes the tuning a request asks for into `out`. Non-real-time.
bool performWork(Plugin& p, const WorkRequest& request, Tuning& out) {
  std::string why;
  if (request.kind == WorkRequest::kDesign) {
    if (designTuning(request.controls, out, why)) return true;
    lv2_log_error(&p.logger, "clarivox: the tuning controls are refused (%s); the tuning stays as it was\n",
                  why.c_str());
    return false;
  }
  std::vector<char> bytes;
  if (!readFile(request.path, bytes, kTuningFileLimit, why)) {
    lv2_log_error(&p.logger, "clarivox: cannot read the tuning file '%s' (%s); the tuning stays as it was\n",
                  request.path, why.c_str());
    return false;
  }
  if (!readTuningBlob(bytes.data(), bytes.size(), out, why)) {
    lv2_log_error(&p.logger, "clarivox: the tuning file '%s' is refused: %s; the tuning stays as it was\n",
                  request.path, why.c_str());
    return false;
  }
  lv2_log_note(&p.logger, "clarivox: tuning from '%s'\n", request.path);
  return true;
}

// Whether a tuning file is on its way: in the worker's hands, or wished for
// after the work in flight.
bool fileAskedFor(const Plugin& p) {
  return p.wish == Plugin::Wish::kFile || (p.workInFlight && p.request.kind == WorkRequest::kLoadFile);
}

// Audio thread: the tuning the worker made is in `staging`.
void takeResponse(Plugin& p, const WorkResponse& response) {
  p.workInFlight = false;
  if (response.ok != 0) {
    p.core.applyTuning(*p.staging);
    if (response.kind == WorkRequest::kLoadFile) {
      std::memcpy(p.tuningPath, p.request.path, p.request.pathBytes);
      p.notifyPath = true;
    }
  }
}

// Audio thread: hands `p.request` to the worker, or does it here when the
// host has none.
void startWork(Plugin& p) {
  const uint32_t size = static_cast<uint32_t>(offsetof(WorkRequest, path)) +
                        (p.request.kind == WorkRequest::kLoadFile ? p.request.pathBytes : 0u);
  if (p.schedule != nullptr) {
    if (p.schedule->schedule_work(p.schedule->handle, size, &p.request) == LV2_WORKER_SUCCESS) {
      p.workInFlight = true;
    }
    return;
  }
  const WorkResponse response{p.request.kind, performWork(p, p.request, *p.staging) ? 1u : 0u};
  takeResponse(p, response);
}

void askForFile(Plugin& p, const char* path, uint32_t bytes) {
  p.request.kind = WorkRequest::kLoadFile;
  p.request.pathBytes = bytes;
  std::memcpy(p.request.path, path, bytes);
  startWork(p);
}

void askForDesign(Plugin& p, const TuningControls& controls) {
  p.request.kind = WorkRequest::kDesign;
  p.request.controls = controls;
  p.request.pathBytes = 0;
  startWork(p);
}

// A patch:Set of the tuning file: an absolute path asks for the file, an
// empty one returns the tuning to the controls.
void onSetTuning(Plugin& p, const LV2_Atom* value) {
  if (value == nullptr || value->type != p.uris.atomPath) return;
  const char* path = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
  const uint32_t bytes = static_cast<uint32_t>(strnlen(path, value->size)) + 1;
  if (bytes > kMaxPath) return;
  if (bytes == 1) {
    p.lastControls = controlsFromPorts(p);
    if (p.workInFlight) {
      p.wish = Plugin::Wish::kDesign;
      return;
    }
    p.tuningPath[0] = '\0';
    p.notifyPath = true;
    askForDesign(p, p.lastControls);
    return;
  }
  if (p.workInFlight) {
    std::memcpy(p.wantedPath, path, bytes - 1);
    p.wantedPath[bytes - 1] = '\0';
    p.wish = Plugin::Wish::kFile;
    return;
  }
  askForFile(p, path, bytes);
}

void readMessages(Plugin& p) {
  if (p.control == nullptr || p.map == nullptr) return;
  LV2_ATOM_SEQUENCE_FOREACH(p.control, event) {
    if (event->body.type != p.uris.atomObject) continue;
    const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
    if (object->body.otype == p.uris.patchSet) {
      const LV2_Atom* property = nullptr;
      const LV2_Atom* value = nullptr;
      lv2_atom_object_get(object, p.uris.patchProperty, &property, p.uris.patchValue, &value, 0);
      if (property != nullptr && property->type == p.uris.atomUrid &&
          reinterpret_cast<const LV2_Atom_URID*>(property)->body == p.uris.tuning) {
        onSetTuning(p, value);
      }
    } else if (object->body.otype == p.uris.patchGet) {
      p.notifyPath = true;
    }
  }
}

void writeNotifications(Plugin& p) {
  if (p.notify == nullptr) return;
  const uint32_t capacity = p.notify->atom.size;
  if (p.map == nullptr || capacity < sizeof(LV2_Atom_Sequence)) {
    if (capacity >= sizeof(LV2_Atom_Sequence_Body)) {
      p.notify->atom.size = sizeof(LV2_Atom_Sequence_Body);
      p.notify->atom.type = p.map != nullptr ? p.uris.atomSequence : 0;
      p.notify->body.unit = 0;
      p.notify->body.pad = 0;
    }
    return;
  }
  lv2_atom_forge_set_buffer(&p.forge, reinterpret_cast<uint8_t*>(p.notify), capacity);
  LV2_Atom_Forge_Frame sequence;
  lv2_atom_forge_sequence_head(&p.forge, &sequence, 0);
  if (p.notifyPath) {
    LV2_Atom_Forge_Frame object;
    lv2_atom_forge_frame_time(&p.forge, 0);
    lv2_atom_forge_object(&p.forge, &object, 0, p.uris.patchSet);
    lv2_atom_forge_key(&p.forge, p.uris.patchProperty);
    lv2_atom_forge_urid(&p.forge, p.uris.tuning);
    lv2_atom_forge_key(&p.forge, p.uris.patchValue);
    lv2_atom_forge_path(&p.forge, p.tuningPath, static_cast<uint32_t>(std::strlen(p.tuningPath)));
    lv2_atom_forge_pop(&p.forge, &object);
    p.notifyPath = false;
  }
  lv2_atom_forge_pop(&p.forge, &sequence);
}

// ---- LV2 entry points ----

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features) {
  Plugin* p = nullptr;
  try {
    p = new Plugin(rate);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  LV2_Log_Log* log = nullptr;
  for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
    if (std::strcmp(features[i]->URI, LV2_URID__map) == 0) {
      p->map = static_cast<LV2_URID_Map*>(features[i]->data);
    } else if (std::strcmp(features[i]->URI, LV2_WORKER__schedule) == 0) {
      p->schedule = static_cast<LV2_Worker_Schedule*>(features[i]->data);
    } else if (std::strcmp(features[i]->URI, LV2_LOG__log) == 0) {
      log = static_cast<LV2_Log_Log*>(features[i]->data);
    }
  }
  lv2_log_logger_init(&p->logger, p->map, log);
  if (p->map != nullptr) {
    LV2_URID_Map* m = p->map;
    p->uris = Uris{m->map(m->handle, LV2_ATOM__Path),     m->map(m->handle, LV2_ATOM__URID),
                   m->map(m->handle, LV2_ATOM__Sequence), m->map(m->handle, LV2_ATOM__Object),
                   m->map(m->handle, LV2_PATCH__Set),     m->map(m->handle, LV2_PATCH__Get),
                   m->map(m->handle, LV2_PATCH__property), m->map(m->handle, LV2_PATCH__value),
                   m->map(m->handle, kTuningUri)};
    lv2_atom_forge_init(&p->forge, p->map);
  }
  if (!p->core.processing()) {
    lv2_log_note(&p->logger, "clarivox: %g Hz is not processed (44100 or 48000 Hz); audio passes through\n", rate);
  }
  return p;
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
  Plugin& p = *static_cast<Plugin*>(handle);
  switch (port) {
    case kInLeft: p.audioIn[0] = static_cast<const float*>(data); break;
    case kInRight: p.audioIn[1] = static_cast<const float*>(data); break;
    case kOutLeft: p.audioOut[0] = static_cast<float*>(data); break;
    case kOutRight: p.audioOut[1] = static_cast<float*>(data); break;
    case kControl: p.control = static_cast<const LV2_Atom_Sequence*>(data); break;
    case kNotify: p.notify = static_cast<LV2_Atom_Sequence*>(data); break;
    case kLatency: p.latency = static_cast<float*>(data); break;
    default:
      if (port < kPortCount) p.controls[port] = static_cast<const float*>(data);
      break;
  }
}

// Control thread: the stream starts afresh with the controls as they are,
// the tuning made here (no worker needed, nothing is running).
void activate(LV2_Handle handle) {
  Plugin& p = *static_cast<Plugin*>(handle);
  if (p.tuningPath[0] == '\0') {
    const TuningControls controls = controlsFromPorts(p);
    if (!(controls == p.lastControls)) {
      WorkRequest& r = p.request;
      r.kind = WorkRequest::kDesign;
      r.controls = controls;
      if (performWork(p, r, *p.staging)) p.core.applyTuning(*p.staging);
      p.lastControls = controls;
    }
  }
  p.core.setSwitches(toggleOn(p, kEnabled, true), toggleOn(p, kAutoVolume, false));
  p.core.restart();
}

#if defined(VELCVX_PLANTED_FAULT_HOOK)
// Test build only (lv2_realtime_test): the fault the test plants, defined by
// the test executable.
extern "C" __attribute__((weak)) void velcvx_planted_fault() noexcept;
#endif

void run(LV2_Handle handle, uint32_t frames) {
#if defined(VELCVX_PLANTED_FAULT_HOOK)
  if (velcvx_planted_fault != nullptr) velcvx_planted_fault();
#endif
  Plugin& p = *static_cast<Plugin*>(handle);
#if defined(VELCVX_LV2_PLANT_ALLOCATION)
  // Test build only (lv2_realtime_test): the allocation its check must see.
  void* planted = std::malloc(64 + frames);
  __asm__ volatile("" : : "r"(planted) : "memory");
  std::free(planted);
#endif
  readMessages(p);
  // While a file is in force, or asked for and not yet answered, the
  // controls wait: only an empty path gives the tuning back to them.
  if (p.tuningPath[0] == '\0' && !fileAskedFor(p)) {
    const TuningControls controls = controlsFromPorts(p);
    if (!(controls == p.lastControls)) {
      p.lastControls = controls;
      if (p.workInFlight) {
        p.wish = Plugin::Wish::kDesign;
      } else {
        askForDesign(p, controls);
      }
    }
  }
  p.core.setSwitches(toggleOn(p, kEnabled, true), toggleOn(p, kAutoVolume, false));
  if (p.audioIn[0] != nullptr && p.audioIn[1] != nullptr && p.audioOut[0] != nullptr && p.audioOut[1] != nullptr) {
    p.core.process(p.audioIn[0], p.audioIn[1], p.audioOut[0], p.audioOut[1], frames);
  }
  if (p.latency != nullptr) *p.latency = static_cast<float>(p.core.latencyFrames());
  writeNotifications(p);
}

void cleanup(LV2_Handle handle) { delete static_cast<Plugin*>(handle); }

// ---- worker ----

LV2_Worker_Status work(LV2_Handle handle, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle target,
                       uint32_t size, const void* data) {
  Plugin& p = *static_cast<Plugin*>(handle);
  if (size < offsetof(WorkRequest, path)) return LV2_WORKER_ERR_UNKNOWN;
  const auto& request = *static_cast<const WorkRequest*>(data);
  if (request.kind == WorkRequest::kLoadFile &&
      (request.pathBytes == 0 || request.pathBytes > kMaxPath ||
       size < offsetof(WorkRequest, path) + request.pathBytes || request.path[request.pathBytes - 1] != '\0')) {
    return LV2_WORKER_ERR_UNKNOWN;
  }
  const WorkResponse response{request.kind, performWork(p, request, *p.staging) ? 1u : 0u};
  respond(target, sizeof response, &response);
  return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status workResponse(LV2_Handle handle, uint32_t size, const void* data) {
  Plugin& p = *static_cast<Plugin*>(handle);
  if (size != sizeof(WorkResponse)) return LV2_WORKER_ERR_UNKNOWN;
  WorkResponse response;
  std::memcpy(&response, data, sizeof response);
  takeResponse(p, response);
  // What arrived while the worker was busy.
  const Plugin::Wish wish = p.wish;
  p.wish = Plugin::Wish::kNone;
  if (wish == Plugin::Wish::kFile) {
    askForFile(p, p.wantedPath, static_cast<uint32_t>(std::strlen(p.wantedPath)) + 1);
  } else if (wish == Plugin::Wish::kDesign) {
    if (p.tuningPath[0] != '\0') {
      p.tuningPath[0] = '\0';
      p.notifyPath = true;
    }
    askForDesign(p, p.lastControls);
  }
  return LV2_WORKER_SUCCESS;
}

// ---- state ----

const LV2_Feature* findFeature(const LV2_Feature* const* features, const char* uri) {
  for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
    if (std::strcmp(features[i]->URI, uri) == 0) return features[i];
  }
  return nullptr;
}

LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state, uint32_t,
                      const LV2_Feature* const* features) {
  Plugin& p = *static_cast<Plugin*>(handle);
  if (p.map == nullptr) return LV2_STATE_ERR_NO_FEATURE;
  // No file: nothing is stored. An empty atom:Path would be written as the
  // empty relative URI, which reads back as the state file's own path; a
  // state without the key restores as "no file".
  if (p.tuningPath[0] == '\0') return LV2_STATE_SUCCESS;
  const LV2_Feature* mapPathFeature = findFeature(features, LV2_STATE__mapPath);
  const LV2_Feature* freePathFeature = findFeature(features, LV2_STATE__freePath);
  const char* path = p.tuningPath;
  char* abstract = nullptr;
  if (mapPathFeature != nullptr && path[0] != '\0') {
    const auto* mapPath = static_cast<const LV2_State_Map_Path*>(mapPathFeature->data);
    abstract = mapPath->abstract_path(mapPath->handle, path);
    if (abstract != nullptr) path = abstract;
  }
  const LV2_State_Status status =
      store(state, p.uris.tuning, path, std::strlen(path) + 1, p.uris.atomPath, LV2_STATE_IS_POD);
  if (abstract != nullptr) {
    if (freePathFeature != nullptr) {
      const auto* freePath = static_cast<const LV2_State_Free_Path*>(freePathFeature->data);
      freePath->free_path(freePath->handle, abstract);
    } else {
      std::free(abstract);
    }
  }
  return status;
}

// Control thread, never during run(): the file is read here, and the
// tuning taken at once.
LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state, uint32_t,
                         const LV2_Feature* const* features) {
  Plugin& p = *static_cast<Plugin*>(handle);
  if (p.map == nullptr) return LV2_STATE_ERR_NO_FEATURE;
  std::size_t size = 0;
  uint32_t type = 0;
  uint32_t flags = 0;
  const void* value = retrieve(state, p.uris.tuning, &size, &type, &flags);
  if (value != nullptr && type != p.uris.atomPath) return LV2_STATE_ERR_BAD_TYPE;
  // A state without the key was saved with no file: the controls tune.
  std::string path;
  if (value != nullptr) path.assign(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
  const LV2_Feature* mapPathFeature = findFeature(features, LV2_STATE__mapPath);
  if (mapPathFeature != nullptr && !path.empty()) {
    const auto* mapPath = static_cast<const LV2_State_Map_Path*>(mapPathFeature->data);
    if (char* absolute = mapPath->absolute_path(mapPath->handle, path.c_str())) {
      path = absolute;
      const LV2_Feature* freePathFeature = findFeature(features, LV2_STATE__freePath);
      if (freePathFeature != nullptr) {
        const auto* freePath = static_cast<const LV2_State_Free_Path*>(freePathFeature->data);
        freePath->free_path(freePath->handle, absolute);
      } else {
        std::free(absolute);
      }
    }
  }
  if (path.size() + 1 > kMaxPath) return LV2_STATE_ERR_UNKNOWN;
  if (path.empty()) {
    p.tuningPath[0] = '\0';
    p.lastControls = TuningControls{};  // activate or run designs from the controls again
    return LV2_STATE_SUCCESS;
  }
  WorkRequest& r = p.request;
  r.kind = WorkRequest::kLoadFile;
  r.pathBytes = static_cast<uint32_t>(path.size() + 1);
  std::memcpy(r.path, path.c_str(), r.pathBytes);
  if (!performWork(p, r, *p.staging)) return LV2_STATE_ERR_UNKNOWN;
  p.core.applyTuning(*p.staging);
  std::memcpy(p.tuningPath, r.path, r.pathBytes);
  p.notifyPath = true;
  return LV2_STATE_SUCCESS;
}

const void* extensionData(const char* uri) {
  static const LV2_Worker_Interface worker = {work, workResponse, nullptr};
  static const LV2_State_Interface state = {save, restore};
  if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
  if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
  return nullptr;
}

const LV2_Descriptor kDescriptor = {kPluginUri, instantiate, connectPort, activate, run, nullptr, cleanup,
                                    extensionData};

}  // namespace
}  // namespace velcvx::lv2

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
  return index == 0 ? &velcvx::lv2::kDescriptor : nullptr;
}
