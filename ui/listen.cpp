/*
 * Synthesises the built-in clips, reads and writes WAV bytes, runs a clip through the engine and
 * measures its loudness. makeClip picks a generator, which builds left and right channels in
 * doubles and passes them to toClip; readWav fills the same Clip form from a user's bytes, so
 * render, wavOf and integratedLoudness work on either. Noise sources, engine and loudness state
 * are created inside each call, so nothing here carries over from one call to the next. makeClip,
 * readWav and render write to `out` only after their checks pass: a false return leaves it as it
 * was.
 */
#include "ui/listen.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#if VELCVX_HAVE_EBUR128
#include <ebur128.h>
#endif

#include "engine/core/engine_config.h"
#include "engine/processing_engine.h"
#include "tuning/tuning.h"

namespace velcvx::tools::ui::listening {

namespace {

// The names are matched as literals in makeClip, so a clip added here needs a branch there too.
constexpr ClipInfo kClips[] = {
    {"speech", "Speech-like: a voice's pitch, vowels and hiss"},
    {"music", "Music-like: chords, bass, a tune and a hi-hat"},
    {"pink", "Pink noise at -20 dBFS"},
    {"sweep", "Level sweep: pink noise rising from -60 to -12 dBFS"},
};

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// A fixed-seed integer noise source (xorshift32): the same clip on every
// machine and every run.
class Noise {
 public:
  // The seed must not be zero: shifts and XORs of zero give zero, and the source would stay there
  // for good.
  explicit Noise(uint32_t seed) : state_(seed) {}
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  // Uniform in [-1, 1).
  double uniform() { return static_cast<double>(next()) / 2147483648.0 - 1.0; }

 private:
  uint32_t state_;
};

// Pink (-3 dB per octave) noise from white: a sum of first-order filters
// whose poles are spread over the audio band (the "economy" set of Paul
// Kellet's published filter), about 0.1 RMS.
class PinkNoise {
 public:
  explicit PinkNoise(uint32_t seed) : white_(seed) {}
  // Each b is a leaky sum of the white input; the closer its factor is to 1, the lower the
  // frequencies it holds. The slowest, at 0.99765, remembers about 1 / (1 - 0.99765) = 425
  // samples, so the level takes roughly 10 ms to settle from the zero start.
  double next() {
    const double w = white_.uniform() * 0.5;
    b0_ = 0.99765 * b0_ + w * 0.0990460;
    b1_ = 0.96300 * b1_ + w * 0.2965164;
    b2_ = 0.57000 * b2_ + w * 1.0526913;
    return (b0_ + b1_ + b2_ + w * 0.1848) * 0.116;
  }

 private:
  Noise white_;
  double b0_ = 0.0, b1_ = 0.0, b2_ = 0.0;
};

// A mono or stereo signal in doubles (full scale 1.0), to 16 bits with a
// faint noise floor of a few steps, so that no stretch is digital silence.
void toClip(const std::vector<double>& left, const std::vector<double>& right, Clip& out) {
  // Drawn once per channel and frame, so the two channels get different floors even when speech
  // passes the same vector twice. `right` must be at least as long as `left`, whose length sets
  // the clip's.
  Noise floorNoise(0x5eed1234u);
  out.rate = kClipRate;
  out.samples.resize(2 * left.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    for (int c = 0; c < 2; ++c) {
      const double v = (c == 0 ? left[i] : right[i]) * 32768.0 + floorNoise.uniform() * 2.0;
      // Clamped before the narrowing cast: a full-scale 1.0 becomes 32768, one more than int16_t
      // holds, and would otherwise wrap to the most negative sample.
      out.samples[2 * i + static_cast<std::size_t>(c)] =
          static_cast<int16_t>(std::clamp(std::lround(v), -32768l, 32767l));
    }
  }
}

std::size_t clipFrames() { return static_cast<std::size_t>(kClipSeconds) * kClipRate; }

// A voice: a glottal pulse train (harmonics falling 12 dB per octave)
// through the formants of five vowels, a falling pitch over each phrase,
// syllables of 120 to 300 ms, hissed consonants and pauses between phrases.
void speech(Clip& out) {
  struct Vowel {
    double f[3];
  };
  constexpr Vowel kVowels[] = {{{730, 1090, 2440}}, {{270, 2290, 3010}}, {{300, 870, 2240}},
                               {{530, 1840, 2480}}, {{570, 840, 2410}}};
  constexpr double kBandwidth[] = {90, 110, 170};
  const std::size_t n = clipFrames();
  std::vector<double> voice(n, 0.0);
  // Timing, pitch and vowel choices draw from `choose` and the consonants from `hiss`, so a change
  // to the hiss length leaves the sequence of choices alone. Adding or reordering draws from
  // `choose` changes everything after them in the clip.
  Noise choose(0x0badcafeu);
  Noise hiss(0x00c0ffeeu);
  std::size_t at = static_cast<std::size_t>(0.15 * kClipRate);
  double phase = 0.0;
  double previousHiss = 0.0;
  // `at` is the write position and may step past n inside a phrase; the inner loops therefore test
  // at + i < n before each write, and the last syllable is simply cut off.
  while (at < n) {
    // One phrase of 4 to 7 syllables, then a pause.
    const int syllables = 4 + static_cast<int>(choose.next() % 4);
    const double startPitch = 150.0 + 60.0 * (choose.uniform() * 0.5 + 0.5);
    for (int s = 0; s < syllables && at < n; ++s) {
      const Vowel& v = kVowels[choose.next() % 5];
      const std::size_t length = static_cast<std::size_t>((0.12 + 0.18 * (choose.uniform() * 0.5 + 0.5)) * kClipRate);
      const bool fricative = choose.next() % 3 == 0;
      const std::size_t hissLength = fricative ? static_cast<std::size_t>(0.07 * kClipRate) : 0;
      for (std::size_t i = 0; i < hissLength && at + i < n; ++i) {
        const double w = hiss.uniform();
        const double env = std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(hissLength));
        voice[at + i] += 0.08 * env * (w - previousHiss);  // first difference: high frequencies
        previousHiss = w;
      }
      at += hissLength;
      for (std::size_t i = 0; i < length && at + i < n; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(length);
        // The fall runs across the phrase, not within each syllable: (s + t) / syllables goes from
        // 0 to 1, so a phrase starting at 200 Hz ends near 150 Hz.
        const double pitch = startPitch * (1.0 - 0.25 * (static_cast<double>(s) + t) / syllables);
        // Phase counts cycles and is accumulated, because the pitch changes at each sample and
        // computing it from time would make it jump. Taking off a whole cycle is harmless, since k
        // is an integer and k * phase then shifts by whole turns.
        phase += pitch / kClipRate;
        if (phase >= 1.0) phase -= 1.0;
        double sample = 0.0;
        // Harmonics stop below 5000 Hz, well under half the sample rate, so none folds back. At a
        // pitch of 150 Hz that is 33 of them.
        for (int k = 1; k * pitch < 5000.0; ++k) {
          const double f = k * pitch;
          double gain = 0.0;
          for (int j = 0; j < 3; ++j) {
            // Distance from the formant in units of its bandwidth: a harmonic on the formant gets
            // the full 1, one a bandwidth away (820 Hz for the 730 Hz formant) gets 1 / (1 + 1) =
            // 0.5. The later formants count for a half and a third.
            const double d = (f - v.f[j]) / kBandwidth[j];
            gain += 1.0 / (1.0 + d * d) / (j + 1);
          }
          sample += gain / (k * k) * 6.0 * std::sin(kTwoPi * k * phase);
        }
        const double env = std::sin(std::numbers::pi * t);
        voice[at + i] += 0.14 * env * std::sqrt(env) * sample;
      }
      at += length + static_cast<std::size_t>(0.03 * kClipRate);
    }
    at += static_cast<std::size_t>((0.25 + 0.2 * (choose.uniform() * 0.5 + 0.5)) * kClipRate);
  }
  toClip(voice, voice, out);
}

// Music: four chords of 2 s (C, A minor, F, G), a plucked bass on each
// beat, a tune in the right channel and a hi-hat in the left between beats.
void music(Clip& out) {
  const std::size_t n = clipFrames();
  std::vector<double> left(n, 0.0);
  std::vector<double> right(n, 0.0);
  // Equal temperament around note 69 = 440 Hz, 12 notes to the octave; the bass, 24 notes below
  // its chord's root, is thus two octaves down.
  const auto midiHz = [](int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); };
  constexpr int kChords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
  constexpr int kTune[16] = {72, 74, 76, 79, 76, 72, 69, 72, 69, 65, 69, 72, 71, 74, 79, 74};
  const std::size_t beat = static_cast<std::size_t>(0.5 * kClipRate);
  Noise hat(0x4a7c0de5u);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kClipRate;
    // At 8 s the index stays within 0 to 3 by itself; the min keeps a longer kClipSeconds inside
    // kChords by holding the last chord.
    const int chord = std::min(3, static_cast<int>(t / 2.0));
    const double inChord = t - 2.0 * chord;
    // Zero at the start of a chord and near zero at its end, which hides the jump in the pad's
    // frequencies when the chord changes.
    const double padEnv = std::min(1.0, inChord / 0.3) * std::min(1.0, (2.0 - inChord) / 0.2);
    double pad = 0.0;
    for (const int note : kChords[chord]) {
      const double f = midiHz(note);
      for (int k = 1; k <= 6; ++k) pad += std::sin(kTwoPi * f * k * t) / std::pow(k, 1.5);
    }
    pad *= 0.045 * padEnv;
    const std::size_t b = i / beat;
    // Time restarts at each beat, so the bass and tune sines begin at zero and a new note starts
    // without a click. A beat is 22050 frames, which gives 16 beats in 8 s, one for each note of
    // kTune.
    const double inBeat = static_cast<double>(i - b * beat) / kClipRate;
    const double bassF = midiHz(kChords[chord][0] - 24);
    double bass = 0.0;
    for (int k = 1; k <= 4; ++k) bass += std::sin(kTwoPi * bassF * k * inBeat) / k;
    bass *= 0.22 * std::exp(-inBeat * 5.0);
    const double tuneF = midiHz(kTune[b % 16]);
    const double tune = 0.12 * std::exp(-inBeat * 3.0) * std::min(1.0, inBeat / 0.01) *
                        (std::sin(kTwoPi * tuneF * inBeat) + 0.3 * std::sin(kTwoPi * 2.0 * tuneF * inBeat));
    const double offBeat = inBeat - 0.25;
    // Drawn for every frame, heard or not, so the noise sequence does not depend on when the
    // hi-hat sounds.
    const double hatNoise = hat.uniform();
    const double hihat = offBeat >= 0.0 ? 0.06 * std::exp(-offBeat * 60.0) * hatNoise : 0.0;
    left[i] = pad + bass + 0.4 * tune + hihat;
    right[i] = pad + bass + tune + 0.4 * hihat;
  }
  toClip(left, right, out);
}

void pink(Clip& out, bool sweep) {
  const std::size_t n = clipFrames();
  std::vector<double> left(n);
  std::vector<double> right(n);
  // Separate seeds keep the two channels unalike; one seed for both would make the noise mono.
  PinkNoise l(0x13579bdfu);
  PinkNoise r(0x2468ace0u);
  for (std::size_t i = 0; i < n; ++i) {
    // About 0.1 RMS is -20 dBFS; the sweep rises from -60 to -12 dB of full
    // scale in RMS, evenly in dB (its peaks then reach about -1 dBFS).
    const double db = sweep ? -60.0 + 48.0 * static_cast<double>(i) / static_cast<double>(n) : -20.0;
    // Gain relative to the source's own -20 dB: plain pink noise gets exactly 1, while the sweep
    // goes from 0.01 at -60 dB through about 0.16 halfway (-36 dB) to about 2.5 at -12 dB.
    const double gain = std::pow(10.0, (db + 20.0) / 20.0);
    left[i] = gain * l.next();
    right[i] = gain * r.next();
  }
  toClip(left, right, out);
}

// Built byte by byte, so it works at any alignment and on any byte order. The casts come before
// the shifts because a promoted int could not hold a top byte shifted by 24.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

// The macro is used as an expression here, so the build must define it as 0 or 1; leaving it
// undefined passes the #if tests but fails on this line.
const bool kLoudnessMeasured = VELCVX_HAVE_EBUR128 != 0;

std::span<const ClipInfo> builtinClips() { return kClips; }

bool makeClip(std::string_view name, Clip& out) {
  if (name == "speech") {
    speech(out);
  } else if (name == "music") {
    music(out);
  } else if (name == "pink" || name == "sweep") {
    pink(out, name == "sweep");
  } else {
    return false;
  }
  return true;
}

// Walks the chunks after the 12-byte RIFF header, skipping unknown ones, and returns at the first
// data chunk. The size in the RIFF header is not consulted; each chunk is checked against the
// bytes really there.
bool readWav(std::span<const uint8_t> bytes, Clip& out, std::string& why) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    why = "the clip is not a WAV file";
    return false;
  }
  int channels = 0;
  int rate = 0;
  int bits = 0;
  bool format = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const uint8_t* chunk = bytes.data() + at;
    const uint32_t size = le32(chunk + 4);
    // The loop condition guarantees at + 8 <= bytes.size(), so the subtraction cannot wrap. After
    // this test every read inside the chunk's stated size is within the buffer.
    if (size > bytes.size() - at - 8) {
      why = "the WAV file is cut short";
      return false;
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
      if (le16(chunk + 8) != 1) {
        why = "the WAV file is not plain PCM";
        return false;
      }
      channels = le16(chunk + 10);
      rate = static_cast<int>(le32(chunk + 12));
      bits = le16(chunk + 22);
      format = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // Channels, rate and bits are still zero until a format chunk has been seen; the checks from
      // here on also keep the division below from dividing by zero.
      if (!format) {
        why = "the WAV file has its samples before their format";
        return false;
      }
      if (bits != 16 || (channels != 1 && channels != 2)) {
        why = "the clip must be 16-bit mono or stereo";
        return false;
      }
      if (rate != 44100 && rate != 48000) {
        why = "the clip must be at 44100 or 48000 Hz (the effect runs at those only), not " + std::to_string(rate);
        return false;
      }
      // Two bytes per sample and channel, rounded down, so an incomplete last frame is dropped.
      const std::size_t frames = size / (2u * static_cast<unsigned>(channels));
      if (frames == 0) {
        why = "the clip holds no sound";
        return false;
      }
      if (frames > static_cast<std::size_t>(kMaxUserSeconds) * static_cast<std::size_t>(rate)) {
        why = "the clip is longer than " + std::to_string(kMaxUserSeconds) + " s";
        return false;
      }
      out.rate = rate;
      out.samples.resize(2 * frames);
      const uint8_t* p = chunk + 8;
      for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < 2; ++c) {
          // c % channels is 0 for both sides of a mono clip and c itself for stereo. Frame 5 is
          // thus read from byte 10 twice in mono, and from bytes 20 and 22 in stereo.
          const std::size_t from = (i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c % channels)) * 2;
          out.samples[2 * i + static_cast<std::size_t>(c)] = static_cast<int16_t>(le16(p + from));
        }
      }
      return true;
    }
    // Chunks start on even offsets: an odd size is followed by a pad byte that the size does not
    // count. A missing pad at the very end only ends the loop.
    at += 8 + size + (size & 1);
  }
  why = "the WAV file holds no samples";
  return false;
}

std::vector<uint8_t> wavOf(const Clip& clip) {
  std::vector<uint8_t> out;
  const uint32_t dataBytes = static_cast<uint32_t>(clip.samples.size() * 2);
  out.reserve(44 + dataBytes);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own first 8 bytes, hence 36 and not 44. An 8 s built-in clip has
  // 352800 frames, so 1411200 data bytes and 1411236 here.
  put32(out, 36 + dataBytes);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(out, 16);
  put16(out, 1);
  put16(out, static_cast<uint16_t>(kClipChannels));
  put32(out, static_cast<uint32_t>(clip.rate));
  put32(out, static_cast<uint32_t>(clip.rate * kClipChannels * 2));
  put16(out, static_cast<uint16_t>(kClipChannels * 2));
  put16(out, 16);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put32(out, dataBytes);
  for (const int16_t s : clip.samples) put16(out, static_cast<uint16_t>(s));
  return out;
}

// `clip` and `out` must be different objects: out's samples are zeroed before the input is read.
// Each call builds a new engine, so no sound from an earlier render leaks into this one.
bool render(const Clip& clip, std::span<const uint8_t> blob, bool autoVolume, Clip& out, std::string& why) {
  if (!ProcessingEngine::isSupportedSampleRate(clip.rate)) {
    why = "the effect runs at 44100 and 48000 Hz only";
    return false;
  }
  auto tuning = std::make_unique<tuning::EngineTuning>();
  if (!tuning::readEngineTuning(blob.data(), blob.size(), *tuning, why)) return false;
  // The module's configuration with this blob in the store: the default
  // words with the blob's three, the loaded set its tables.
  EngineConfig config = defaultEngineConfig(clip.rate, kEngineBlockFrames, autoVolume);
  config.equaliser().params[kWordBoostCeilingDb] = tuning->boostCeilingDb;
  config.equaliser().params[kWordInputGain] = tuning->inputGain;
  config.equaliser().params[kWordOutputGain] = tuning->outputGain;
  auto engine = std::make_unique<ProcessingEngine>();
  engine->loadedCoefficients() = tuning->set;
  if (engine->prepare(&config) != 0) {
    why = "the engine refused the stream";
    return false;
  }
  // Output frame i + latency answers input frame i: the input runs on into
  // silence until its last frame has come out.
  const std::size_t frames = clip.frames();
  // Read after prepare has accepted the configuration; it sets both how far the input is extended
  // and how far the output is shifted back.
  const std::size_t latency = static_cast<std::size_t>(engine->latencyFrames());
  out.rate = clip.rate;
  out.samples.assign(clip.samples.size(), 0);
  std::array<float, 2 * kEngineBlockFrames> in{};
  std::array<float, 2 * kEngineBlockFrames> result{};
  for (std::size_t start = 0; start < frames + latency; start += kEngineBlockFrames) {
    for (std::size_t i = 0; i < 2 * static_cast<std::size_t>(kEngineBlockFrames); ++i) {
      const std::size_t at = 2 * start + i;
      // Every slot is written for each block, with zeros past the clip's end, so no samples of the
      // previous block are left in `in`.
      in[i] = at < clip.samples.size() ? static_cast<float>(clip.samples[at]) / 32768.0f : 0.0f;
    }
    engine->process(in.data(), result.data());
    for (std::size_t f = 0; f < static_cast<std::size_t>(kEngineBlockFrames); ++f) {
      const std::size_t frame = start + f;
      // Drops the lead-in and whatever the last whole block runs past the end. With a latency of
      // 100, output frame 100 lands in frame 0. Testing frame < latency first keeps the unsigned
      // subtraction from wrapping.
      if (frame < latency || frame - latency >= frames) continue;
      for (std::size_t c = 0; c < 2; ++c) {
        const long v = std::lround(static_cast<double>(result[2 * f + c]) * 32768.0);
        out.samples[2 * (frame - latency) + c] = static_cast<int16_t>(std::clamp(v, -32768l, 32767l));
      }
    }
  }
  return true;
}

std::optional<double> integratedLoudness(const Clip& clip) {
#if VELCVX_HAVE_EBUR128
  ebur128_state* state = ebur128_init(kClipChannels, static_cast<unsigned long>(clip.rate), EBUR128_MODE_I);
  if (state == nullptr) return std::nullopt;
  double lufs = 0.0;
  // The library counts frames here, not single samples. A clip with nothing above its gate comes
  // back as minus infinity with a success code, which only the isfinite test turns into nullopt.
  const bool ok = ebur128_add_frames_short(state, clip.samples.data(), clip.frames()) == EBUR128_SUCCESS &&
                  ebur128_loudness_global(state, &lufs) == EBUR128_SUCCESS && std::isfinite(lufs);
  // Reached on success and failure alike, since the calls above are joined in one expression
  // rather than returning early; that way the state is freed on each path.
  ebur128_destroy(&state);
  if (!ok) return std::nullopt;
  return lufs;
#else
  (void)clip;
  return std::nullopt;
#endif
}

}  // namespace velcvx::tools::ui::listening
