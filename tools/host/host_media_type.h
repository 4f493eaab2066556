// The stream formats this host offers the APO it drives, and its media type
// (platform::HostMediaType, shared with the APO's tests).
#pragma once

#include <string>
#include <vector>

#include "platform/apo_model.h"
#include "platform/host_media_type.h"

namespace velcvx::tools {

// Interleaved stereo 32-bit float at `sampleRate`: a WAVEFORMATEXTENSIBLE
// with the IEEE float subformat, front left and right, or (extensible false)
// the plain WAVEFORMATEX with the IEEE float tag. The bytes are the format
// exactly: 40 or 18 of them.
std::vector<BYTE> floatStereoFormat(DWORD sampleRate, bool extensible);

// A short description for messages: "48000 Hz, 2 ch, 32-bit float
// (extensible)"; "(none)" for null.
std::string describeFormat(const WAVEFORMATEX* format);

// The host's media type (one class for every host: platform/host_media_type.h).
using platform::HostMediaType;

}  // namespace velcvx::tools
