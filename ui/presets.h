// Named tunings kept beside the settings the effect reads: each a
// ClarivoxData blob, stored as one binary value (named by the preset) in the
// subkey Presets of the settings key, which the effect never reads. A value
// is written whole, so a preset is there entirely or not at all.
//
// Callers hold the page's store lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32_api.h"

namespace velcvx::tools::ui::presets {

// The built-in tuning's name: a preset that cannot be written, renamed or
// deleted.
inline constexpr const char* kBuiltinName = "Built-in";
inline constexpr std::size_t kMaxNameBytes = 64;

struct Preset {
  std::string name;           // UTF-8
  std::vector<uint8_t> blob;  // as stored (its checks are the reader's)
};

// Every stored preset, in the order of their names; empty without any.
std::vector<Preset> list();
std::optional<Preset> find(const std::string& name);

// Whether `name` can name a preset: 1 to kMaxNameBytes bytes of UTF-8 with
// no control character or backslash, not only spaces, and not the
// built-in's name (in any case). False with `why` in a user's words.
bool validName(const std::string& name, std::string& why);

// True when `a` and `b` name the same preset (names are compared as the
// store does, ignoring ASCII case).
bool sameName(const std::string& a, const std::string& b);

LSTATUS write(const std::string& name, const std::vector<uint8_t>& blob);
LSTATUS remove(const std::string& name);

}  // namespace velcvx::tools::ui::presets
