// Fuzz target: the tuning page's reader of a clip to listen to (a WAV file
// the browser sends, or anything else a local client sends instead).
//
// Invariants: no crash, no undefined behaviour; a refusal says why; an
// accepted clip is stereo at 44100 or 48000 Hz, no longer than the page
// plays, and comes back unchanged through the page's own WAV writer.
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_input.h"
#include "ui/listen.h"

namespace listening = velcvx::tools::ui::listening;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  listening::Clip clip;
  std::string why;
  if (!listening::readWav(std::span(data, size), clip, why)) {
    FUZZ_CHECK(!why.empty(), "a refused clip says nothing");
    return 0;
  }
  FUZZ_CHECK(clip.rate == 44100 || clip.rate == 48000, "a clip at %d Hz", clip.rate);
  FUZZ_CHECK(clip.samples.size() % 2 == 0 && clip.frames() > 0, "a clip of %zu samples", clip.samples.size());
  FUZZ_CHECK(clip.frames() <= static_cast<std::size_t>(listening::kMaxUserSeconds) * static_cast<std::size_t>(clip.rate),
             "a clip of %zu frames", clip.frames());
  const std::vector<uint8_t> again = listening::wavOf(clip);
  listening::Clip back;
  FUZZ_CHECK(listening::readWav(again, back, why), "the page's own WAV is refused: %s", why.c_str());
  FUZZ_CHECK(back.rate == clip.rate && back.samples == clip.samples, "the clip changed through the WAV writer");
  return 0;
}
