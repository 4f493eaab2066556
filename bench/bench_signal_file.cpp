// bench_signal_file OUT SECONDS: writes the benchmarks' generated signal
// (bench_signal.h), cycled to SECONDS seconds, as a 32-bit float stereo WAV
// file at 48 kHz, for the peers that are timed as whole processes.
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_signal.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_signal_file OUT SECONDS\n");
    return 2;
  }
  const long seconds = std::strtol(argv[2], nullptr, 10);
  if (seconds <= 0) {
    std::fprintf(stderr, "bench_signal_file: SECONDS must be a positive whole number\n");
    return 2;
  }
  SF_INFO info{};
  info.samplerate = velcvx::bench::kBenchSampleRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(argv[1], SFM_WRITE, &info);
  if (file == nullptr) {
    std::fprintf(stderr, "bench_signal_file: %s: %s\n", argv[1], sf_strerror(nullptr));
    return 1;
  }
  const std::vector<float>& signal = velcvx::bench::benchSignal();
  const sf_count_t signalFrames = velcvx::bench::kBenchSignalFrames;
  sf_count_t left = seconds * sf_count_t{velcvx::bench::kBenchSampleRate};
  bool ok = true;
  while (left > 0 && ok) {
    const sf_count_t frames = left < signalFrames ? left : signalFrames;
    ok = sf_writef_float(file, signal.data(), frames) == frames;
    left -= frames;
  }
  if (sf_close(file) != 0 || !ok) {
    std::fprintf(stderr, "bench_signal_file: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
