#include "tools/pipewire/sink_config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <regex>

namespace velcvx::tools::pipewire {

namespace {

// The span of the block `name = { ... }` that follows `from`: the offsets of
// its braces, or nothing. Braces in comments are not expected in it.
struct Block {
  size_t open = 0;
  size_t close = 0;
};

std::optional<Block> findBlock(const std::string& text, const std::string& name) {
  const std::regex start("(^|[\\s{])" + name + "\\s*=\\s*\\{");
  std::smatch match;
  if (!std::regex_search(text, match, start)) return std::nullopt;
  const size_t open = static_cast<size_t>(match.position(0) + match.length(0)) - 1;
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '#') {
      const size_t eol = text.find('\n', i);
      if (eol == std::string::npos) break;
      i = eol;
    } else if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}' && --depth == 0) {
      return Block{open, i};
    }
  }
  return std::nullopt;
}

const std::regex& controlLine() {
  // "name" = value   (the name quoted, as the shipped file writes it)
  static const std::regex line("\"([A-Za-z_][A-Za-z0-9_]*)\"(\\s*=\\s*)([^\\s#}]+)");
  return line;
}

const std::regex& targetLine() {
  static const std::regex line("\\n[ \\t]*target\\.object[ \\t]*=[ \\t]*\"([^\"\\n]*)\"[^\\n]*");
  return line;
}

}  // namespace

std::vector<SinkControl> sinkControls(const std::string& text) {
  std::vector<SinkControl> controls;
  const std::optional<Block> block = findBlock(text, "control");
  if (!block) return controls;
  const std::string inside = text.substr(block->open, block->close - block->open);
  for (auto it = std::sregex_iterator(inside.begin(), inside.end(), controlLine());
       it != std::sregex_iterator(); ++it) {
    controls.push_back({(*it)[1].str(), (*it)[3].str()});
  }
  return controls;
}

std::optional<std::string> withControl(const std::string& text, const std::string& name,
                                       const std::string& value) {
  const std::optional<Block> block = findBlock(text, "control");
  if (!block) return std::nullopt;
  const std::string inside = text.substr(block->open, block->close - block->open);
  for (auto it = std::sregex_iterator(inside.begin(), inside.end(), controlLine());
       it != std::sregex_iterator(); ++it) {
    if ((*it)[1].str() != name) continue;
    const size_t valueAt = block->open + static_cast<size_t>(it->position(3));
    std::string changed = text;
    changed.replace(valueAt, static_cast<size_t>(it->length(3)), value);
    return changed;
  }
  return std::nullopt;
}

std::optional<std::string> sinkTarget(const std::string& text) {
  const std::optional<Block> block = findBlock(text, "playback\\.props");
  if (!block) return std::nullopt;
  const std::string inside = text.substr(block->open, block->close - block->open);
  std::smatch match;
  if (!std::regex_search(inside, match, targetLine())) return std::nullopt;
  return match[1].str();
}

std::optional<std::string> withTarget(const std::string& text, const std::optional<std::string>& device) {
  const std::optional<Block> block = findBlock(text, "playback\\.props");
  if (!block) return std::nullopt;
  std::string inside = text.substr(block->open, block->close - block->open);
  inside = std::regex_replace(inside, targetLine(), "");
  if (device) {
    // After the block's first line, indented as its next one.
    const size_t firstEol = inside.find('\n');
    std::string indent = "    ";
    if (firstEol != std::string::npos) {
      const size_t textAt = inside.find_first_not_of(" \t", firstEol + 1);
      if (textAt != std::string::npos) indent = inside.substr(firstEol + 1, textAt - firstEol - 1);
      inside.insert(firstEol, "\n" + indent + "target.object = \"" + *device + "\"");
    } else {
      inside += " target.object = \"" + *device + "\" ";
    }
  }
  std::string changed = text;
  changed.replace(block->open, block->close - block->open, inside);
  return changed;
}

std::optional<std::string> controlValueText(const std::string& given) {
  if (given.empty()) return std::nullopt;
  char* end = nullptr;
  const double parsed = std::strtod(given.c_str(), &end);
  if (end == nullptr || *end != '\0' || !std::isfinite(parsed)) return std::nullopt;
  const auto value = static_cast<float>(parsed);
  if (!std::isfinite(value)) return std::nullopt;
  char out[32];
  const auto result = std::to_chars(out, out + sizeof out, value);
  return std::string(out, result.ptr);
}

}  // namespace velcvx::tools::pipewire
