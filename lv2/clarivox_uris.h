// The plugin's own URIs, as its .ttl files name them.
#pragma once

namespace velcvx::lv2 {

inline constexpr const char* kPluginUri = "urn:velmora:clarivox";
// The tuning file parameter (an atom:Path; patch:Set and the plugin state).
inline constexpr const char* kTuningUri = "urn:velmora:clarivox#tuning";

}  // namespace velcvx::lv2
