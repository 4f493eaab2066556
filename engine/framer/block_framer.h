// Re-blocking FIFO with a fixed latency of one block.
//
// Turns a stream of interleaved 16-bit buffers of one fixed size
// (framesPerCall) into blocks of blockFrames frames, hands each completed
// block to the caller together with an output slot of the same size, and
// returns exactly framesPerCall frames of processed output per call. The
// concatenated output equals the concatenated input delayed by blockFrames
// frames, with every block passed through the caller's processing.
//
// All sizes below are in samples (a frame is `channels` samples). Everything
// is fixed-size storage inside the object; no operation allocates.
//
// Thread: only the thread that runs its owner's processing. No locking.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "engine/core/block_copy.h"

namespace velcvx {

// One completed input block and the output slot the caller fills for it.
struct BlockPair {
  const int16_t* input;  // B samples, owned by the framer, read-only
  int16_t* output;       // B samples, must be fully written before finish()
};

template <int BlockFrames>
class BlockFramer {
 public:
  static constexpr int32_t kBlockFrames = BlockFrames;
  static constexpr int32_t kRingSamples = 4 * BlockFrames;  // two stereo blocks

  // Validates and stores the settings, empties both rings and queues one
  // block of silence (the latency). Returns 0, or -1 with nothing changed when
  // channels is not 1 or 2 or framesPerCall is outside 1..BlockFrames.
  int32_t init(int32_t channels, int32_t framesPerCall) {
    if (channels < 1 || channels > 2 || framesPerCall < 1 || framesPerCall > BlockFrames) {
      return -1;
    }
    channels_ = channels;
    framesPerCall_ = framesPerCall;
    inputRing_.clear();
    outputRing_.clear();
    const int32_t b = blockSamples();
    outputRing_.readIndex = 0;
    outputRing_.writeIndex = b;
    outputRing_.count = b;
    readyCount_ = 0;
    outputOffset_ = 0;
    hostOutput_ = nullptr;
    return 0;
  }

  // Replaces the block of silence init queued with `samples` (one block),
  // so that the output begins with them. Only between init and the first
  // call; returns -1 with nothing changed at any other time.
  int32_t fillQueuedBlock(const int16_t* samples) {
    const int32_t b = blockSamples();
    if (outputRing_.count != b || outputRing_.readIndex != 0 || inputRing_.count != 0) return -1;
    copySamples(outputRing_.storage.data(), samples, static_cast<size_t>(b));
    return 0;
  }

  // Changes the frames of the following calls without touching the rings, so
  // a caller whose buffers vary in size keeps one stream (and one block of
  // latency). Valid between calls at any fill level: after every finish()
  // the input and output rings together hold exactly one block, so a call of
  // up to BlockFrames frames completes at most one block and the output ring
  // always holds the frames it returns. Returns 0, or -1 with nothing changed
  // for a count outside 1..BlockFrames.
  int32_t setFramesPerCall(int32_t framesPerCall) {
    if (framesPerCall < 1 || framesPerCall > BlockFrames) return -1;
    framesPerCall_ = framesPerCall;
    return 0;
  }

  // Takes channels x N input samples and remembers the caller's output buffer
  // for finish(). Returns the number of ready blocks (0 or 1).
  int32_t collect(const int16_t* input, int16_t* output) {
    hostOutput_ = output;
    readyCount_ = 0;
    const int32_t b = blockSamples();
    const int32_t n = channels_ * framesPerCall_;
    const int32_t leftover = inputRing_.count;
    if (leftover + n < b) {
      inputRing_.append(input, n);
      return 0;
    }
    // The leftover is stored from index 0 without wrapping (the ring is
    // emptied every time a block is assembled).
    copySamples(inputStaging_.data(), inputRing_.storage.data() + inputRing_.readIndex,
                static_cast<size_t>(leftover));
    inputRing_.readIndex = inputRing_.writeIndex = inputRing_.count = 0;
    const int32_t fromInput = b - leftover;
    copySamples(inputStaging_.data() + leftover, input, static_cast<size_t>(fromInput));
    inputRing_.append(input + fromInput, n - fromInput);

    // writeIndex moves in steps of B from B, and the ring holds 4 blocks'
    // worth of mono samples, so a slot never crosses the end of the ring.
    int16_t* slot = outputRing_.storage.data() + outputRing_.writeIndex;
    outputRing_.writeIndex += b;
    if (outputRing_.writeIndex >= kRingSamples) outputRing_.writeIndex -= kRingSamples;
    outputRing_.count += b;

    readyPairs_[0] = BlockPair{inputStaging_.data(), slot};
    readyCount_ = 1;
    return 1;
  }

  // Returns the number of ready pairs; when there are any, points *list at
  // the first one. Otherwise *list is left untouched.
  int32_t readyBlocks(BlockPair** list) {
    if (readyCount_ > 0) {
      *list = readyPairs_.data();
      return readyCount_;
    }
    return 0;
  }

  int32_t beginBlocks() {
    outputOffset_ = 0;
    return 0;
  }

  // Copies channels x N samples from the output FIFO into the buffer given to
  // the last collect().
  int32_t finish() {
    SampleOutput sink{hostOutput_ + outputOffset_};
    takeOutput(sink, 0, channels_ * framesPerCall_);
    return 0;
  }

  // A whole call in one: takes channels x frames input samples (any number
  // of frames, not only framesPerCall), writes as many output samples, and
  // passes each block completed on the way to process(block, slot), in
  // order, where the slot (the block's size) must be fully written before
  // process returns. The output and the state afterwards are those of
  // collect / process / finish rounds over the same frames; fewer samples
  // are copied: a block that lies whole in `input` is read there, and a slot
  // that lies whole in `output` is written there (only the last block of a
  // call goes through the output ring, and only a block with a leftover
  // through the staging buffer). input and output must not overlap.
  template <class Process>
  void run(const int16_t* input, int16_t* output, int32_t frames, Process&& process) {
    SampleOutput sink{output};
    runInto(input, frames, process, sink);
  }

  // The same, with the output handed to emit(at, samples, count) piece by
  // piece in order (`at` counting samples from the start of the call's
  // output) instead of copied into a buffer; every block then goes through
  // the output ring. For a caller that converts the output as it takes it.
  template <class Process, class Emit>
  void runEmitting(const int16_t* input, int32_t frames, Process&& process, Emit&& emit) {
    EmittedOutput<Emit> sink{emit};
    runInto(input, frames, process, sink);
  }

  // Introspection for tests and diagnostics.
  int32_t channels() const { return channels_; }
  int32_t framesPerCall() const { return framesPerCall_; }
  int32_t inputCount() const { return inputRing_.count; }
  int32_t outputCount() const { return outputRing_.count; }

 private:
  struct Ring {
    std::array<int16_t, kRingSamples> storage{};
    int32_t writeIndex = 0;
    int32_t readIndex = 0;
    int32_t count = 0;

    void clear() {
      storage.fill(0);
      writeIndex = readIndex = count = 0;
    }
    // Appends n samples at writeIndex, wrapping at the end of the ring.
    void append(const int16_t* samples, int32_t n) {
      const int32_t firstPart = std::min(n, kRingSamples - writeIndex);
      copySamples(storage.data() + writeIndex, samples, static_cast<size_t>(firstPart));
      if (firstPart < n) {
        copySamples(storage.data(), samples + firstPart, static_cast<size_t>(n - firstPart));
      }
      writeIndex += n;
      if (writeIndex >= kRingSamples) writeIndex -= kRingSamples;
      count += n;
      if (count == 0) writeIndex = readIndex = 0;
    }
  };

  int32_t blockSamples() const { return channels_ * BlockFrames; }

  // Where run() puts its output: slot(at) is where a block's output that
  // starts at sample `at` may be written in place (nullptr: nowhere), and
  // put(at, samples, count) takes output from elsewhere.
  struct SampleOutput {
    int16_t* samples;
    int16_t* slot(int32_t at) const { return samples + at; }
    void put(int32_t at, const int16_t* from, int32_t count) const {
      copySamples(samples + at, from, static_cast<size_t>(count));
    }
  };
  template <class Emit>
  struct EmittedOutput {
    Emit& emit;
    static int16_t* slot(int32_t) { return nullptr; }
    void put(int32_t at, const int16_t* from, int32_t count) const { emit(at, from, count); }
  };

  template <class Process, class Output>
  void runInto(const int16_t* input, int32_t frames, Process& process, Output& output) {
    const int32_t b = blockSamples();
    const int32_t n = channels_ * frames;
    const int32_t leftover = inputRing_.count;
    if (leftover + n < b) {
      inputRing_.append(input, n);
      takeOutput(output, 0, n);
      return;
    }
    // The rings hold one block between them, so the output ring holds the
    // b - leftover samples that start the output. They go out first: the
    // blocks' slot below reuses their storage.
    const int32_t pending = outputRing_.count;
    takeOutput(output, 0, pending);
    const int16_t* block = input;
    if (leftover > 0) {
      copySamples(inputStaging_.data(), inputRing_.storage.data() + inputRing_.readIndex,
                  static_cast<size_t>(leftover));
      copySamples(inputStaging_.data() + leftover, input, static_cast<size_t>(b - leftover));
      block = inputStaging_.data();
    }
    inputRing_.readIndex = inputRing_.writeIndex = inputRing_.count = 0;
    // `next` is where the block after `block` starts in the input, and
    // `next` is also where `block`'s output starts in the output (the two
    // are one block apart in the stream and the output began with the
    // b - leftover pending samples). While another block completes, this
    // one's output ends within the call.
    int16_t* ringSlot = outputRing_.storage.data();
    int32_t next = b - leftover;
    while (next + b <= n) {
      if (int16_t* inPlace = output.slot(next)) {
        process(block, inPlace);
      } else {
        process(block, ringSlot);
        output.put(next, ringSlot, b);
      }
      block = input + next;
      next += b;
    }
    // The last block: its first n - next samples end the output, the rest
    // stays in the output ring, as the slot at index 0 a collect would use
    // (so that collect and finish may follow).
    process(block, ringSlot);
    const int32_t shown = n - next;  // 0 .. b - 1
    if (shown > 0) output.put(next, ringSlot, shown);
    outputRing_.readIndex = shown;
    outputRing_.writeIndex = b;
    outputRing_.count = b - shown;
    inputRing_.append(input + next, shown);
  }

  // Hands the next n samples of the output FIFO to `output` from sample `at`
  // on (n at most its count).
  template <class Output>
  void takeOutput(Output& output, int32_t at, int32_t n) {
    const int32_t firstPart = std::min(n, kRingSamples - outputRing_.readIndex);
    if (firstPart > 0) output.put(at, outputRing_.storage.data() + outputRing_.readIndex, firstPart);
    if (firstPart < n) output.put(at + firstPart, outputRing_.storage.data(), n - firstPart);
    outputRing_.readIndex += n;
    if (outputRing_.readIndex >= kRingSamples) outputRing_.readIndex -= kRingSamples;
    outputRing_.count -= n;
    if (outputRing_.count == 0) outputRing_.readIndex = outputRing_.writeIndex = 0;
  }

  int32_t channels_ = 2;
  int32_t framesPerCall_ = BlockFrames;
  Ring inputRing_;
  Ring outputRing_;
  std::array<int16_t, 2 * BlockFrames> inputStaging_{};
  std::array<BlockPair, 2> readyPairs_{};
  int32_t readyCount_ = 0;
  int16_t* hostOutput_ = nullptr;
  int32_t outputOffset_ = 0;
};

}  // namespace velcvx
