// The engine configuration record: stream format plus five sections of an
// enable word and sixteen parameter words. A plain value, copied whole.
#pragma once

#include <cstdint>
#include <type_traits>

namespace velcvx {

// Parameters of one configuration section. What each word means belongs to
// the stage of that section; extraCount/extraData are carried, never read.
struct StageConfig {
  int32_t params[16];
  int32_t extraCount;
  const void* extraData;  // meaningful only while extraCount > 0
};

struct EngineConfig {
  int32_t sampleRate;       // Hz; the engine accepts 44100 and 48000
  int32_t channelCount;     // interleaved channels per frame; the engine accepts 2
  int32_t framesPerBuffer;  // frames per engine call; 1 to 1024
  int32_t section1Enabled;  // reserved
  StageConfig section1;
  int32_t section2Enabled;  // FilterBankStage
  StageConfig section2;
  int32_t section3Enabled;  // LevelerStage
  StageConfig section3;
  int32_t section4Enabled;  // reserved
  StageConfig section4;
  int32_t section5Enabled;  // reserved
  StageConfig section5;

  // The two stage sections by what their stages do: section 3 is the
  // leveler (the automatic level control), section 2 the equaliser (the
  // level-dependent filter bank). Call sites use these names; the numbered
  // fields are the record's layout.
  constexpr int32_t& levelerEnabled() { return section3Enabled; }
  constexpr int32_t levelerEnabled() const { return section3Enabled; }
  constexpr StageConfig& leveler() { return section3; }
  constexpr const StageConfig& leveler() const { return section3; }
  constexpr int32_t& equaliserEnabled() { return section2Enabled; }
  constexpr int32_t equaliserEnabled() const { return section2Enabled; }
  constexpr StageConfig& equaliser() { return section2; }
  constexpr const StageConfig& equaliser() const { return section2; }
};

// The accessors add no data: the record keeps its layout.
static_assert(std::is_standard_layout_v<EngineConfig> && std::is_aggregate_v<EngineConfig>);

// Equaliser (section 2, FilterBankStage) parameter words.
inline constexpr int kWordCoefficientSource = 0;
inline constexpr int kWordBoostCeilingDb = 1;
inline constexpr int kWordInputGain = 2;
inline constexpr int kWordOutputGain = 3;
inline constexpr int kFilterBankWordCount = 4;  // words the engine compares and stores

// Values of the coefficient-source word: the engine's own loaded set (what
// the settings or a plugin's tuning put there), or the built-in factorySet.
// Any other value runs unity filters.
inline constexpr int32_t kCoefficientSourceLoaded = 1;
inline constexpr int32_t kCoefficientSourceBuiltIn = 2;

// Leveler (section 3, LevelerStage) parameter words.
inline constexpr int kWordCeilingLevel = 0;
inline constexpr int kWordKneeLevel = 1;
inline constexpr int kWordReferenceLevel = 2;
inline constexpr int kWordErrorLimit = 3;
inline constexpr int kWordFrameGateDb = 4;
inline constexpr int kWordAverageGateDb = 5;
inline constexpr int kWordBaseGain = 6;
inline constexpr int kLevelerWordCount = 7;  // words the engine compares and stores

// The words the product configures each stage with by default: the settings
// store writes them, and tools and tests that run "the default engine" start
// from them. The equaliser's gain words 515 and 25844 lie outside the
// -200..200 tenths of a dB taken as gains, so it runs at unity gain.
inline constexpr int32_t kDefaultLevelerWords[kLevelerWordCount] = {20000, 4000, 20000, 50000,
                                                                    25,    20,   16384};
inline constexpr int32_t kDefaultEqualiserWords[kFilterBankWordCount] = {kCoefficientSourceLoaded, 14, 515,
                                                                      25844};

// A stream's configuration as the product starts it: the equaliser enabled
// with its default words, the leveler enabled when `levelerOn` (with its
// default words either way), the reserved sections off, no extra fields.
constexpr EngineConfig defaultEngineConfig(int32_t sampleRate, int32_t framesPerBuffer,
                                           bool levelerOn) {
  EngineConfig config{};
  config.sampleRate = sampleRate;
  config.channelCount = 2;
  config.framesPerBuffer = framesPerBuffer;
  config.equaliserEnabled() = 1;
  for (int i = 0; i < kFilterBankWordCount; ++i) config.equaliser().params[i] = kDefaultEqualiserWords[i];
  config.levelerEnabled() = levelerOn ? 1 : 0;
  for (int i = 0; i < kLevelerWordCount; ++i) config.leveler().params[i] = kDefaultLevelerWords[i];
  return config;
}

// Copies a section the way the engine stores one: the extra reference is kept
// only while extraCount says there are extra items.
inline void copyStageExtras(const StageConfig& from, StageConfig& to) {
  to.extraCount = from.extraCount;
  to.extraData = from.extraCount > 0 ? from.extraData : nullptr;
}

}  // namespace velcvx
