// The stream processor on one thread: buffers, frame-count changes, pending
// configurations, failures and the capture files, checked against an
// engine driven directly.
#include "apo/stream_processor.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>

#include <csignal>
#endif

#include <filesystem>
#include <memory>
#include <vector>

#include "apo/testing/stream_test_support.h"

namespace velcvx {
namespace {

using namespace stream_test;
using settings_test::writeDword;
using settings_test::writeString;

// The declaration order matters: captures_ is built from root_'s base path, so root_ must come
// first, and it is destroyed last. Each test gets a fresh pair.
class StreamProcessorTest : public testing::Test {
 protected:
  TempRegistryRoot root_;
  CaptureDirectory captures_{root_.base()};
};

TEST_F(StreamProcessorTest, StartsWithAZeroConfigurationAndNoCapture) {
  // Built with create() directly and with no Log value written by the test, so this is the state
  // before any settings or initEngine call.
  const auto processor = StreamProcessor::create();
  ASSERT_NE(processor, nullptr);
  const EngineConfig config = configOf(*processor);
  EXPECT_TRUE(testing_support::sameEngineConfig(config, EngineConfig{}));
  EXPECT_FALSE(processor->configDirty());
  EXPECT_FALSE(processor->inputCaptureOpen());
  EXPECT_FALSE(processor->outputCaptureOpen());
}

TEST_F(StreamProcessorTest, RefusesMissingBuffersAndEmptyCountsWithoutWriting) {
  const auto processor = lockedProcessor();
  ASSERT_NE(processor, nullptr);
  std::vector<float> input = Signal().next(480);
  struct Case {
    const char* what;
    bool nullInput, nullOutput;
    uint32_t frames, channels;
  };
  const Case kCases[] = {
      {"null input", true, false, 480, 2},
      {"null output", false, true, 480, 2},
      {"0 frames", false, false, 0, 2},
      {"0 channels", false, false, 480, 0},
  };
  // The sentinel fill exposes any write to the output, a pass-through copy included. In the "0
  // frames" row, comparing frame counts before checking the arguments would store 0 over the
  // configured 480, which the last expectation would catch.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<float> output = sentinel(input.size());
    EXPECT_FALSE(processor->processBuffer(c.nullInput ? nullptr : input.data(),
                                          c.nullOutput ? nullptr : output.data(), c.frames, c.channels));
    EXPECT_EQ(output, sentinel(input.size()));
    EXPECT_EQ(configOf(*processor).framesPerBuffer, 480);  // no engine call either
  }
}

// The engine re-initialises when the host's frame count differs from the
// configuration's, and only then.
TEST_F(StreamProcessorTest, AFrameCountChangeReinitialisesTheEngineOnce) {
  const auto processor = lockedProcessor(44100);
  ASSERT_NE(processor, nullptr);
  EngineConfig config = configOf(*processor);
  EXPECT_EQ(config.framesPerBuffer, 480);
  // The reference starts at 441 at once, while the processor starts at 480 and switches during its
  // first call. Equal output from the first buffer on shows that the switch leaves a freshly
  // prepared engine.
  config.framesPerBuffer = 441;
  ReferenceEngine reference;
  ASSERT_TRUE(reference.initialize(config));

  Signal signal(44100.0);
  bool sawAudio = false;
  for (int buffer = 0; buffer < 8; ++buffer) {
    SCOPED_TRACE(buffer);
    const std::vector<float> input = signal.next(441);
    std::vector<float> output = sentinel(input.size());
    ASSERT_TRUE(processor->processBuffer(input.data(), output.data(), 441, 2));
    // A re-initialisation per buffer would give silence throughout.
    ASSERT_EQ(output, reference.process(input));
    for (const float s : output) sawAudio |= s != 0.0f;
  }
  // Guards against a comparison of silence with silence. Eight buffers of 441 frames are 3528
  // frames, more than the engine's longest latency of 1024 + 240 = 1264, so sound must have come
  // out.
  EXPECT_TRUE(sawAudio);
  EXPECT_EQ(configOf(*processor).framesPerBuffer, 441);
}

TEST_F(StreamProcessorTest, ABufferOf1024FramesIsOneChunk) {
  const auto processor = lockedProcessor();
  ASSERT_NE(processor, nullptr);
  EngineConfig config = configOf(*processor);
  // 1024 equals kChunkFrames, the largest size that runBuffer passes on in a single processChunk
  // call; its 2048 samples match what the engine expects per call.
  config.framesPerBuffer = 1024;
  ReferenceEngine reference;
  ASSERT_TRUE(reference.initialize(config));
  Signal signal;
  for (int buffer = 0; buffer < 3; ++buffer) {
    SCOPED_TRACE(buffer);
    const std::vector<float> input = signal.next(1024);
    std::vector<float> output = sentinel(input.size());
    ASSERT_TRUE(processor->processBuffer(input.data(), output.data(), 1024, 2));
    EXPECT_EQ(output, reference.process(input));
  }
}

// The engine takes at most one block per call, whatever the configuration
// says: a buffer of two blocks, under a configuration set to its size while
// the engine runs one block per call, passes through whole.
TEST_F(StreamProcessorTest, ABufferLongerThanOneBlockIsNeverCutIntoCalls) {
  const auto processor = lockedProcessor();
  ASSERT_NE(processor, nullptr);
  Signal signal;
  {
    const std::vector<float> input = signal.next(1024);
    std::vector<float> output = sentinel(input.size());
    ASSERT_TRUE(processor->processBuffer(input.data(), output.data(), 1024, 2));
  }
  EngineConfig config = configOf(*processor);
  config.framesPerBuffer = 2048;
  processor->setConfig(config);
  const std::vector<float> input = signal.next(2048);
  std::vector<float> output = sentinel(input.size());
  EXPECT_FALSE(processor->processBuffer(input.data(), output.data(), 2048, 2));
  EXPECT_EQ(output, input);
}

// More than 1024 frames: the engine refuses, the buffer passes through
// (never stale output), and so do later buffers of that size until the size
// changes to one the engine accepts.
TEST_F(StreamProcessorTest, AnOversizedBufferPassesThroughUntilTheSizeChanges) {
  const auto processor = lockedProcessor();
  ASSERT_NE(processor, nullptr);
  Signal signal;
  // The two passes fail in different places. The first stores 1025 and is refused by prepare; the
  // second finds the count unchanged, skips prepare and fails at its first chunk, with nothing
  // done yet, so the whole input is copied.
  for (int buffer = 0; buffer < 2; ++buffer) {
    SCOPED_TRACE(buffer);
    const std::vector<float> input = signal.next(1025);
    std::vector<float> output = sentinel(input.size());
    EXPECT_FALSE(processor->processBuffer(input.data(), output.data(), 1025, 2));
    EXPECT_EQ(output, input);
    EXPECT_EQ(configOf(*processor).framesPerBuffer, 1025);
  }
  {
    SCOPED_TRACE("in place");
    std::vector<float> buffer = signal.next(2000);
    // The copy is taken first because input and output share memory. passThrough does nothing for
    // equal pointers, so the samples must simply stay as they were.
    const std::vector<float> input = buffer;
    EXPECT_FALSE(processor->processBuffer(buffer.data(), buffer.data(), 2000, 2));
    EXPECT_EQ(buffer, input);
  }
  ReferenceEngine reference;
  EngineConfig config = configOf(*processor);
  // Going from 2000 back to 480 prepares the engine again. It must then match a reference that
  // starts from nothing, with no trace of the refused sound.
  config.framesPerBuffer = 480;
  ASSERT_TRUE(reference.initialize(config));
  for (int buffer = 0; buffer < 4; ++buffer) {
    SCOPED_TRACE(buffer);
    const std::vector<float> input = signal.next(480);
    std::vector<float> output = sentinel(input.size());
    ASSERT_TRUE(processor->processBuffer(input.data(), output.data(), 480, 2));
    EXPECT_EQ(output, reference.process(input));
  }
}

TEST_F(StreamProcessorTest, InPlaceBuffersReceiveTheProcessedSamples) {
  const auto processor = lockedProcessor();
  ASSERT_NE(processor, nullptr);
  ReferenceEngine reference;
  ASSERT_TRUE(reference.initialize(configOf(*processor)));
  Signal signal;
  for (int buffer = 0; buffer < 5; ++buffer) {
    SCOPED_TRACE(buffer);
    std::vector<float> samples = signal.next(480);
    // The expected output has to be computed first: the next call overwrites samples, which are
    // also its input.
    const std::vector<float> expected = reference.process(samples);
    ASSERT_TRUE(processor->processBuffer(samples.data(), samples.data(), 480, 2));
    EXPECT_EQ(samples, expected);
  }
}

// Only stereo is processed: another channel count would make the engine read
// and write past the buffers. It passes through instead.
TEST_F(StreamProcessorTest, OtherChannelCountsPassThrough) {
  const auto processor = lockedProcessor();
  ASSERT_NE(processor, nullptr);
  for (const uint32_t channels : {1u, 3u, 8u}) {
    SCOPED_TRACE(channels);
    std::vector<float> input(std::size_t{channels} * 1024);
    // The values repeat every 97 samples, so a copy shifted by less than that would compare
    // unequal.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 97) / 100.0f;
    std::vector<float> output = sentinel(input.size());
    // The channel check comes before the frame-count check, so these calls neither store 1024 nor
    // prepare the engine. The copy covers channels x frames samples, 3072 for three channels.
    EXPECT_FALSE(processor->processBuffer(input.data(), output.data(), 1024, channels));
    EXPECT_EQ(output, input);
  }
}

// A pending configuration is applied before the next chunk; one the engine
// refuses leaves the buffer unprocessed (passed through) and stays pending,
// so the next buffer tries again.
TEST_F(StreamProcessorTest, APendingConfigurationIsAppliedBeforeTheNextChunk) {
  const auto processor = lockedProcessor();
  ASSERT_NE(processor, nullptr);
  ReferenceEngine reference;
  EngineConfig config = configOf(*processor);
  ASSERT_TRUE(reference.initialize(config));
  Signal signal;
  // Runs one buffer through the processor and checks it. The reference is fed only when processing
  // is expected: a refused buffer never enters the processor's engine, and feeding it to the
  // reference would put the two out of step.
  auto run = [&](bool expectProcessed) {
    const std::vector<float> input = signal.next(480);
    std::vector<float> output = sentinel(input.size());
    EXPECT_EQ(processor->processBuffer(input.data(), output.data(), 480, 2), expectProcessed);
    if (expectProcessed) {
      EXPECT_EQ(output, reference.process(input));
    } else {
      EXPECT_EQ(output, input);
    }
  };
  // 4 x 480 = 1920 frames, so the engine is already giving out sound when the refused change
  // arrives.
  for (int buffer = 0; buffer < 4; ++buffer) run(true);

  {
    SCOPED_TRACE("refused apply");
    EngineConfig bad = config;
    // framesPerBuffer stays 480, so the buffer gets past the frame-count check and the refusal
    // comes from apply in processChunk.
    bad.sampleRate = 96000;
    bad.section3Enabled = 1;
    {
      // setConfig and markConfigDirty take the same recursive lock again. Holding it around both
      // makes the new configuration and its mark a single step for any other thread.
      ScopedConfigLock lock(*processor);
      processor->setConfig(bad);
      processor->markConfigDirty();
    }
    // processChunk returns before it clears the mark, so the second pass meets the same refusal
    // again.
    for (int buffer = 0; buffer < 2; ++buffer) {
      run(false);
      EXPECT_TRUE(processor->configDirty());
      // The processor's engine saw the same refused apply.
      EXPECT_FALSE(reference.apply(bad));
    }
  }
  {
    SCOPED_TRACE("accepted apply");
    config.section3Enabled = 1;
    {
      ScopedConfigLock lock(*processor);
      processor->setConfig(config);
      processor->markConfigDirty();
    }
    // Applied once, before the run, because the processor applies its pending change before it
    // processes the chunk. Matching output also shows that the refused attempts left the running
    // engine's sound undisturbed.
    ASSERT_TRUE(reference.apply(config));
    run(true);
    EXPECT_FALSE(processor->configDirty());
    for (int buffer = 0; buffer < 4; ++buffer) run(true);
  }
}

// Without an initialised engine every chunk fails and the buffer passes
// through.
TEST_F(StreamProcessorTest, AFailedEngineCallPassesTheBufferThrough) {
  const auto processor = StreamProcessor::create();
  ASSERT_NE(processor, nullptr);
  // The defaults are needed to reach the failure. With the zero configuration, 0 would differ from
  // 480 and runBuffer would prepare the engine itself; with 480 already stored it goes straight to
  // processChunk, where the engine refuses.
  SettingsStore(processor, std::make_shared<std::atomic<bool>>(false)).loadDefaults();  // 480 frames
  const std::vector<float> input = Signal().next(480);
  std::vector<float> output = sentinel(input.size());
  EXPECT_FALSE(processor->processBuffer(input.data(), output.data(), 480, 2));
  EXPECT_EQ(output, input);

  // After releaseEngine the same holds for a locked processor.
  const auto locked = lockedProcessor();
  ASSERT_NE(locked, nullptr);
  // Only the engine is reset. The configuration keeps its 480 frames, so the next buffer does not
  // prepare it again.
  locked->releaseEngine();
  // Refilled because output still equals input from the first half, which would make the last
  // check pass without any copy.
  output = sentinel(input.size());
  EXPECT_FALSE(locked->processBuffer(input.data(), output.data(), 480, 2));
  EXPECT_EQ(output, input);
}

// ---- capture files ----

struct CaptureCase {
  const char* what;
  bool inputPresent, outputPresent;
};

// Turns capture on for each test. The value has to be written before a processor is built, and
// SetUp runs ahead of the test body.
class CaptureTest : public StreamProcessorTest {
 protected:
  void SetUp() override { ASSERT_EQ(writeDword(kValueLog, 1), ERROR_SUCCESS); }

  // Sets up the files for one table row, removing what an earlier row left; removing a missing
  // file is not an error. Created files hold stale content, so a test can tell an emptied file
  // from an untouched one. Call it before building the processor, which opens the files at
  // construction.
  void prepare(const CaptureCase& c) {
    std::filesystem::remove(captures_.input());
    std::filesystem::remove(captures_.output());
    if (c.inputPresent) CaptureDirectory::createStale(captures_.input());
    if (c.outputPresent) CaptureDirectory::createStale(captures_.output());
  }
};

TEST_F(CaptureTest, ExistingFilesRecordEveryProcessedChunk) {
  // The mixed rows show that the two captures open independently: a missing file turns off its own
  // capture only.
  const CaptureCase kCases[] = {
      {"both present", true, true},
      {"only the output present", false, true},
      {"only the input present", true, false},
      {"neither present", false, false},
  };
  constexpr int kBuffers = 5;
  for (const CaptureCase& c : kCases) {
    SCOPED_TRACE(c.what);
    prepare(c);
    // Declared outside the block below, so they outlive the processor. Its destructor closes the
    // files, and only then can they be read back.
    std::vector<float> inputs, outputs;
    {
      const auto processor = lockedProcessor();
      ASSERT_NE(processor, nullptr);
      EXPECT_EQ(processor->inputCaptureOpen(), c.inputPresent);
      EXPECT_EQ(processor->outputCaptureOpen(), c.outputPresent);
      ReferenceEngine reference;
      ASSERT_TRUE(reference.initialize(configOf(*processor)));
      Signal signal;
      for (int buffer = 0; buffer < kBuffers; ++buffer) {
        const std::vector<float> input = signal.next(480);
        std::vector<float> output(input.size());
        ASSERT_TRUE(processor->processBuffer(input.data(), output.data(), 480, 2));
        EXPECT_EQ(output, reference.process(input));  // capture does not change the audio
        inputs.insert(inputs.end(), input.begin(), input.end());
        outputs.insert(outputs.end(), output.begin(), output.end());
      }
    }
    // A file that was missing must still be missing after five processed buffers.
    EXPECT_EQ(std::filesystem::exists(captures_.input()), c.inputPresent);
    EXPECT_EQ(std::filesystem::exists(captures_.output()), c.outputPresent);
    if (c.inputPresent) {
      // One buffer is 480 frames x 2 channels x 4 bytes = 3840 bytes, so five give 19200.
      EXPECT_EQ(std::filesystem::file_size(captures_.input()), kBuffers * 3840u);
      EXPECT_EQ(CaptureDirectory::read(captures_.input()), inputs);
    }
    if (c.outputPresent) {
      EXPECT_EQ(std::filesystem::file_size(captures_.output()), kBuffers * 3840u);
      EXPECT_EQ(CaptureDirectory::read(captures_.output()), outputs);
    }
  }
}

TEST_F(CaptureTest, CaptureIsOffUnlessLogIsTheDwordOne) {
  struct Case {
    const char* what;
    // A plain function pointer suffices because the lambdas capture nothing. They return void, as
    // ASSERT_EQ requires; a failed assertion leaves only the lambda.
    void (*store)();
  };
  // SetUp has already stored DWORD 1, and each row overwrites it. The string rules out a read that
  // ignores the type, and 2 rules out a test for merely nonzero.
  const Case kCases[] = {
      {"string \"1\"", [] { ASSERT_EQ(writeString(kValueLog, WSTR("1")), ERROR_SUCCESS); }},
      {"DWORD 2", [] { ASSERT_EQ(writeDword(kValueLog, 2), ERROR_SUCCESS); }},
      {"DWORD 0", [] { ASSERT_EQ(writeDword(kValueLog, 0), ERROR_SUCCESS); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    prepare({"both", true, true});
    c.store();
    const auto processor = lockedProcessor();
    ASSERT_NE(processor, nullptr);
    EXPECT_FALSE(processor->inputCaptureOpen());
    EXPECT_FALSE(processor->outputCaptureOpen());
    const std::vector<float> input = Signal().next(480);
    std::vector<float> output(input.size());
    ASSERT_TRUE(processor->processBuffer(input.data(), output.data(), 480, 2));
    // 14 bytes is the size of the stale file: it was neither emptied at construction nor written
    // during the call.
    EXPECT_EQ(std::filesystem::file_size(captures_.input()), 14u);  // untouched
  }
}

// "Log" is read once, when the processor is built.
TEST_F(CaptureTest, TheSwitchIsReadAtConstructionOnly) {
  prepare({"both", true, true});
  const auto processor = lockedProcessor();
  ASSERT_NE(processor, nullptr);
  // Changed after construction, so it must not stop the captures already open.
  ASSERT_EQ(writeDword(kValueLog, 0), ERROR_SUCCESS);
  const std::vector<float> input = Signal().next(480);
  std::vector<float> output(input.size());
  ASSERT_TRUE(processor->processBuffer(input.data(), output.data(), 480, 2));
  EXPECT_EQ(std::filesystem::file_size(captures_.input()), 3840u);
  EXPECT_EQ(std::filesystem::file_size(captures_.output()), 3840u);
}

TEST_F(CaptureTest, FailedChunksWriteOnlyWhatReachedTheEngine) {
  // Once is enough for all three blocks: each new processor empties the files when it opens them.
  prepare({"both", true, true});
  const std::vector<float> input = Signal().next(480);
  std::vector<float> output(input.size());
  {
    SCOPED_TRACE("refused pending configuration: nothing");
    const auto processor = lockedProcessor();
    ASSERT_NE(processor, nullptr);
    EngineConfig bad = configOf(*processor);
    // The frame count is unchanged, so the refusal comes from apply, which processChunk runs
    // before it writes the input capture.
    bad.sampleRate = 22050;
    processor->setConfig(bad);
    processor->markConfigDirty();
    EXPECT_FALSE(processor->processBuffer(input.data(), output.data(), 480, 2));
    // 0 rather than 14: the stale content went at construction, and nothing was added.
    EXPECT_EQ(std::filesystem::file_size(captures_.input()), 0u);
    EXPECT_EQ(std::filesystem::file_size(captures_.output()), 0u);
  }
  {
    SCOPED_TRACE("failed engine call: the input only");
    {
      const auto processor = lockedProcessor();
      ASSERT_NE(processor, nullptr);
      // A reset engine is not prepared, so processChunk skips its size check, writes the input
      // capture and only then has the engine call refused.
      processor->releaseEngine();
      EXPECT_FALSE(processor->processBuffer(input.data(), output.data(), 480, 2));
      EXPECT_EQ(std::filesystem::file_size(captures_.output()), 0u);
    }
    // Read once the processor has closed the files: open, they refuse readers.
    EXPECT_EQ(CaptureDirectory::read(captures_.input()), input);
  }
  {
    SCOPED_TRACE("refused frame count: nothing");
    const auto processor = lockedProcessor();
    ASSERT_NE(processor, nullptr);
    // One frame over the limit: prepare refuses in runBuffer, so processChunk is never reached.
    const std::vector<float> big = Signal().next(1025);
    std::vector<float> bigOut(big.size());
    EXPECT_FALSE(processor->processBuffer(big.data(), bigOut.data(), 1025, 2));
    EXPECT_EQ(std::filesystem::file_size(captures_.input()), 0u);
    EXPECT_EQ(std::filesystem::file_size(captures_.output()), 0u);
  }
}

// A second processor empties the files again and writes at its own
// positions.
TEST_F(CaptureTest, ASecondProcessorReopensAndEmptiesTheFiles) {
  prepare({"both", true, true});
  const auto first = lockedProcessor();
  ASSERT_NE(first, nullptr);
  Signal signal;
  std::vector<float> input = signal.next(480);
  std::vector<float> output(input.size());
  ASSERT_TRUE(first->processBuffer(input.data(), output.data(), 480, 2));
  ASSERT_TRUE(first->processBuffer(input.data(), output.data(), 480, 2));
  EXPECT_EQ(std::filesystem::file_size(captures_.input()), 2 * 3840u);

  // The first processor still has both files open. The second can open them as well because each
  // side shares write access.
  const auto second = lockedProcessor();
  ASSERT_NE(second, nullptr);
  // Down from 7680 bytes, the two buffers written by the first processor.
  EXPECT_EQ(std::filesystem::file_size(captures_.input()), 0u);
  ASSERT_TRUE(second->processBuffer(input.data(), output.data(), 480, 2));
  // The second processor writes from its own position, the start of the file. Had the file not
  // been emptied, its size would still be 7680.
  EXPECT_EQ(std::filesystem::file_size(captures_.input()), 3840u);
}

// Capture writes that fail (a full disk) change nothing on the audio path.
// A file-size limit makes the second write short and every later one fail
// (a resource limit of POSIX systems).
#if !defined(_WIN32)
TEST_F(CaptureTest, WriteFailuresDoNotDisturbTheAudio) {
  prepare({"both", true, true});
  const auto processor = lockedProcessor();
  ASSERT_NE(processor, nullptr);
  ASSERT_TRUE(processor->inputCaptureOpen());
  ASSERT_TRUE(processor->outputCaptureOpen());
  ReferenceEngine reference;
  ASSERT_TRUE(reference.initialize(configOf(*processor)));

  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit small = previous;
  // The first write of 3840 bytes fits, the second has room for only 5000 - 3840 = 1160, and later
  // ones for none. Only the soft limit is lowered, so the old value can be put back without
  // privileges.
  small.rlim_cur = 5000;
  // By default SIGXFSZ ends the process. It must be ignored before the limit takes effect, so that
  // an oversized write returns an error instead.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Signal signal;
  for (int buffer = 0; buffer < 5; ++buffer) {
    SCOPED_TRACE(buffer);
    const std::vector<float> input = signal.next(480);
    std::vector<float> output(input.size());
    // EXPECT rather than ASSERT, because an early return here would skip restoring the limit and
    // the signal handler, which apply to the whole process.
    EXPECT_TRUE(processor->processBuffer(input.data(), output.data(), 480, 2));
    EXPECT_EQ(output, reference.process(input));
  }
  ::setrlimit(RLIMIT_FSIZE, &previous);
  // Restored after the limit, so no write can meet the small limit with the default handler in
  // place.
  std::signal(SIGXFSZ, previousHandler);
  // The limit counts per file, so both captures end at 5000 bytes: one full buffer and 1160 bytes
  // of the next.
  EXPECT_EQ(std::filesystem::file_size(captures_.input()), 5000u);
  EXPECT_EQ(std::filesystem::file_size(captures_.output()), 5000u);
}
#endif  // !_WIN32

}  // namespace
}  // namespace velcvx
