/*
 * Checks the text edits against a small sink held in a string, with no daemon and no files. Where
 * it can, a test compares whole strings, so a stray change anywhere else in the text fails it too.
 * Pinning and then freeing the output must give back the starting text exactly.
 */
#include "pipewire/sink_config.h"

#include <gtest/gtest.h>

#include <string>

namespace velcvx::tools::pipewire {
namespace {

// A sink laid out as the shipped one is, written out by hand.
constexpr char kSink[] = R"(context.modules = [
    {   name = libpipewire-module-filter-chain
        args = {
            audio.rate       = 48000
            filter.graph = {
                nodes = [
                    {   type   = lv2
                        name   = clarivox
                        # Values in Hz and dB.
                        control = {
                            "enabled"       = 1
                            "low_boost"     = 12
                            "low_q"         = 0.7
                        }
                    }
                ]
            }
            capture.props = {
                node.name   = "effect_input.clarivox"
            }
            playback.props = {
                node.name    = "effect_output.clarivox"
                node.passive = true
            }
        }
    }
]
)";

TEST(SinkConfig, ReadsTheControlsInOrder) {
  const std::vector<SinkControl> controls = sinkControls(kSink);
  ASSERT_EQ(controls.size(), 3u);
  EXPECT_EQ(controls[0].name, "enabled");
  EXPECT_EQ(controls[0].value, "1");
  EXPECT_EQ(controls[1].name, "low_boost");
  EXPECT_EQ(controls[2].name, "low_q");
  EXPECT_EQ(controls[2].value, "0.7");
  // Text without a control block reads as no controls, not as an error.
  EXPECT_TRUE(sinkControls("context.modules = [ ]").empty());
}

TEST(SinkConfig, SetsOneControlAndChangesNothingElse) {
  const std::optional<std::string> changed = withControl(kSink, "low_boost", "9");
  ASSERT_TRUE(changed);
  std::string expected = kSink;
  // Only "= 12" is swapped, so the expected text keeps the column spacing before the '='.
  expected.replace(expected.find("= 12"), 4, "= 9");
  EXPECT_EQ(*changed, expected);
  // A control the block does not hold, or a name outside it, changes nothing.
  EXPECT_FALSE(withControl(kSink, "high_boost", "1"));
  EXPECT_FALSE(withControl(kSink, "audio.rate", "1"));
  // "controls" begins with the block's name but no '=' follows that name, so no block is found.
  EXPECT_FALSE(withControl("no controls here", "low_boost", "1"));
}

TEST(SinkConfig, LeavesCommentsAlone) {
  // A user's notes inside the blocks: "low_boost" and target.object in a
  // comment are not entries.
  std::string text = kSink;
  // The note goes in before "enabled" and takes over its indent; the spaces after the newline
  // indent "enabled" again.
  text.insert(text.find("\"enabled\""), "# \"low_boost\" = 3 was too little\n                            ");
  // The four spaces before '=' and the value pick the playback side's node.name, not the capture
  // side's.
  text.insert(text.find("node.name    = \"effect_output"), "# target.object = \"old\"\n                ");
  const std::optional<std::string> changed = withControl(text, "low_boost", "9");
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->find("# \"low_boost\" = 3 was too little"), std::string::npos);
  // The real entry changed although the commented one comes first in the block.
  EXPECT_NE(changed->find("\"low_boost\"     = 9"), std::string::npos);
  EXPECT_EQ(sinkControls(text).size(), 3u);
  EXPECT_FALSE(sinkTarget(text));
  const std::optional<std::string> pinned = withTarget(text, std::string("speakers"));
  ASSERT_TRUE(pinned);
  EXPECT_EQ(sinkTarget(*pinned), "speakers");
  // Freeing the output removes the line that pinning added and leaves the commented target.object
  // where it was.
  EXPECT_EQ(withTarget(*pinned, std::nullopt), text);
}

TEST(SinkConfig, PinsTheOutputToADeviceAndFreesItAgain) {
  EXPECT_FALSE(sinkTarget(kSink));
  const std::optional<std::string> pinned = withTarget(kSink, std::string("alsa_output.usb"));
  ASSERT_TRUE(pinned);
  std::string expected = kSink;
  // The block's first entry, indented as the next.
  const std::string line = "playback.props = {";
  // Sixteen spaces, the indent of the node.name line that follows in the block.
  expected.insert(expected.find(line) + line.size(), "\n                target.object = \"alsa_output.usb\"");
  EXPECT_EQ(*pinned, expected);
  EXPECT_EQ(sinkTarget(*pinned), "alsa_output.usb");
  // Pinned again elsewhere: one target, the new one.
  const std::optional<std::string> moved = withTarget(*pinned, std::string("speakers"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(sinkTarget(*moved), "speakers");
  // The old device must be gone from the whole text, since a second target.object line would still
  // hold it.
  EXPECT_EQ(moved->find("alsa_output.usb"), std::string::npos);
  // Following again: the text as it was.
  EXPECT_EQ(withTarget(*moved, std::nullopt), std::string(kSink));
  // Freeing an output that was not pinned succeeds and changes nothing.
  EXPECT_EQ(withTarget(kSink, std::nullopt), std::string(kSink));
  // With no playback.props block there is nowhere to put the target, so the result is empty, not
  // the text unchanged.
  EXPECT_FALSE(withTarget("context.modules = [ ]", std::string("x")));
}

TEST(SinkConfig, WritesControlValuesAsTheFloatsTheySet) {
  struct Case {
    const char* given;
    const char* written;  // empty: refused
  };
  // "1e3" and "+2" show that the number is written anew, not copied. "1e40" is refused because it
  // does not fit a float, "1x" because of what follows the number.
  const Case cases[] = {
      {"9", "9"},       {"0.7", "0.7"},  {"-3.25", "-3.25"}, {"1e3", "1000"}, {"+2", "2"},
      {"0.1", "0.1"},   {"", ""},        {"nine", ""},       {"1x", ""},      {"nan", ""},
      {"inf", ""},      {"1e40", ""},    {"-inf", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const std::optional<std::string> text = controlValueText(c.given);
    if (*c.written == '\0') {
      EXPECT_FALSE(text);
    } else {
      EXPECT_EQ(text, std::string(c.written));
    }
  }
}

}  // namespace
}  // namespace velcvx::tools::pipewire
