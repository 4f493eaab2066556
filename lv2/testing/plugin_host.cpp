/*
 * Drives one plugin instance by hand, with messages, worker jobs and state passing through fixed
 * queues and maps that a test can inspect. After create() and activate(), each process() writes
 * the queued messages into the control port, runs the plugin, delivers waiting worker responses
 * and reads the notify port. Work the plugin schedules sits in work_ until runWorker() runs it;
 * the answers then sit in responses_ until the next process(). The URID table is shared by the
 * plugin, the atom forge and the state calls, so numbers mean the same in all of them.
 */
#include "lv2/testing/plugin_host.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <lv2/atom/util.h>
#include <lv2/log/log.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>

namespace velcvx::lv2::testing {

namespace {
// Has to match kTuningUri in lv2/clarivox_uris.h, since the patch:Set built in process() names the
// property by it.
constexpr const char* kTuningUri = "urn:velmora:clarivox#tuning";
}  // namespace

// Indexed by port number. The slots of the audio, atom and latency ports, 0 to 6, stay at zero. A
// changed default in the .ttl has to be changed here too.
std::array<float, kPluginPortCount> defaultControlValues() {
  std::array<float, kPluginPortCount> values{};
  values[kPortEnabled] = 1.0f;
  values[kPortAutoVolume] = 0.0f;
  values[kPortLowFreq] = 544.0f;
  values[kPortLowBoost] = 12.0f;
  values[kPortLowQ] = 1.0f;
  values[kPortHighFreq] = 2525.0f;
  values[kPortHighBoost] = 19.0f;
  values[kPortHighQ] = 1.0f;
  values[kPortInputGain] = 0.0f;
  values[kPortOutputGain] = 0.0f;
  values[kPortBoostCeiling] = 14.0f;
  values[kPortSlopeSelect] = 500.0f;
  return values;
}

// Each failure returns null and lets the unique_ptr destroy the half-built host. The destructor
// checks instance_ and module_ for that reason.
std::unique_ptr<PluginHost> PluginHost::create(const std::string& modulePath, double rate, HostFeatures features,
                                               std::string& error) {
  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<PluginHost> host(new PluginHost());
  // RTLD_NOW makes an unresolved symbol fail here, with a message, and not later in the middle of
  // a run.
  host->module_ = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (host->module_ == nullptr) {
    error = dlerror();
    return nullptr;
  }
  using DescriptorFn = const LV2_Descriptor* (*)(uint32_t);
  auto descriptorFn = reinterpret_cast<DescriptorFn>(dlsym(host->module_, "lv2_descriptor"));
  if (descriptorFn == nullptr || (host->descriptor_ = descriptorFn(0)) == nullptr) {
    error = "no lv2_descriptor in " + modulePath;
    return nullptr;
  }
  // Growing the vector would move the strings that unmap() has handed out pointers to. With room
  // for 256 URIs, the vector does not reallocate until that number is passed.
  host->uris_.reserve(256);
  // The callbacks get the host's address as their handle. It stays valid because the host lives on
  // the heap and cannot be copied.
  host->mapFeatureData_ = LV2_URID_Map{host.get(), &PluginHost::mapUri};
  host->scheduleData_ = LV2_Worker_Schedule{host.get(), &PluginHost::scheduleWork};
  host->logData_ = LV2_Log_Log{host.get(), &PluginHost::logPrintf, &PluginHost::logVPrintf};
  host->mapFeature_ = LV2_Feature{LV2_URID__map, &host->mapFeatureData_};
  host->scheduleFeature_ = LV2_Feature{LV2_WORKER__schedule, &host->scheduleData_};
  host->logFeature_ = LV2_Feature{LV2_LOG__log, &host->logData_};
  // The chosen features are packed from the front, with a null after the last. Without the worker,
  // for example, the list is map, log, null. Three features and the null fill all four slots.
  size_t n = 0;
  if (features.map) host->features_[n++] = &host->mapFeature_;
  if (features.worker) host->features_[n++] = &host->scheduleFeature_;
  if (features.log) host->features_[n++] = &host->logFeature_;
  host->features_[n] = nullptr;
  // Uses the host's map directly, so messages can be built even when the plugin is not offered
  // urid:map.
  lv2_atom_forge_init(&host->forge_, &host->mapFeatureData_);
  // Everything process() maps, mapped before it runs (mapping a new URI
  // allocates).
  for (const char* uri : {LV2_PATCH__Set, LV2_PATCH__Get, LV2_PATCH__property, LV2_PATCH__value, kTuningUri,
                          LV2_ATOM__Chunk, LV2_ATOM__Sequence, LV2_ATOM__Object, LV2_ATOM__Path}) {
    host->map(uri);
  }

  host->instance_ = host->descriptor_->instantiate(host->descriptor_, rate, "", host->features_.data());
  if (host->instance_ == nullptr) {
    error = "the plugin refused to instantiate";
    return nullptr;
  }
  // worker_ stays null for a plugin without the interface; runWorker() then does nothing and
  // process() delivers no responses.
  if (host->descriptor_->extension_data != nullptr) {
    host->worker_ = static_cast<const LV2_Worker_Interface*>(host->descriptor_->extension_data(LV2_WORKER__interface));
  }
  host->controls_ = defaultControlValues();
  // Relies on the enum listing latency and all the controls in one block at the end, ports 6 to
  // 18. The plugin keeps these addresses, so setControl() takes effect at the next run without
  // reconnecting. Audio ports are connected in process().
  for (uint32_t port = kPortLatency; port < kPluginPortCount; ++port) {
    host->descriptor_->connect_port(host->instance_, port, &host->controls_[port]);
  }
  host->descriptor_->connect_port(host->instance_, kPortControl, host->controlBuffer_.data());
  host->descriptor_->connect_port(host->instance_, kPortNotify, host->notifyBuffer_.data());
  return host;
}

// The order matters: deactivate before cleanup, as LV2 demands, and dlclose last, because the code
// being called lives in the module.
PluginHost::~PluginHost() {
  if (instance_ != nullptr) {
    if (active_) deactivate();
    descriptor_->cleanup(instance_);
  }
  if (module_ != nullptr) dlclose(module_);
}

void PluginHost::activate() {
  // activate and deactivate are optional in LV2. active_ is tracked even when they are absent.
  if (descriptor_->activate != nullptr) descriptor_->activate(instance_);
  active_ = true;
}

void PluginHost::deactivate() {
  if (descriptor_->deactivate != nullptr) descriptor_->deactivate(instance_);
  active_ = false;
}

LV2_URID PluginHost::map(const char* uri) { return mapUri(this, uri); }

// The hooks are static, so they apply to every PluginHost in the process. Null switches a hook
// off.
void PluginHost::setAudioThreadHooks(void (*enter)(), void (*leave)()) {
  enterAudio_ = enter;
  leaveAudio_ = leave;
}

const char* PluginHost::unmap(LV2_URID urid) const {
  return urid >= 1 && urid <= uris_.size() ? uris_[urid - 1].c_str() : nullptr;
}

// A URID is the position in uris_ plus one, so the first URI gets 1 and 0 is never given out. A
// known URI is found without allocating; a new one is appended. There is no lock, so calls must
// not overlap between threads.
LV2_URID PluginHost::mapUri(LV2_URID_Map_Handle handle, const char* uri) {
  auto& self = *static_cast<PluginHost*>(handle);
  for (size_t i = 0; i < self.uris_.size(); ++i) {
    if (self.uris_[i] == uri) return static_cast<LV2_URID>(i + 1);
  }
  self.uris_.emplace_back(uri);
  return static_cast<LV2_URID>(self.uris_.size());
}

// Called by the plugin, usually from run(). The bytes are copied into a fixed slot, since the
// plugin may reuse its memory after the call. A 17th waiting request, or one above 8192 bytes, is
// refused, which avoids allocating.
LV2_Worker_Status PluginHost::scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
  auto& self = *static_cast<PluginHost*>(handle);
  if (self.work_.count == kQueueLength || size > self.work_.items[0].data.size()) return LV2_WORKER_ERR_NO_SPACE;
  Message& m = self.work_.items[static_cast<size_t>(self.work_.count++)];
  m.size = size;
  std::memcpy(m.data.data(), data, size);
  return LV2_WORKER_SUCCESS;
}

// Called by the plugin from within work(). The answer is only stored here, under the same limits
// as a request, and reaches work_response in the next process().
LV2_Worker_Status PluginHost::respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
  auto& self = *static_cast<PluginHost*>(handle);
  if (self.responses_.count == kQueueLength || size > self.responses_.items[0].data.size()) {
    return LV2_WORKER_ERR_NO_SPACE;
  }
  Message& m = self.responses_.items[static_cast<size_t>(self.responses_.count++)];
  m.size = size;
  std::memcpy(m.data.data(), data, size);
  return LV2_WORKER_SUCCESS;
}

// Without a worker interface, requests stay queued and 0 is returned.
int PluginHost::runWorker() {
  if (worker_ == nullptr) return 0;
  const int n = work_.count;
  // Copied out first: a request may schedule nothing new, but keep the
  // queue free for the plugin all the same.
  Queue taken = work_;
  // Emptied before the loop, so a request made during work() lands in a fresh queue. It waits for
  // the next runWorker() and is not part of the returned count.
  work_.count = 0;
  for (int i = 0; i < n; ++i) {
    const Message& m = taken.items[static_cast<size_t>(i)];
    worker_->work(instance_, &PluginHost::respond, this, m.size, m.data.data());
  }
  return n;
}

int PluginHost::pendingWork() const { return work_.count; }

int PluginHost::logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = logVPrintf(handle, type, format, args);
  va_end(args);
  return n;
}

// Stores at most 1023 characters of a message, while the returned length is that of the full text,
// as with vsnprintf. The lock allows logging from another thread while a test reads the log.
int PluginHost::logVPrintf(LV2_Log_Handle handle, LV2_URID, const char* format, va_list args) {
  auto& self = *static_cast<PluginHost*>(handle);
  char text[1024];
  const int n = std::vsnprintf(text, sizeof text, format, args);
  std::lock_guard<std::mutex> lock(self.logLock_);
  self.log_.emplace_back(text);
  return n;
}

std::vector<std::string> PluginHost::logMessages() const {
  std::lock_guard<std::mutex> lock(logLock_);
  return log_;
}

// Holds one path, not a queue: a second call before process() replaces the first. The separate
// flag lets an empty path count as a message.
void PluginHost::sendTuningPath(const std::string& path) {
  path_ = path;
  pendingPath_ = true;
}

void PluginHost::sendGet() { pendingGet_ = true; }

void PluginHost::process(const float* inLeft, const float* inRight, float* outLeft, float* outRight,
                         uint32_t frames) {
  // Connected again on every call because the buffers belong to the caller and may differ each
  // time. The const_cast is needed as connect_port takes a plain void pointer; the plugin only
  // reads its inputs.
  descriptor_->connect_port(instance_, kPortInLeft, const_cast<float*>(inLeft));
  descriptor_->connect_port(instance_, kPortInRight, const_cast<float*>(inRight));
  descriptor_->connect_port(instance_, kPortOutLeft, outLeft);
  descriptor_->connect_port(instance_, kPortOutRight, outRight);

  // The control sequence: any queued messages, at frame 0.
  lv2_atom_forge_set_buffer(&forge_, controlBuffer_.data(), controlBuffer_.size());
  LV2_Atom_Forge_Frame sequence;
  lv2_atom_forge_sequence_head(&forge_, &sequence, 0);
  // The Set is written before the Get. When both are queued for one run, they share frame 0 and
  // the plugin meets the new path first.
  if (pendingPath_) {
    LV2_Atom_Forge_Frame object;
    lv2_atom_forge_frame_time(&forge_, 0);
    lv2_atom_forge_object(&forge_, &object, 0, map(LV2_PATCH__Set));
    lv2_atom_forge_key(&forge_, map(LV2_PATCH__property));
    lv2_atom_forge_urid(&forge_, map(kTuningUri));
    lv2_atom_forge_key(&forge_, map(LV2_PATCH__value));
    // The length leaves out the terminating nul, which the forge adds itself. An empty path
    // therefore still makes a Path atom, with a body of one byte.
    lv2_atom_forge_path(&forge_, path_.c_str(), static_cast<uint32_t>(path_.size()));
    lv2_atom_forge_pop(&forge_, &object);
    pendingPath_ = false;
  }
  if (pendingGet_) {
    LV2_Atom_Forge_Frame object;
    lv2_atom_forge_frame_time(&forge_, 0);
    lv2_atom_forge_object(&forge_, &object, 0, map(LV2_PATCH__Get));
    lv2_atom_forge_pop(&forge_, &object);
    pendingGet_ = false;
  }
  // Closes the sequence. With nothing queued it is still a valid sequence with no events, so the
  // plugin does not see the last run's messages again.
  lv2_atom_forge_pop(&forge_, &sequence);

  // The notify port: an empty chunk of the whole buffer, as hosts offer it.
  auto* notify = reinterpret_cast<LV2_Atom*>(notifyBuffer_.data());
  // 16384 - 8 = 16376 bytes of room. Written before every run, because the plugin's last output
  // replaced this header.
  notify->size = static_cast<uint32_t>(notifyBuffer_.size() - sizeof(LV2_Atom));
  notify->type = map(LV2_ATOM__Chunk);

  // The hooks enclose only the plugin's own calls. Building the messages and reading the notify
  // port stay outside, so they do not count in a real-time check.
  if (enterAudio_ != nullptr) enterAudio_();
  descriptor_->run(instance_, frames);
  // Delivered after run(), so this block was still processed without the answers; they can affect
  // the audio from the next process() on.
  if (worker_ != nullptr && responses_.count > 0) {
    const int n = responses_.count;
    responses_.count = 0;
    for (int i = 0; i < n; ++i) {
      const Message& m = responses_.items[static_cast<size_t>(i)];
      worker_->work_response(instance_, m.size, m.data.data());
    }
  }
  if (leaveAudio_ != nullptr) leaveAudio_();
  readNotify();
}

// If the plugin wrote nothing, the header is still the Chunk set by process(), and the type check
// stops the reading there.
void PluginHost::readNotify() {
  const auto* sequence = reinterpret_cast<const LV2_Atom_Sequence*>(notifyBuffer_.data());
  if (sequence->atom.type != map(LV2_ATOM__Sequence)) return;
  LV2_ATOM_SEQUENCE_FOREACH(sequence, event) {
    if (event->body.type != map(LV2_ATOM__Object)) continue;
    const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
    if (object->body.otype != map(LV2_PATCH__Set)) continue;
    const LV2_Atom* value = nullptr;
    // Gives null when the message has no patch:value; such a message is not counted.
    lv2_atom_object_get(object, map(LV2_PATCH__value), &value, 0);
    if (value != nullptr && value->type == map(LV2_ATOM__Path)) {
      // An atom:Path body ends in a nul, so it can be read as a C string. With several in one run,
      // each is counted and the last one is kept.
      notifiedPath_.assign(static_cast<const char*>(LV2_ATOM_BODY_CONST(value)));
      ++notifications_;
    }
  }
}

namespace {

// What the state callbacks receive as their handle. save() fills only `saved` and restore() only
// `restored`; the other pointer is null.
struct StateCall {
  PluginHost* host;
  PluginHost::State* saved;
  const PluginHost::State* restored;
};

// Turns key and type into URI text, so a saved state can be restored in another host whose URIDs
// are numbered differently. The value is copied by size, so embedded nuls survive, and a repeated
// key replaces the earlier value.
LV2_State_Status storeProperty(LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t type,
                               uint32_t) {
  auto& call = *static_cast<StateCall*>(handle);
  (*call.saved)[call.host->unmap(key)] =
      PluginHost::Property{call.host->unmap(type), std::string(static_cast<const char*>(value), size)};
  return LV2_STATE_SUCCESS;
}

// Null tells the plugin that the property is absent. Otherwise the pointer leads into the caller's
// State, which outlives the restore call. The flags are always POD, because Property does not keep
// those given at saving.
const void* retrieveProperty(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) {
  auto& call = *static_cast<StateCall*>(handle);
  const auto found = call.restored->find(call.host->unmap(key));
  if (found == call.restored->end()) return nullptr;
  *size = found->second.value.size();
  *type = call.host->map(found->second.type.c_str());
  *flags = LV2_STATE_IS_POD;
  return found->second.value.data();
}

}  // namespace

// Adds to `state` without clearing it, so entries already there remain unless the plugin stores
// the same key.
bool PluginHost::save(State& state) {
  const auto* iface = static_cast<const LV2_State_Interface*>(descriptor_->extension_data(LV2_STATE__interface));
  if (iface == nullptr) return false;
  StateCall call{this, &state, nullptr};
  return iface->save(instance_, storeProperty, &call, LV2_STATE_IS_POD, features_.data()) == LV2_STATE_SUCCESS;
}

// False means either that the plugin has no state interface or that it reported a status other
// than success.
bool PluginHost::restore(const State& state) {
  const auto* iface = static_cast<const LV2_State_Interface*>(descriptor_->extension_data(LV2_STATE__interface));
  if (iface == nullptr) return false;
  StateCall call{this, nullptr, &state};
  return iface->restore(instance_, retrieveProperty, &call, 0, features_.data()) == LV2_STATE_SUCCESS;
}

}  // namespace velcvx::lv2::testing
