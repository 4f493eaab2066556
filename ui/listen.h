// Listening to a tuning before it is applied: short programme clips made
// here (no recorded audio ships), the user's own clip, and the clip rendered
// through the effect's engine with a tuning's blob, bit for bit what
// `cvx process` gives the same clip with that blob in the store.
//
// Everything here is deterministic (the clips come from fixed seeds and
// integer noise), touches no store and runs on the server's worker threads;
// a render allocates its engine (large) on the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velcvx::tools::ui::listening {

inline constexpr int kClipRate = 44100;
inline constexpr int kClipChannels = 2;
inline constexpr int kClipSeconds = 8;    // each built-in clip
inline constexpr int kMaxUserSeconds = 20; // the user's own clip, at most
// The largest WAV file of the user's clip: 20 s of 16-bit stereo at 48000 Hz
// and room for its header.
inline constexpr std::size_t kMaxUserClipBytes = 4 * 1024 * 1024;

// Interleaved stereo 16-bit samples at `rate` (44100 or 48000 Hz).
struct Clip {
  int rate = kClipRate;
  std::vector<int16_t> samples;

  std::size_t frames() const { return samples.size() / kClipChannels; }
};

struct ClipInfo {
  const char* name;   // what the page asks for
  const char* title;  // what the page shows
};

// speech, music, pink, sweep: in the page's order.
std::span<const ClipInfo> builtinClips();

// The built-in clip `name`, kClipSeconds long at kClipRate; false for a
// name that is not one. None holds digital silence (a faint noise floor runs
// under every pause), so a host that skips silent periods runs the engine
// on all of it.
bool makeClip(std::string_view name, Clip& out);

// Reads a WAV file of 16-bit PCM, mono or stereo, at 44100 or 48000 Hz and
// at most kMaxUserSeconds long (mono is taken to both channels). False with
// `why` in a user's words for anything else.
bool readWav(std::span<const uint8_t> bytes, Clip& out, std::string& why);

// A WAV file of `clip` (16-bit PCM stereo).
std::vector<uint8_t> wavOf(const Clip& clip);

// Runs `clip` through the engine as the effect's module runs it with
// `blob` (ClarivoxData) in the store, the effect on and the automatic level
// control as `autoVolume` says: output aligned with the input, of its
// length. False with `why` for a blob the store would refuse.
bool render(const Clip& clip, std::span<const uint8_t> blob, bool autoVolume, Clip& out, std::string& why);

// Whether this build measures loudness (it has libebur128).
extern const bool kLoudnessMeasured;

// The integrated loudness of `clip` in LUFS (EBU R128), where the build has
// libebur128; nullopt without it, or for a clip too quiet to measure.
std::optional<double> integratedLoudness(const Clip& clip);

}  // namespace velcvx::tools::ui::listening
