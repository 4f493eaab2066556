// The engine configuration record: stream format plus five sections of an
// enable word and sixteen parameter words. A plain value, copied whole.
#pragma once

#include <cstdint>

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
};

// Section 2 (FilterBankStage) parameter words.
inline constexpr int kWordCoefficientSource = 0;
inline constexpr int kWordBoostCeilingDb = 1;
inline constexpr int kWordInputGain = 2;
inline constexpr int kWordOutputGain = 3;
inline constexpr int kFilterBankWordCount = 4;  // words the engine compares and stores

// Section 3 (LevelerStage) parameter words.
inline constexpr int kWordCeilingLevel = 0;
inline constexpr int kWordKneeLevel = 1;
inline constexpr int kWordReferenceLevel = 2;
inline constexpr int kWordErrorLimit = 3;
inline constexpr int kWordFrameGateDb = 4;
inline constexpr int kWordAverageGateDb = 5;
inline constexpr int kWordBaseGain = 6;
inline constexpr int kLevelerWordCount = 7;  // words the engine compares and stores

// Copies a section the way the engine stores one: the extra reference is kept
// only while extraCount says there are extra items.
inline void copyStageExtras(const StageConfig& from, StageConfig& to) {
  to.extraCount = from.extraCount;
  to.extraData = from.extraCount > 0 ? from.extraData : nullptr;
}

}  // namespace velcvx
