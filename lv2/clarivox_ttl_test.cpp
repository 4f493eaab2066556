// The plugin's Turtle offers the tuning controls with the ranges and
// defaults of the tuning library's table of limits: a port whose range or
// default differs from the table fails here, by name.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "tuning/tuning_limits.h"

namespace velcvx::lv2 {
namespace {

struct PortRange {
  std::optional<double> defaultValue, minimum, maximum;
  bool integer = false;
};

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after `key` inside `block`, if the block has it.
std::optional<double> numberAfter(const std::string& block, const std::string& key) {
  const std::size_t at = block.find(key + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(block.substr(at + key.size() + 1));
}

// Every port block (from one "lv2:index" to the next) by its lv2:symbol.
std::map<std::string, PortRange> portsOf(const std::string& ttl) {
  std::map<std::string, PortRange> ports;
  std::size_t at = ttl.find("lv2:index");
  while (at != std::string::npos) {
    const std::size_t next = ttl.find("lv2:index", at + 1);
    const std::string block = ttl.substr(at, next == std::string::npos ? std::string::npos : next - at);
    const std::size_t symbol = block.find("lv2:symbol \"");
    if (symbol != std::string::npos) {
      const std::size_t start = symbol + 12;
      PortRange range;
      range.defaultValue = numberAfter(block, "lv2:default");
      range.minimum = numberAfter(block, "lv2:minimum");
      range.maximum = numberAfter(block, "lv2:maximum");
      range.integer = block.find("lv2:integer") != std::string::npos;
      ports[block.substr(start, block.find('"', start) - start)] = range;
    }
    at = next;
  }
  return ports;
}

TEST(ClarivoxTurtleTest, TuningPortsOfferTheTablesRangesAndDefaults) {
  const std::map<std::string, PortRange> ports = portsOf(slurp(VELCVX_CLARIVOX_TTL));
  ASSERT_FALSE(ports.empty()) << "no ports read from " << VELCVX_CLARIVOX_TTL;
  using tuning::Field;
  struct Port {
    const char* symbol;
    Field field;
    int section;
  };
  const Port kPorts[] = {
      {"low_freq", Field::kCentreHz, 0},        {"low_boost", Field::kFullBoostDb, 0},
      {"low_q", Field::kQ, 0},                  {"high_freq", Field::kCentreHz, 1},
      {"high_boost", Field::kFullBoostDb, 1},   {"high_q", Field::kQ, 1},
      {"input_gain", Field::kInputGainDb, 0},   {"output_gain", Field::kOutputGainDb, 0},
      {"boost_ceiling", Field::kBoostCeilingDb, 0}, {"slope_select", Field::kSlopeSelect, 0},
  };
  for (const Port& port : kPorts) {
    SCOPED_TRACE(port.symbol);
    const auto found = ports.find(port.symbol);
    ASSERT_NE(found, ports.end());
    const PortRange& range = found->second;
    const tuning::Limit& limit = tuning::limitOf(port.field);
    ASSERT_TRUE(range.defaultValue && range.minimum && range.maximum);
    EXPECT_EQ(*range.minimum, limit.min);
    EXPECT_EQ(*range.maximum, limit.max);
    EXPECT_EQ(*range.defaultValue, tuning::defaultOf(port.field, port.section));
    EXPECT_EQ(range.integer, limit.whole);
  }
}

}  // namespace
}  // namespace velcvx::lv2
