// Test-only: the WAV chores of the PipeWire test (testing/pipewire_test.sh).
//   wav_tool make RATE FRAMES OUT
//       the test signal (test_signal.h) as a 32-bit float stereo WAV file
//   wav_tool pad IN OUT LEAD QUANTUM TAIL
//       LEAD frames of zeros, IN, then zeros up to a multiple of QUANTUM
//       frames and TAIL quanta more
//   wav_tool match REFERENCE RECORDING
//       finds the offset of RECORDING against REFERENCE from their first
//       non-zero samples and checks that every REFERENCE frame from there on
//       is in RECORDING bit for bit; prints the offset; exit 0 when equal
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lv2/testing/test_signal.h"
#include "lv2/testing/wav_io.h"

namespace {

using velcvx::lv2::testing::StereoWav;

int64_t firstSound(const StereoWav& wav) {
  for (size_t i = 0; i < wav.samples.size(); ++i) {
    if (wav.samples[i] != 0.0f) return static_cast<int64_t>(i / 2);
  }
  return -1;
}

int usage() {
  std::fprintf(stderr, "usage: wav_tool make RATE FRAMES OUT | pad IN OUT LEAD QUANTUM TAIL | match REF REC\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  std::string problem;
  if (command == "make" && argc == 5) {
    const auto rate = static_cast<int32_t>(std::atoi(argv[2]));
    const int64_t frames = std::atoll(argv[3]);
    const StereoWav wav{rate, velcvx::lv2::testing::makeTestSignal(rate, frames)};
    return velcvx::lv2::testing::writeStereoWav(argv[4], wav) ? 0 : 1;
  }
  if (command == "pad" && argc == 7) {
    StereoWav in;
    if (!velcvx::lv2::testing::readStereoWav(argv[2], in, problem)) {
      std::fprintf(stderr, "wav_tool: %s\n", problem.c_str());
      return 1;
    }
    const int64_t lead = std::atoll(argv[4]);
    const int64_t quantum = std::atoll(argv[5]);
    const int64_t tail = std::atoll(argv[6]);
    int64_t frames = lead + in.frames();
    frames = (frames + quantum - 1) / quantum * quantum + tail * quantum;
    StereoWav out{in.sampleRate, std::vector<float>(static_cast<size_t>(2 * frames), 0.0f)};
    std::memcpy(out.samples.data() + 2 * lead, in.samples.data(), in.samples.size() * sizeof(float));
    return velcvx::lv2::testing::writeStereoWav(argv[3], out) ? 0 : 1;
  }
  if (command == "match" && argc == 4) {
    StereoWav reference, recording;
    if (!velcvx::lv2::testing::readStereoWav(argv[2], reference, problem) ||
        !velcvx::lv2::testing::readStereoWav(argv[3], recording, problem)) {
      std::fprintf(stderr, "wav_tool: %s\n", problem.c_str());
      return 1;
    }
    const int64_t r0 = firstSound(reference);
    const int64_t c0 = firstSound(recording);
    if (r0 < 0 || c0 < 0) {
      std::fprintf(stderr, "wav_tool: no sound in %s\n", r0 < 0 ? argv[2] : argv[3]);
      return 1;
    }
    const int64_t offset = c0 - r0;
    std::printf("offset %" PRId64 " frames (reference sound from frame %" PRId64 ", recording from %" PRId64 ")\n",
                offset, r0, c0);
    if (recording.frames() < reference.frames() + offset) {
      std::printf("the recording ends %" PRId64 " frames early\n", reference.frames() + offset - recording.frames());
      return 1;
    }
    int64_t differing = 0, first = -1;
    double largest = 0.0;
    for (int64_t i = 2 * r0; i < 2 * reference.frames(); ++i) {
      const float a = reference.samples[static_cast<size_t>(i)];
      const float b = recording.samples[static_cast<size_t>(i + 2 * offset)];
      if (std::memcmp(&a, &b, sizeof a) != 0) {
        if (first < 0) first = i / 2;
        ++differing;
        const double d = static_cast<double>(a) - static_cast<double>(b);
        largest = d < 0 ? (-d > largest ? -d : largest) : (d > largest ? d : largest);
      }
    }
    std::printf("%" PRId64 " frames compared, %" PRId64 " samples differ", reference.frames() - r0, differing);
    if (differing > 0) std::printf(" (first at reference frame %" PRId64 ", largest %.3g)", first, largest);
    std::printf("\n");
    return differing == 0 ? 0 : 1;
  }
  return usage();
}
