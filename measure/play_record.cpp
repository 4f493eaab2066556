/*
 * Plays a timeline of samples and records the capture side at the same time, then hands back the
 * recording under the timeline's frame numbers. start() sizes the buffers and connects two
 * PipeWire streams; from then on onRecord appends input to `capture`, and onPlay holds the
 * timeline at silence until the first input has arrived. The two sides meet in `captureAtStart`,
 * the capture position at which timeline frame 0 was played: waitRecorded() and recorded() add it
 * to turn a timeline frame into a capture index. The callbacks publish progress through atomics,
 * which waitRecorded() polls. stop() takes everything down in reverse order.
 */
#include "measure/play_record.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace velcvx::measure {

// What the streams' callbacks share with the command's thread. The process
// callbacks run on PipeWire's data thread: they only copy samples and move
// counters (no allocation, no lock); the state callbacks run on the loop's
// thread and keep their message under the loop's lock.
struct PlayRecord::Shared {
  PlayRecord* owner = nullptr;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* play = nullptr;
  pw_stream* record = nullptr;
  // The listener hooks are linked into the streams' own lists, so they live here, at a fixed
  // address, for as long as the streams do.
  spa_hook playHook{};
  spa_hook recordHook{};
  std::size_t timelineFrames = 0;
  std::vector<float> capture;              // the capture's first channel, from its first cycle
  // Stored with release after the samples are copied, so a reader that loads it with acquire may
  // read every sample below it. It never passes capture.size().
  std::atomic<std::size_t> captured{0};    // frames in `capture`
  std::atomic<std::size_t> played{0};      // timeline frames played
  std::atomic<std::size_t> captureAtStart{0};  // `captured` when the timeline's frame 0 was played
  std::atomic<bool> playerStarted{false};
  // Set once and not cleared by the callbacks; waitRecorded() turns it into a failure, since a gap
  // was played as silence.
  std::atomic<bool> lateSignal{false};     // the player reached frames not ready
  uint32_t recordChannels = 1;
  std::chrono::steady_clock::time_point startedAt;
  double startSeconds = 5.0;
  std::string error;  // a stream's error, under the loop's lock
};

namespace {

using Shared = PlayRecord::Shared;

// Fills one playback buffer. Each frame is silence until the timeline starts, then the timeline's
// sample on both channels, then silence again past its end.
void onPlay(void* data) {
  auto* s = static_cast<Shared*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(s->play);
  if (b == nullptr) return;
  spa_data& d = b->buffer->datas[0];
  auto* out = static_cast<float*>(d.data);
  if (out != nullptr) {
    constexpr uint32_t kStride = 2 * sizeof(float);
    uint32_t frames = d.maxsize / kStride;
    // `requested` is what the graph wants in this cycle, with 0 meaning no suggestion. A buffer of
    // 8192 bytes holds 1024 stereo frames at 8 bytes each; if 256 are requested, 256 are written,
    // so the timeline does not run ahead of the graph.
    if (b->requested > 0) frames = std::min(frames, static_cast<uint32_t>(b->requested));
    // The timeline starts once the capture runs, so that it is recorded
    // from its first frame.
    const std::size_t captured = s->captured.load(std::memory_order_acquire);
    if (!s->playerStarted.load(std::memory_order_relaxed) && captured > 0) {
      // The position is stored before the flag, and the flag with release: whoever sees
      // playerStarted through an acquire load also sees the matching captureAtStart.
      s->captureAtStart.store(captured, std::memory_order_relaxed);
      s->playerStarted.store(true, std::memory_order_release);
    }
    std::size_t at = s->played.load(std::memory_order_relaxed);
    // The acquire load in readyFrames() pairs with the release in setReady(), which makes samples
    // written before that call visible here. The vector must not be resized while the streams run,
    // as its data pointer is read in this thread without a lock.
    const std::size_t ready = s->owner->readyFrames();
    const float* signal = s->owner->signal().data();
    for (uint32_t i = 0; i < frames; ++i) {
      float v = 0.0f;
      if (s->playerStarted.load(std::memory_order_relaxed) && at < s->timelineFrames) {
        if (at < ready) {
          v = signal[at];
        } else {
          // The position still advances over a frame that is not ready, so that timeline and
          // capture stay aligned; silence goes out in its place.
          s->lateSignal.store(true, std::memory_order_relaxed);
        }
        ++at;
      }
      out[2 * i] = v;
      out[2 * i + 1] = v;
    }
    s->played.store(at, std::memory_order_release);
    d.chunk->offset = 0;
    d.chunk->stride = kStride;
    d.chunk->size = frames * kStride;
  }
  // The buffer goes back even when it had no data pointer, because a dequeued buffer that is not
  // queued again is lost to the stream's pool.
  pw_stream_queue_buffer(s->play, b);
}

void onRecord(void* data) {
  auto* s = static_cast<Shared*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(s->record);
  if (b == nullptr) return;
  const spa_data& d = b->buffer->datas[0];
  if (d.data != nullptr && d.chunk != nullptr) {
    // Offset and size come from the other side of the stream and are cut to the mapped area. With
    // maxsize 4096, offset 1024 and size 4096, 3072 bytes are read.
    const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    const uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    const auto* in = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset);
    const std::size_t frames = size / (sizeof(float) * s->recordChannels);
    std::size_t at = s->captured.load(std::memory_order_relaxed);
    // Once `capture` is full, `room` is 0 and further input is dropped while the stream keeps
    // running; the vector is never grown here.
    const std::size_t room = s->capture.size() - at;
    const std::size_t take = std::min(frames, room);
    for (std::size_t i = 0; i < take; ++i) s->capture[at + i] = in[i * s->recordChannels];
    s->captured.store(at + take, std::memory_order_release);
  }
  pw_stream_queue_buffer(s->record, b);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* message) {
  auto* s = static_cast<Shared*>(data);
  // The first error is kept, since later ones are often consequences of it. A null message still
  // gives a non-empty text, because waitRecorded() takes an empty string to mean no error.
  if (state == PW_STREAM_STATE_ERROR && s->error.empty()) s->error = message != nullptr ? message : "stream error";
}

pw_stream_events playEvents() {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = onStateChanged;
  e.process = onPlay;
  return e;
}

pw_stream_events recordEvents() {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = onStateChanged;
  e.process = onRecord;
  return e;
}

// PipeWire keeps a pointer to the event table, not a copy, so the tables have static lifetime.
const pw_stream_events kPlayEvents = playEvents();
const pw_stream_events kRecordEvents = recordEvents();

// The streams' properties: an audio stream, to `target` when given, with
// its ports in the DSP layout also where no session manager configures it.
pw_properties* streamProperties(const std::string& name, const char* category, const std::string& target,
                                double rate) {
  pw_properties* p = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, category,
                                       PW_KEY_MEDIA_ROLE, "Production", PW_KEY_NODE_NAME, name.c_str(),
                                       PW_KEY_APP_NAME, "cvx measure", nullptr);
  pw_properties_set(p, "adapter.auto-port-config", "{ mode = dsp monitor = false position = preserve }");
  // The node's rate is a fraction of a second per frame: 48000.0 becomes "1/48000".
  pw_properties_setf(p, PW_KEY_NODE_RATE, "1/%u", static_cast<unsigned>(rate));
  if (!target.empty()) pw_properties_set(p, "target.object", target.c_str());
  return p;
}

// Offers a single format, interleaved 32-bit float, and starts connecting. True means that the
// request was accepted; a failure after that arrives through onStateChanged. The format is built
// inside `buffer`, so `params` is valid only within this function.
bool connect(pw_stream* stream, pw_direction direction, uint32_t channels, double rate) {
  uint8_t buffer[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = static_cast<uint32_t>(rate);
  info.channels = channels;
  if (channels == 2) {
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
  } else {
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  }
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  // MAP_BUFFERS gives the callbacks the data pointers they use. RT_PROCESS calls them on the data
  // thread, outside the loop's lock, which is why they share state through atomics.
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                  PW_STREAM_FLAG_RT_PROCESS);
  return pw_stream_connect(stream, direction, PW_ID_ANY, flags, params, 1) == 0;
}

}  // namespace

PlayRecord::PlayRecord() : shared_(std::make_unique<Shared>()) { shared_->owner = this; }

PlayRecord::~PlayRecord() { stop(); }

bool PlayRecord::start(const PlayRecordOptions& options, std::size_t frames, std::size_t ready, std::string& why) {
  Shared& s = *shared_;
  // Samples already set through signal() are kept and new frames are zeros. Both vectors get their
  // final size before a stream exists, since the callbacks hold pointers into them.
  signal_.resize(frames, 0.0f);
  s.timelineFrames = frames;
  s.startedAt = std::chrono::steady_clock::now();
  s.startSeconds = options.startSeconds;
  // Room for the timeline and the latency of any device, and what the
  // capture holds before the player starts.
  s.capture.assign(frames + static_cast<std::size_t>(4.0 * options.rate), 0.0f);
  // Published before connecting, because the player may reach frame 0 before start() returns.
  setReady(ready);
  pw_init(nullptr, nullptr);
  s.loop = pw_thread_loop_new("cvx-measure", nullptr);
  if (s.loop == nullptr) {
    why = "cannot start PipeWire's loop";
    return false;
  }
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (s.context == nullptr || pw_thread_loop_start(s.loop) != 0) {
    why = "cannot start PipeWire's loop";
    return false;
  }
  // The loop's thread is running from here on, so calls on the core and the streams need its lock.
  pw_thread_loop_lock(s.loop);
  s.core = pw_context_connect(s.context, nullptr, 0);
  if (s.core == nullptr) {
    pw_thread_loop_unlock(s.loop);
    why = std::string("cannot reach PipeWire: ") + std::strerror(errno) + " (is it running for this user?)";
    return false;
  }
  // pw_stream_new takes over the properties, so they are not freed here.
  s.play = pw_stream_new(s.core, (options.name + "-play").c_str(),
                         streamProperties(options.name + "-play", "Playback", options.output, options.rate));
  s.record = pw_stream_new(s.core, (options.name + "-record").c_str(),
                           streamProperties(options.name + "-record", "Capture", options.input, options.rate));
  bool ok = s.play != nullptr && s.record != nullptr;
  if (ok) {
    pw_stream_add_listener(s.play, &s.playHook, &kPlayEvents, &s);
    pw_stream_add_listener(s.record, &s.recordHook, &kRecordEvents, &s);
    ok = connect(s.record, PW_DIRECTION_INPUT, s.recordChannels, options.rate) &&
         connect(s.play, PW_DIRECTION_OUTPUT, 2, options.rate);
  }
  pw_thread_loop_unlock(s.loop);
  if (!ok) why = "cannot make PipeWire streams";
  return ok;
}

// Polls every 5 ms. Cancellation, a stream's error and a late signal are looked at before success,
// so a spoiled run fails even if enough frames are there.
bool PlayRecord::waitRecorded(std::size_t frame, double timeoutSeconds, std::string& why,
                              const std::atomic<bool>* cancel) {
  Shared& s = *shared_;
  const auto begin = std::chrono::steady_clock::now();
  const auto elapsed = [&begin] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  };
  for (;;) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
      why = "cancelled";
      return false;
    }
    if (s.loop != nullptr) {
      pw_thread_loop_lock(s.loop);
      const std::string error = s.error;
      pw_thread_loop_unlock(s.loop);
      if (!error.empty()) {
        why = "PipeWire: " + error;
        return false;
      }
    }
    if (s.lateSignal.load(std::memory_order_relaxed)) {
      why = "the sweep was not ready when it was to be played (the machine is too busy)";
      return false;
    }
    const std::size_t captured = s.captured.load(std::memory_order_acquire);
    const bool started = s.playerStarted.load(std::memory_order_acquire);
    // With captureAtStart 1024 and `frame` 48000, the wait ends at 49024 captured frames.
    if (started && captured >= s.captureAtStart.load(std::memory_order_relaxed) + frame) return true;
    // The start deadline counts from start(), not from this call, so time the caller spent in
    // between is used up already.
    const double sinceStart = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.startedAt).count();
    if (elapsed() > timeoutSeconds || (!started && sinceStart > s.startSeconds)) {
      // The message follows how far the chain got: no input at all, input but no playback, or both
      // running and then too few frames.
      if (captured == 0) {
        why = "nothing came from the capture side: no microphone? (connect one, or choose it with --input)";
      } else if (!started) {
        why = "the playback stream did not start: is the playback device (--output) there?";
      } else {
        why = "the recording stopped before the measurement's end";
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Captured samples are not written again, so this may run while recording goes on. With
// captureAtStart 1024 and 1026 frames captured, recorded(0, 4) gives two samples and two zeros.
std::vector<float> PlayRecord::recorded(std::size_t from, std::size_t count) const {
  const Shared& s = *shared_;
  std::vector<float> out(count, 0.0f);
  const std::size_t captured = std::min(s.captured.load(std::memory_order_acquire), s.capture.size());
  const std::size_t first = s.captureAtStart.load(std::memory_order_relaxed) + from;
  for (std::size_t i = 0; i < count && first + i < captured; ++i) out[i] = s.capture[first + i];
  return out;
}

// Later calls return at once because `loop` is null by then. The captured samples stay, so
// recorded() still works afterwards.
void PlayRecord::stop() {
  Shared& s = *shared_;
  if (s.loop == nullptr) return;
  pw_thread_loop_lock(s.loop);
  if (s.play != nullptr) pw_stream_destroy(s.play);
  if (s.record != nullptr) pw_stream_destroy(s.record);
  s.play = s.record = nullptr;
  if (s.core != nullptr) pw_core_disconnect(s.core);
  s.core = nullptr;
  pw_thread_loop_unlock(s.loop);
  // The lock must be released first: stopping joins the loop's thread, which may need the lock to
  // finish. The context goes after that, and the loop it was made on last.
  pw_thread_loop_stop(s.loop);
  if (s.context != nullptr) pw_context_destroy(s.context);
  s.context = nullptr;
  pw_thread_loop_destroy(s.loop);
  s.loop = nullptr;
  pw_deinit();
}

}  // namespace velcvx::measure
