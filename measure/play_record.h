// Playing a signal and recording at the same time through PipeWire: one
// playback and one capture stream on one connection, so that one graph
// clocks both. Small enough for another tool to share. The caller's plan
// is a timeline of frames played; what is played in a region of it may be
// filled while the streams run (after what was recorded before it is
// known), and what was recorded is read back by the same frame numbers.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velcvx::measure {

struct PlayRecordOptions {
  std::string output;  // the sink's node name or serial (target.object); empty: the default
  std::string input;   // the source's; empty: the default
  double rate = 48000.0;
  double startSeconds = 5.0;  // how long both streams may take to start
  std::string name = "cvx-measure";  // node names: NAME-play, NAME-record
};

// The timeline: `frames` frames played (on every channel of a stereo
// stream), zeros until set. Regions before `ready` (frames) are played as
// set; the rest must be made ready before the player reaches it.
class PlayRecord {
 public:
  PlayRecord();
  ~PlayRecord();
  PlayRecord(const PlayRecord&) = delete;
  PlayRecord& operator=(const PlayRecord&) = delete;

  // Connects both streams, with `frames` frames of timeline (of which the
  // first `ready` may already be set through signal()) and room for them
  // to be recorded. False with `why` when PipeWire cannot be reached.
  bool start(const PlayRecordOptions& options, std::size_t frames, std::size_t ready, std::string& why);

  // The played timeline; write only beyond readyFrames().
  std::vector<float>& signal() { return signal_; }
  std::size_t readyFrames() const { return ready_.load(std::memory_order_acquire); }
  // Publishes signal()[0, frames) as ready to play.
  void setReady(std::size_t frames) { ready_.store(frames, std::memory_order_release); }

  // Waits until the capture holds timeline frames up to `frame`, or until
  // `timeoutSeconds` pass, or the streams have not started within the
  // options' startSeconds, or a stream fails. False with `why` saying what
  // did not happen. A `cancel` (may be null) set true ends the wait within
  // milliseconds, false with `why` "cancelled".
  bool waitRecorded(std::size_t frame, double timeoutSeconds, std::string& why,
                    const std::atomic<bool>* cancel = nullptr);

  // The recording of timeline frames [from, from + count) (zeros for what
  // was not recorded), from the capture's first channel.
  std::vector<float> recorded(std::size_t from, std::size_t count) const;

  // Disconnects both streams (also done by the destructor).
  void stop();

  struct Shared;

 private:
  std::unique_ptr<Shared> shared_;
  std::vector<float> signal_;
  std::atomic<std::size_t> ready_{0};
};

}  // namespace velcvx::measure
