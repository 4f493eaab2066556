// A generated demo signal for `cvx process --demo`: about five seconds of
// music-like stereo tones at 48 kHz, a quiet passage followed by a loud one,
// so that both the equaliser and (when enabled) the level control have
// something to do.
#pragma once

#include "tools/audio_io/audio_file.h"

namespace velcvx::tools {

StereoAudio makeDemoSignal();

}  // namespace velcvx::tools
