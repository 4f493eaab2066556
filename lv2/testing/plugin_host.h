// Test-only: a small LV2 host for the plugin module. It loads the module
// with dlopen, offers the features a full host offers (urid:map, the worker,
// log, state's mapPath is left out), and lets a test decide when the worker
// runs, so "off the audio thread, swapped in at a run() boundary" can be
// seen step by step.
//
// Nothing in process() allocates: the worker queue, the atom buffers and
// the log are fixed-size, so a real-time check may arm around it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

namespace velcvx::lv2::testing {

// Port indices of the plugin (as clarivox.ttl lists them).
enum PluginPort : uint32_t {
  kPortInLeft = 0,
  kPortInRight,
  kPortOutLeft,
  kPortOutRight,
  kPortControl,
  kPortNotify,
  kPortLatency,
  kPortEnabled,
  kPortAutoVolume,
  kPortLowFreq,
  kPortLowBoost,
  kPortLowQ,
  kPortHighFreq,
  kPortHighBoost,
  kPortHighQ,
  kPortInputGain,
  kPortOutputGain,
  kPortBoostCeiling,
  kPortSlopeSelect,
  kPluginPortCount
};

// The default of every control port, as the .ttl gives them.
std::array<float, kPluginPortCount> defaultControlValues();

struct HostFeatures {
  bool map = true;
  bool worker = true;
  bool log = true;
};

class PluginHost {
 public:
  // Loads the module at `modulePath` and instantiates its plugin at `rate`.
  // Null, with `error`, on failure.
  static std::unique_ptr<PluginHost> create(const std::string& modulePath, double rate, HostFeatures features,
                                            std::string& error);
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  void setControl(uint32_t port, float value) { controls_[port] = value; }
  float control(uint32_t port) const { return controls_[port]; }
  float latency() const { return controls_[kPortLatency]; }

  void activate();
  void deactivate();

  // One run() of `frames` frames (the audio ports point at the caller's
  // buffers; in place when inputs and outputs are the same), then the
  // worker's responses are handed back (work_response), as a host does at
  // the end of a cycle. Messages queued with sendTuningPath/sendGet go in
  // this run's control sequence.
  void process(const float* inLeft, const float* inRight, float* outLeft, float* outRight, uint32_t frames);

  // Queues a patch:Set of the tuning file (empty: back to the controls), or
  // a patch:Get, for the next process().
  void sendTuningPath(const std::string& path);
  void sendGet();

  // Runs every queued work request now, on the calling thread (the test
  // plays the host's worker thread). Returns how many ran.
  int runWorker();
  int pendingWork() const;

  // The path of the last patch:Set the plugin sent on its notify port, and
  // how many it sent.
  const std::string& notifiedPath() const { return notifiedPath_; }
  int notifications() const { return notifications_; }

  std::vector<std::string> logMessages() const;

  // State: every property the plugin stores, by key URI, as (type URI,
  // bytes). restore() hands such a map back.
  struct Property {
    std::string type;
    std::string value;
  };
  using State = std::map<std::string, Property>;
  bool save(State& state);
  bool restore(const State& state);

  LV2_URID map(const char* uri);

  // Called right before and after each plugin call on the audio thread
  // (run and work_response): a real-time check arms and disarms there.
  static void setAudioThreadHooks(void (*enter)(), void (*leave)());
  const char* unmap(LV2_URID urid) const;

 private:
  PluginHost() = default;
  static LV2_URID mapUri(LV2_URID_Map_Handle handle, const char* uri);
  static LV2_Worker_Status scheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data);
  static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data);
  static int logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static int logVPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args)
      __attribute__((format(printf, 3, 0)));
  void readNotify();

  struct Message {
    uint32_t size = 0;
    std::array<uint8_t, 8192> data{};
  };
  static constexpr int kQueueLength = 16;
  struct Queue {
    std::array<Message, kQueueLength> items{};
    int count = 0;
  };

  static inline void (*enterAudio_)() = nullptr;
  static inline void (*leaveAudio_)() = nullptr;

  void* module_ = nullptr;
  const LV2_Descriptor* descriptor_ = nullptr;
  LV2_Handle instance_ = nullptr;
  const LV2_Worker_Interface* worker_ = nullptr;
  bool active_ = false;

  std::vector<std::string> uris_;  // URID n is uris_[n - 1]
  mutable std::mutex logLock_;
  std::vector<std::string> log_;

  LV2_URID_Map mapFeatureData_{};
  LV2_Worker_Schedule scheduleData_{};
  LV2_Log_Log logData_{};
  LV2_Feature mapFeature_{};
  LV2_Feature scheduleFeature_{};
  LV2_Feature logFeature_{};
  std::array<const LV2_Feature*, 4> features_{};

  std::array<float, kPluginPortCount> controls_{};
  alignas(8) std::array<uint8_t, 16384> controlBuffer_{};
  alignas(8) std::array<uint8_t, 16384> notifyBuffer_{};
  LV2_Atom_Forge forge_{};
  bool pendingGet_ = false;
  bool pendingPath_ = false;
  std::string path_;

  Queue work_;       // scheduled by the plugin, run by runWorker
  Queue responses_;  // answered by the worker, delivered after run()
  std::string notifiedPath_;
  int notifications_ = 0;
};

}  // namespace velcvx::lv2::testing
