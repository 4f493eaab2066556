// Tests of `cvx settings` and `cvx blob` against a private store: what each
// command writes, what the product's own settings readers then make of it,
// and the exit codes.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/filterbank/builtin_tables.h"
#include "engine/core/fixed_point.h"
#include "platform/testing/registry_test_support.h"
#include "settings/settings_store.h"
#include "tuning/tuning.h"
#include "toolkit/cli_support.h"
#include "tools/cli/commands.h"
#include "toolkit/product_view.h"

namespace velcvx::tools {
namespace {

namespace fs = std::filesystem;
namespace bm = velcvx::tuning;
using velcvx::platform::registry_test::TempRegistryRoot;

// The two streams are kept apart because the tests look for reports in out, and for refusals and
// warnings in err.
struct Result {
  int code;
  std::string out;
  std::string err;
};

// Calls a command's entry function in this process, with "cmd" at argv[0] so that the arguments
// proper begin at index 1. The pointers in argv point into the strings of all, so all must not
// change once they are taken. The closing null follows the C convention for argv and is not
// counted in the argc passed.
Result run(int (*command)(int, char**), const std::vector<std::string>& args) {
  std::vector<std::string> all = {"cmd"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // googletest allows one capture per stream at a time, so run cannot be nested, and both captures
  // must be fetched before the next call begins.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = command(static_cast<int>(all.size()), argv.data());
  return Result{code, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

Result settings(const std::vector<std::string>& args) { return run(runSettings, args); }
Result blobCmd(const std::vector<std::string>& args) { return run(runBlob, args); }
Result reg(const std::vector<std::string>& args) { return run(runReg, args); }

// Maps a table index to the matching array of the engine's set. The order here has to follow the
// blob's own table order, because expectLoaded uses one index for both sides. The returned pointer
// leads into set and is good for as long as set lives.
const int32_t* setTable(const CoefficientSet& set, int table) {
  const int32_t* tables[bm::kTables] = {set.b0, set.b1, set.b2, set.negA1, set.negA2};
  return tables[table];
}

// The loaded set holds exactly the blob's tables through the Q28 rule.
void expectLoaded(const CoefficientSet& set, const bm::Blob& blob) {
  // ASSERT_EQ returns from this helper at the first mismatch, so one wrong table gives one failure
  // instead of hundreds. The calling test carries on after it.
  for (int t = 0; t < bm::kTables; ++t) {
    for (int j = 0; j < bm::kEntries; ++j) {
      SCOPED_TRACE(testing::Message() << bm::tableName(t) << " element " << j);
      ASSERT_EQ(setTable(set, t)[j], fixed::floatToQ28(blob.tables[t][j]));
    }
  }
}

// googletest builds a new fixture for each test, so no test sees the store or the files of
// another. Files go into the base folder of the temporary store.
class TuneCommandTest : public testing::Test {
 protected:
  fs::path file(const char* name) const { return store_.base() / name; }

  // A file that cannot be opened comes back as an empty vector, not as a failure, so a missing
  // file shows up in the comparison that follows.
  std::vector<uint8_t> readBytes(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Opening truncates, so a second write to the same path replaces the first. The stream closes on
  // return, which puts the bytes in the file before a command opens it.
  void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) const {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  TempRegistryRoot store_;
};

TEST_F(TuneCommandTest, ResetWritesSettingsTheProductRunsWithItsDefaults) {
  EXPECT_EQ(settings({"show"}).code, cli::kExitFailure);  // empty store: the effect does not run
  ASSERT_EQ(settings({"reset"}).code, cli::kExitOk);
  // The view is taken after the reset, because it reflects the store as it stands at the call.
  const ProductView view = readAsProduct();
  EXPECT_TRUE(view.effectEnabled);
  EXPECT_EQ(view.config.section3Enabled, 0);
  // Reading the default blob leaves the equaliser's words at the defaults.
  const int32_t defaults[] = {1, 14, 515, 25844};
  for (int w = 0; w < kFilterBankWordCount; ++w) {
    SCOPED_TRACE(w);
    EXPECT_EQ(view.config.section2.params[w], defaults[w]);
  }
  expectLoaded(view.loadedSet, bm::builtinBlob());
  // slopeSelect is compared by itself because expectLoaded covers the five coefficient tables and
  // nothing else.
  EXPECT_EQ(view.loadedSet.slopeSelect, factorySet.slopeSelect);

  const Result shown = settings({"show"});
  EXPECT_EQ(shown.code, cli::kExitOk);
  EXPECT_NE(shown.out.find("the effect runs"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("checks: passed"), std::string::npos) << shown.out;
}

TEST_F(TuneCommandTest, SetSwitchesEachValueByName) {
  ASSERT_EQ(settings({"reset"}).code, cli::kExitOk);
  struct Case {
    const char* name;
    const char* state;
    const WCHAR* value;
    uint32_t word;
    bool effectRuns;
  };
  // The rows run in order on one store with no reset between them, so each builds on the last.
  // They end with enabled on, log on and auto-volume off, which is the state the checks after the
  // loop expect; reordering the rows can break those.
  const Case kCases[] = {
      {"auto-volume", "on", kValueAutoVolume, 1, true},
      {"auto-volume", "off", kValueAutoVolume, 0, true},
      {"log", "on", kValueLog, 1, true},
      {"enabled", "off", kValueClarivoxEnabled, 0, false},
      {"enabled", "on", kValueClarivoxEnabled, 1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.state);
    ASSERT_EQ(settings({"set", c.name, c.state}).code, cli::kExitOk);
    const cli::StoredValue stored = cli::readSetting(c.value);
    ASSERT_TRUE(stored.present());
    EXPECT_EQ(stored.type, static_cast<DWORD>(REG_DWORD));
    // The size is asserted before data[0] is read. A REG_DWORD is stored low byte first, so the
    // first byte carries the 0 or 1.
    ASSERT_EQ(stored.data.size(), 4u);
    EXPECT_EQ(stored.data[0], c.word);
    EXPECT_EQ(readAsProduct().effectEnabled, c.effectRuns);
    // The exit code of show follows whether the effect runs, not whether the settings could be
    // printed: switching enabled off makes it fail although nothing is malformed.
    EXPECT_EQ(settings({"show"}).code, c.effectRuns ? cli::kExitOk : cli::kExitFailure);
  }
  const ProductView view = readAsProduct();
  EXPECT_TRUE(view.logSwitch);
  EXPECT_EQ(view.config.section3Enabled, 0);
}

TEST_F(TuneCommandTest, ShowNamesTheValueTheProductRefuses) {
  ASSERT_EQ(settings({"reset"}).code, cli::kExitOk);
  // Stored through the helper, because the set command takes a state word and has no way to spell
  // 2.
  ASSERT_EQ(cli::writeDwordSetting(kValueAutoVolume, 2), ERROR_SUCCESS);
  const Result shown = settings({"show"});
  EXPECT_EQ(shown.code, cli::kExitFailure);
  // The text is cut from the value's name to the end of that line, so "refuses" must stand beside
  // this value and not elsewhere in the report. The position is asserted first because substr
  // throws when its start lies past the end. Were there no newline, the length would be huge and
  // substr would stop at the end of the text.
  const std::size_t line = shown.out.find("AutoVolumeAdjustmentEnabled");
  ASSERT_NE(line, std::string::npos);
  const std::string text = shown.out.substr(line, shown.out.find('\n', line) - line);
  EXPECT_NE(text.find("refuses"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("does not run"), std::string::npos) << shown.out;
}

TEST_F(TuneCommandTest, UsageErrorsExitWithTwo) {
  // In order: no verb, an unknown verb, a missing state, an unknown name, an unknown state, a
  // surplus operand and an unknown option.
  const std::vector<std::vector<std::string>> kSettings = {
      {}, {"frobnicate"}, {"set", "enabled"}, {"set", "volume", "on"}, {"set", "log", "maybe"},
      {"show", "extra"}, {"--bogus", "show"}};
  for (const auto& args : kSettings) {
    // The empty argument list is a case of its own, and args[0] would be out of bounds for it.
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(settings(args).code, cli::kExitUsage);
  }
  // Malformed or impossible numbers count as usage errors here: a section of two numbers, a centre
  // of 0 or 30000 Hz, a negative rate. That differs from a section that is merely outside the
  // offered ranges, such as a centre of 10 Hz, which is made with a warning.
  const std::vector<std::vector<std::string>> kBlob = {
      {}, {"make"}, {"make", "--section0", "544,12"}, {"make", "--section1", "0,12,1", "x"},
      {"make", "--rate", "-1", "x"}, {"make", "--section0", "30000,3,1", "x"},
      {"show"}, {"show", "a", "b"}, {"diff", "a"}, {"diff", "-", "-"}, {"twiddle"}};
  for (const auto& args : kBlob) {
    SCOPED_TRACE(args.empty() ? "(none)" : args.back());
    EXPECT_EQ(blobCmd(args).code, cli::kExitUsage);
  }
}

// A tuning made as a .reg file, imported as any .reg file is, reaches the
// product: its readers accept it and load exactly the designed tables.
TEST_F(TuneCommandTest, RegFileFromMakeImportsAndTheProductTakesIt) {
  // Both encodings go through the same store, so each round has to undo what the one before left
  // in it.
  for (const bool utf8 : {false, true}) {
    SCOPED_TRACE(utf8 ? "UTF-8" : "UTF-16LE");
    // This test never resets the store, so the switches are set by hand; effectEnabled is expected
    // to be true once the blob arrives.
    ASSERT_EQ(settings({"set", "enabled", "on"}).code, cli::kExitOk);
    ASSERT_EQ(settings({"set", "auto-volume", "off"}).code, cli::kExitOk);
    // Removes the blob of the previous round, which would otherwise let the second import pass
    // without doing anything. The result is ignored because in the first round there is no value
    // to delete.
    reg({"delete", cli::kSettingsKeyDisplay, "ClarivoxData"});
    const fs::path regFile = file(utf8 ? "tuning8.reg" : "tuning.reg");
    std::vector<std::string> make = {"make", "--section1", "3000,15,0.8", "--input-gain", "-3.25",
                                     "--ceiling", "12", "--slope-select", "300", "--reg",
                                     regFile.string()};
    if (utf8) make.push_back("--utf8");
    const Result made = blobCmd(make);
    ASSERT_EQ(made.code, cli::kExitOk) << made.err;
    EXPECT_FALSE(readAsProduct().blobAccepted);  // nothing in the store yet

    const Result imported = reg({"import", regFile.string()});
    ASSERT_EQ(imported.code, cli::kExitOk) << imported.err;

    // The expected blob is designed straight from the numbers given on the command line, without
    // passing through the command or the .reg text. The header takes input gain, output gain,
    // ceiling and slope select in that order.
    bm::Tuning tuning = bm::builtinTuning();
    tuning.sections[1] = {3000.0, 15.0, 0.8};
    tuning.header = {-3.25f, 0.0f, 12, 300};
    const bm::Blob expected = bm::designBlob(tuning);
    const ProductView view = readAsProduct();
    EXPECT_TRUE(view.blobAccepted);
    EXPECT_TRUE(view.effectEnabled);
    EXPECT_EQ(view.config.section2.params[kWordBoostCeilingDb], 12);
    // The gain word counts tenths of a decibel: -3.25 dB is -32.5 tenths and arrives as -32, not
    // -33. The ceiling above it stays in whole decibels.
    EXPECT_EQ(view.config.section2.params[kWordInputGain], -32);
    EXPECT_EQ(view.config.section2.params[kWordOutputGain], 0);
    EXPECT_EQ(view.loadedSet.slopeSelect, 300);
    expectLoaded(view.loadedSet, expected);
    // Compares the stored bytes as well, since two floats that differ slightly can give the same
    // Q28 value and would pass expectLoaded.
    EXPECT_EQ(cli::readSetting(kValueClarivoxData).data, bm::encode(expected));
  }
}

TEST_F(TuneCommandTest, MakeToTheStoreAndToAFileGiveTheSameBlob) {
  const fs::path out = file("builtin.bin");
  // One run writes both places, so the file and the stored value come from the same design and can
  // be compared byte for byte.
  ASSERT_EQ(blobCmd({"make", "--to-store", out.string()}).code, cli::kExitOk);
  const std::vector<uint8_t> bytes = readBytes(out);
  EXPECT_EQ(bytes, bm::encode(bm::builtinBlob()));
  EXPECT_EQ(cli::readSetting(kValueClarivoxData).data, bytes);
  // An existing file is kept unless --force.
  EXPECT_EQ(blobCmd({"make", "--ceiling", "10", out.string()}).code, cli::kExitFailure);
  // The refused run must leave the old content whole, not truncated. The forced run after it uses
  // a ceiling of 10, which changes the header, so differing bytes prove that the file was
  // rewritten.
  EXPECT_EQ(readBytes(out), bytes);
  EXPECT_EQ(blobCmd({"make", "--ceiling", "10", "--force", out.string()}).code, cli::kExitOk);
  EXPECT_NE(readBytes(out), bytes);
}

TEST_F(TuneCommandTest, MakeRefusesABlobThatFailsItsChecks) {
  const fs::path out = file("loud.bin");
  // A gain of 30 dB fails the blob's checks. The refusal must name the field and leave no file
  // behind, while --no-check writes the same blob to the same path.
  const Result refused = blobCmd({"make", "--input-gain", "30", out.string()});
  EXPECT_EQ(refused.code, cli::kExitFailure);
  EXPECT_NE(refused.err.find("inputGainDb"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(blobCmd({"make", "--input-gain", "30", "--no-check", out.string()}).code, cli::kExitOk);
  EXPECT_TRUE(fs::exists(out));
}

// A section outside the ranges the plugin and the page offer is made, with a
// warning naming the field and the range; one inside them draws none.
TEST_F(TuneCommandTest, MakeWarnsOfASectionOutsideTheOfferedRanges) {
  struct Case {
    const char* section;
    const char* warning;  // empty: none
  };
  // The first three rows each break one range: boost, centre, q. The last sits on the upper end of
  // two ranges at once, a boost of 24 dB and a q of 10.
  const Case kCases[] = {
      {"1000,30,1", "warning: section 1: fullBoostDb is 30 dB, outside -24..24 dB"},
      {"10,6,1", "warning: section 1: centreHz is 10 Hz, outside 20..20000 Hz"},
      {"1000,6,12", "warning: section 1: q is 12, outside 0.1..10"},
      {"1000,24,10", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.section);
    const fs::path out = file("wide.bin");
    // The rows share one output file, so --force is needed from the second row on. A warning does
    // not alter the exit code.
    const Result made = blobCmd({"make", "--force", "--section1", c.section, out.string()});
    EXPECT_EQ(made.code, cli::kExitOk) << made.err;
    if (*c.warning == '\0') {
      EXPECT_EQ(made.err.find("warning"), std::string::npos) << made.err;
    } else {
      EXPECT_NE(made.err.find(c.warning), std::string::npos) << made.err;
    }
  }
}

TEST_F(TuneCommandTest, ShowPassesGoodBlobsAndNamesTheFirstOffenderOfBadOnes) {
  const fs::path good = file("good.bin");
  writeBytes(good, bm::encode(bm::builtinBlob()));
  const Result passed = blobCmd({"show", good.string()});
  EXPECT_EQ(passed.code, cli::kExitOk) << passed.out;
  EXPECT_NE(passed.out.find("+19.00 dB at 2525 Hz"), std::string::npos) << passed.out;

  bm::Blob bad = bm::builtinBlob();
  // Two faults are planted in different tables and sections, and the report must name both. A
  // negA2 of -1.5 means a2 = 1.5; a2 is the product of the two poles, so at least one lies outside
  // the unit circle.
  bad.at(bm::kB2, 1, 17) = std::numeric_limits<float>::quiet_NaN();
  bad.at(bm::kNegA2, 0, 3) = -1.5f;
  const fs::path badFile = file("bad.bin");
  writeBytes(badFile, bm::encode(bad));
  const Result failed = blobCmd({"show", badFile.string()});
  EXPECT_EQ(failed.code, cli::kExitFailure);
  EXPECT_NE(failed.out.find("b2 section 1 column 17: NaN"), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("-a2 section 0 column 3: unstable"), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("the product: refused"), std::string::npos) << failed.out;

  std::vector<uint8_t> shortBlob = bm::encode(bm::builtinBlob());
  shortBlob.pop_back();
  writeBytes(badFile, shortBlob);
  const Result wrongSize = blobCmd({"show", badFile.string()});
  EXPECT_EQ(wrongSize.code, cli::kExitFailure);
  // 5 tables of 2 sections by 401 columns of 4-byte floats make 16040 bytes, and the header of
  // four 4-byte fields adds 16, which gives 16056. Dropping one byte leaves 16055.
  EXPECT_NE(wrongSize.out.find("16055 bytes, not 16056"), std::string::npos) << wrongSize.out;

  EXPECT_EQ(blobCmd({"show", "--from-store"}).code, cli::kExitFailure);  // nothing stored
  ASSERT_EQ(settings({"reset"}).code, cli::kExitOk);
  EXPECT_EQ(blobCmd({"show", "--from-store"}).code, cli::kExitOk);
}

// A blob of nothing but zeros passes every check and the product takes it,
// and then mutes the audio: blob show, settings show and an import that puts
// it in the store take it as they take any good blob, and each says that it
// outputs silence. A blob that sounds gets no such word.
TEST_F(TuneCommandTest, ASilentTuningIsAcceptedAndEveryFrontEndSaysSo) {
  // One phrase serves the positive and the negative checks alike, so a change of the wording
  // breaks the positive ones instead of letting the negative ones pass unnoticed.
  constexpr const char* kSilence = "this tuning outputs silence";
  bm::Blob silent = bm::builtinBlob();
  // Clears the coefficients and leaves the built-in header in place. With the b tables at zero no
  // input reaches the output, and with the feedback tables at zero nothing rings on.
  silent.tables = {};
  const fs::path silentFile = file("silent.bin");
  writeBytes(silentFile, bm::encode(silent));
  const fs::path goodFile = file("good.bin");
  writeBytes(goodFile, bm::encode(bm::builtinBlob()));

  const Result shown = blobCmd({"show", silentFile.string()});
  EXPECT_EQ(shown.code, cli::kExitOk) << shown.out;
  EXPECT_NE(shown.out.find("checks: passed"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(kSilence), std::string::npos) << shown.out;
  const Result good = blobCmd({"show", goodFile.string()});
  EXPECT_EQ(good.out.find(kSilence), std::string::npos) << good.out;

  ASSERT_EQ(settings({"reset"}).code, cli::kExitOk);
  const Result soundingSettings = settings({"show"});
  EXPECT_EQ(soundingSettings.out.find(kSilence), std::string::npos) << soundingSettings.out;
  // Replaces the blob alone; the switches written by the reset stay on, so the effect still counts
  // as running.
  ASSERT_EQ(cli::writeSetting(kValueClarivoxData, REG_BINARY, bm::encode(silent)), ERROR_SUCCESS);
  EXPECT_TRUE(readAsProduct().effectEnabled);
  const Result silentSettings = settings({"show"});
  EXPECT_EQ(silentSettings.code, cli::kExitOk) << silentSettings.out;
  EXPECT_NE(silentSettings.out.find(kSilence), std::string::npos) << silentSettings.out;

  // The silent settings exported, the built-in ones back, then imported.
  const fs::path regFile = file("silent.reg");
  // The export has to come before the reset. With the built-in blob back in the store, finding the
  // silent one afterwards can be due to nothing but the import.
  ASSERT_EQ(reg({"export", cli::kSettingsKeyDisplay, regFile.string()}).code, cli::kExitOk);
  ASSERT_EQ(settings({"reset"}).code, cli::kExitOk);
  const Result imported = reg({"import", regFile.string()});
  ASSERT_EQ(imported.code, cli::kExitOk) << imported.err;
  EXPECT_NE(imported.err.find(kSilence), std::string::npos) << imported.err;
  EXPECT_EQ(cli::readSetting(kValueClarivoxData).data, bm::encode(silent));
  EXPECT_TRUE(readAsProduct().effectEnabled);

  // An import of sounding settings says nothing of silence.
  ASSERT_EQ(settings({"reset"}).code, cli::kExitOk);
  const fs::path soundingReg = file("sounding.reg");
  ASSERT_EQ(reg({"export", cli::kSettingsKeyDisplay, soundingReg.string()}).code, cli::kExitOk);
  // The store holds the silent blob again before the sounding file is imported, so the missing
  // message shows that the import speaks of the settings it brings and not of those it replaces.
  ASSERT_EQ(cli::writeSetting(kValueClarivoxData, REG_BINARY, bm::encode(silent)), ERROR_SUCCESS);
  const Result sounding = reg({"import", soundingReg.string()});
  ASSERT_EQ(sounding.code, cli::kExitOk) << sounding.err;
  EXPECT_EQ(sounding.err.find(kSilence), std::string::npos) << sounding.err;
}

// One verdict on a tuning: the product, settings show and blob show agree,
// for tunings whose filters are unstable in one column or in all.
TEST_F(TuneCommandTest, AnUnstableTuningIsRefusedByTheProductAndBothShows) {
  struct Case {
    const char* what;
    bool allColumns;
    float negA1, negA2;
    bool accepted;
  };
  // The tables hold negated coefficients, so the poles solve z^2 - negA1*z - negA2 = 0. With 1.9
  // and 0.5 they are about 2.13 and -0.23, the first far outside the unit circle. With 0 and -1
  // they are +j and -j, on the circle, which already counts as unstable. With -0.999 the radius is
  // the root of 0.999, about 0.9995, just inside.
  const Case kCases[] = {
      {"every -a1 1.9 and -a2 0.5 (played full-scale noise)", true, 1.9f, 0.5f, false},
      {"section 1 column 200 with poles on the circle", false, 0.0f, -1.0f, false},
      {"section 1 column 200 just inside", false, 0.0f, -0.999f, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(settings({"reset"}).code, cli::kExitOk);
    bm::Blob blob = bm::builtinBlob();
    for (int s = 0; s < bm::kSections; ++s) {
      for (int col = 0; col < bm::kColumns; ++col) {
        // Unless the case covers every column, only column 200 of section 1 is changed and the
        // rest keep the built-in values. One bad column is thus enough to have the whole blob
        // refused.
        if (!c.allColumns && (s != 1 || col != 200)) continue;
        blob.at(bm::kNegA1, s, col) = c.negA1;
        blob.at(bm::kNegA2, s, col) = c.negA2;
      }
    }
    const std::vector<uint8_t> bytes = bm::encode(blob);
    // Written directly to the store, so the checks that make runs on a blob do not stand in the
    // way of an unstable one.
    ASSERT_EQ(cli::writeSetting(kValueClarivoxData, REG_BINARY, bytes), ERROR_SUCCESS);
    EXPECT_EQ(readAsProduct().effectEnabled, c.accepted);
    const Result shown = settings({"show"});
    EXPECT_EQ(shown.code, c.accepted ? cli::kExitOk : cli::kExitFailure) << shown.out;
    // Comparing the search result with accepted tests both directions: the phrase must be present
    // when the tuning is taken and absent when it is refused.
    EXPECT_EQ(shown.out.find("the effect runs") != std::string::npos, c.accepted) << shown.out;
    const Result blobShown = blobCmd({"show", "--from-store"});
    EXPECT_EQ(blobShown.code, c.accepted ? cli::kExitOk : cli::kExitFailure) << blobShown.out;
    if (!c.accepted) {
      EXPECT_NE(blobShown.out.find("the product: refused"), std::string::npos) << blobShown.out;
      EXPECT_NE(blobShown.out.find("unstable"), std::string::npos) << blobShown.out;
    }
  }
}

TEST_F(TuneCommandTest, DiffExitsZeroForEqualBlobsAndOneForDifferentOnes) {
  const fs::path a = file("a.bin");
  const fs::path b = file("b.bin");
  ASSERT_EQ(blobCmd({"make", a.string()}).code, cli::kExitOk);
  ASSERT_EQ(blobCmd({"make", "--section0", "544,12,1", b.string()}).code, cli::kExitOk);
  // The built-in description designs the built-in set exactly.
  const Result same = blobCmd({"diff", a.string(), b.string()});
  EXPECT_EQ(same.code, cli::kExitOk) << same.out;
  EXPECT_NE(same.out.find("identical"), std::string::npos);

  // b.bin exists from the step above, hence --force. Moving the centre of section 0 from 544 to
  // 600 Hz must alter each of its 401 columns and leave section 1 untouched.
  ASSERT_EQ(blobCmd({"make", "--force", "--section0", "600,12,1", b.string()}).code, cli::kExitOk);
  const Result differ = blobCmd({"diff", a.string(), b.string()});
  EXPECT_EQ(differ.code, cli::kExitFailure);
  EXPECT_NE(differ.out.find("section 0: 401 of 401 columns differ"), std::string::npos) << differ.out;
  EXPECT_NE(differ.out.find("section 1: identical"), std::string::npos) << differ.out;

  ASSERT_EQ(settings({"reset"}).code, cli::kExitOk);
  // With --from-store the store takes the place of one of the two files, so a single path is
  // given. The reset blob and a.bin, made without options, are both the built-in tuning.
  EXPECT_EQ(blobCmd({"diff", "--from-store", a.string()}).code, cli::kExitOk);
}

}  // namespace
}  // namespace velcvx::tools
