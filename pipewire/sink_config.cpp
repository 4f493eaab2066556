/*
 * Edits the configuration as plain text by offset, with no parse tree, so that bytes outside the
 * changed span stay as they were. findBlock locates a named block by its braces, quotedEntries or
 * findTargetLine searches between them, and the public functions read or splice at the offsets
 * found. Offsets hold only for the string they were found in, so a changed text has to be searched
 * again.
 */
#include "pipewire/sink_config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace velcvx::tools::pipewire {

namespace {

// Where a block `NAME = { ... }` is: the offsets of its braces.
struct Block {
  size_t open = 0;
  size_t close = 0;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether `at` is inside a comment: a '#' earlier on its line.
bool inComment(const std::string& text, size_t at) {
  // The search starts one before `at`, so that a newline at `at` itself is not taken for the start
  // of its own line. With no '#' on the way, find gives npos, which is never below `at`.
  const size_t lineStart = text.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
  return text.find('#', from) < at;
}

// Finds the first `name = {` outside a comment and matches its braces. The name must start the
// text or follow a space or '{', and '=' must come next after any spaces, so "control" passes over
// both "controls = {" and "my.control = {".
std::optional<Block> findBlock(const std::string& text, const std::string& name) {
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    if (at > 0 && !isSpace(text[at - 1]) && text[at - 1] != '{') continue;
    if (inComment(text, at)) continue;
    size_t i = at + name.size();
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != '{') continue;
    int depth = 0;
    for (size_t j = i; j < text.size(); ++j) {
      // Braces in a comment are not counted: a note such as "# old }" would otherwise close the
      // block early.
      if (text[j] == '#') {
        j = text.find('\n', j);
        if (j == std::string::npos) break;
      } else if (text[j] == '{') {
        ++depth;
      } else if (text[j] == '}' && --depth == 0) {
        return Block{i, j};
      }
    }
    // A block left open to the end of the text gives nothing; later occurrences of the name are
    // not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

// One `"name" = value` entry of a block: where its value is.
struct Entry {
  std::string name;
  size_t valueAt = 0;
  size_t valueLength = 0;
};

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Gives offsets into `text`, so a caller can replace a value without touching its spacing. In
// `"low_q" = 0.7}` the value's span is just the three characters of 0.7. An entry with no value
// after its '=' is left out.
std::vector<Entry> quotedEntries(const std::string& text, const Block& block) {
  std::vector<Entry> entries;
  size_t i = block.open + 1;
  while (i < block.close) {
    const char c = text[i];
    if (c == '#') {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (c != '"') {
      ++i;
      continue;
    }
    const size_t nameEnd = text.find('"', i + 1);
    if (nameEnd == std::string::npos || nameEnd >= block.close) break;
    Entry entry;
    entry.name = text.substr(i + 1, nameEnd - i - 1);
    size_t j = nameEnd + 1;
    while (j < block.close && (text[j] == ' ' || text[j] == '\t')) ++j;
    bool named = !entry.name.empty();
    for (char n : entry.name) named = named && isNameChar(n);
    if (named && j < block.close && text[j] == '=') {
      ++j;
      while (j < block.close && (text[j] == ' ' || text[j] == '\t')) ++j;
      size_t k = j;
      while (k < block.close && !isSpace(text[k]) && text[k] != '#' && text[k] != '}') ++k;
      if (k > j) {
        entry.valueAt = j;
        entry.valueLength = k - j;
        entries.push_back(entry);
      }
      i = k;
    } else {
      i = nameEnd + 1;
    }
  }
  return entries;
}

// The line `target.object = "DEVICE"` of a block: its span, newline before
// it included, and the device.
struct TargetLine {
  size_t from = 0;
  size_t to = 0;
  std::string device;
};

// Takes the key only where nothing but blanks stands before it on its line, which also rules out
// "# target.object = ...". That line must begin inside the block.
std::optional<TargetLine> findTargetLine(const std::string& text, const Block& block) {
  const std::string key = "target.object";
  for (size_t at = text.find(key, block.open); at != std::string::npos && at < block.close;
       at = text.find(key, at + 1)) {
    const size_t lineStart = text.rfind('\n', at);
    if (lineStart == std::string::npos || lineStart < block.open) continue;
    bool alone = true;
    for (size_t i = lineStart + 1; i < at; ++i) alone = alone && (text[i] == ' ' || text[i] == '\t');
    if (!alone) continue;
    size_t i = at + key.size();
    while (i < block.close && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= block.close || text[i] != '=') continue;
    ++i;
    while (i < block.close && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= block.close || text[i] != '"') continue;
    const size_t end = text.find('"', i + 1);
    if (end == std::string::npos || end >= block.close) continue;
    size_t lineEnd = text.find('\n', end);
    // The span stops short of the newline that ends the line. With the newline before it included,
    // erasing the span removes exactly one line.
    if (lineEnd == std::string::npos || lineEnd > block.close) lineEnd = block.close;
    return TargetLine{lineStart, lineEnd, text.substr(i + 1, end - i - 1)};
  }
  return std::nullopt;
}

}  // namespace

std::vector<SinkControl> sinkControls(const std::string& text) {
  std::vector<SinkControl> controls;
  const std::optional<Block> block = findBlock(text, "control");
  if (!block) return controls;
  for (const Entry& e : quotedEntries(text, *block)) {
    controls.push_back({e.name, text.substr(e.valueAt, e.valueLength)});
  }
  return controls;
}

std::optional<std::string> withControl(const std::string& text, const std::string& name,
                                       const std::string& value) {
  const std::optional<Block> block = findBlock(text, "control");
  if (!block) return std::nullopt;
  for (const Entry& e : quotedEntries(text, *block)) {
    if (e.name != name) continue;
    std::string changed = text;
    changed.replace(e.valueAt, e.valueLength, value);
    return changed;
  }
  return std::nullopt;
}

std::optional<std::string> sinkTarget(const std::string& text) {
  const std::optional<Block> block = findBlock(text, "playback.props");
  if (!block) return std::nullopt;
  const std::optional<TargetLine> line = findTargetLine(text, *block);
  if (!line) return std::nullopt;
  return line->device;
}

std::optional<std::string> withTarget(const std::string& text, const std::optional<std::string>& device) {
  std::optional<Block> block = findBlock(text, "playback.props");
  if (!block) return std::nullopt;
  std::string changed = text;
  // Clears every target line, not just the first. Each erase moves the closing brace, so the block
  // is located again before the next search.
  while (const std::optional<TargetLine> line = findTargetLine(changed, *block)) {
    changed.erase(line->from, line->to - line->from);
    block = findBlock(changed, "playback.props");
  }
  if (!device) return changed;
  // The block's first entry, on a line of its own, indented as the next one.
  const size_t firstEol = changed.find('\n', block->open);
  if (firstEol == std::string::npos || firstEol > block->close) {
    changed.insert(block->open + 1, " target.object = \"" + *device + "\" ");
    return changed;
  }
  const size_t textAt = changed.find_first_not_of(" \t", firstEol + 1);
  const std::string indent =
      textAt == std::string::npos ? "    " : changed.substr(firstEol + 1, textAt - firstEol - 1);
  changed.insert(firstEol, "\n" + indent + "target.object = \"" + *device + "\"");
  return changed;
}

std::optional<std::string> controlValueText(const std::string& given) {
  if (given.empty()) return std::nullopt;
  char* end = nullptr;
  const double parsed = std::strtod(given.c_str(), &end);
  // The number must take up the whole text: for "1x" parsing stops at the 'x', and the value is
  // refused.
  if (end == nullptr || *end != '\0' || !std::isfinite(parsed)) return std::nullopt;
  // Narrowing comes before printing, so to_chars finds the shortest text of the float: "0.7" stays
  // "0.7". The second check is for values such as "1e40", finite as a double but not as a float.
  const auto value = static_cast<float>(parsed);
  if (!std::isfinite(value)) return std::nullopt;
  char out[32];
  const auto result = std::to_chars(out, out + sizeof out, value);
  return std::string(out, result.ptr);
}

}  // namespace velcvx::tools::pipewire
