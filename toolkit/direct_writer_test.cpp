// The direct writer against the plainest model of a file: the bytes given,
// in order. Whatever way they took (direct I/O, a refusal at the start that
// leaves the writing to the caller, a refusal at the first write that turns
// the rest buffered), the file holds exactly them, and a failed write is
// reported instead of waited for.
#include "toolkit/direct_writer.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/testing/scratch_directory.h"

namespace velcvx::tools::files {
namespace {

using testing_support::readText;

// Runs `work` on a thread and gives it 30 seconds: a writer that waits for
// a thread that will never answer fails the test with a message instead of
// hanging it.
template <typename Work>
void withinTimeLimit(const char* what, Work work) {
  std::packaged_task<void()> task(work);
  std::future<void> done = task.get_future();
  std::thread thread(std::move(task));
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not end within 30 s: the writer waits for a thread that never answers\n", what);
    std::fflush(stderr);
    std::abort();
  }
  thread.join();
  done.get();
}

// Bytes that differ from their neighbours and from a shifted copy of
// themselves, so that a piece written at the wrong offset shows.
std::string pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  return bytes;
}

class DirectFileWriterTest : public testing_support::ScratchDirectoryTest {
 protected:
  void TearDown() override {
    DirectFileWriter::refuseForTesting(DirectFileWriter::Refusal::none);
    ScratchDirectoryTest::TearDown();
  }
};

TEST_F(DirectFileWriterTest, TheFileHoldsTheBytesGivenWhateverWayTheyWent) {
  using Refusal = DirectFileWriter::Refusal;
  constexpr std::size_t kBuffer = 64 * 1024;  // small buffers: many hand-overs in a small file
  struct Case {
    std::size_t bytes;
    std::size_t piece;  // appended this many at a time
  };
  const Case cases[] = {
      {0, 1},                        // nothing at all
      {58, 58},                      // a WAV header alone: less than one alignment step
      {4095, 1000},                  // just under one step, in uneven pieces
      {4096, 4096},                  // exactly one step
      {kBuffer - 1, 7777},           // one buffer but a byte
      {kBuffer, kBuffer},            // exactly one buffer
      {kBuffer + 1, 13},             // one buffer and a byte, in tiny pieces
      {5 * kBuffer + 4096 + 57, 3 * kBuffer + 5},  // pieces larger than a buffer
  };
  const Refusal refusals[] = {Refusal::none, Refusal::atStart, Refusal::atFirstWrite};
  for (const Refusal refusal : refusals) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.bytes) + " bytes, " + std::to_string(static_cast<int>(refusal)) + " refusal");
      const std::string path = (dir_ / "out").string();
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      const std::string bytes = pattern(c.bytes);
      DirectFileWriter::refuseForTesting(refusal);
      withinTimeLimit("writing", [&] {
        DirectFileWriter writer;
        const bool started = writer.start(fd, DirectFileWriter::Options{kBuffer, 3});
        EXPECT_EQ(started, writer.active());
        if (refusal == Refusal::atStart) {
          EXPECT_FALSE(started);
        }
        if (started) {
          EXPECT_NE(::fcntl(fd, F_GETFL) & O_DIRECT, 0) << "the descriptor takes direct I/O while the writer works";
        }
        for (std::size_t done = 0; done < bytes.size(); done += c.piece) {
          const std::size_t n = std::min(c.piece, bytes.size() - done);
          const auto* data = reinterpret_cast<const uint8_t*>(bytes.data() + done);
          int error = 0;
          // As the caller does where the writer does not start: buffered.
          const bool wrote = started ? writer.append({data, n}, error) : ::write(fd, data, n) == static_cast<ssize_t>(n);
          ASSERT_TRUE(wrote) << std::strerror(error);
        }
        if (started) {
          int error = 0;
          ASSERT_TRUE(writer.finish(error)) << std::strerror(error);
          EXPECT_EQ(writer.wroteDirectly(), refusal != Refusal::atFirstWrite || c.bytes < 4096)
              << "a refused write turns the rest buffered; a file under one step is never written directly";
        }
      });
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_DIRECT, 0) << "the descriptor is given back buffered";
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(c.bytes)) << "positioned at the end";
      // Written after the writer, as the WAV header's sizes are.
      if (c.bytes >= 8) {
        ASSERT_EQ(::pwrite(fd, "SIZE", 4, 4), 4);
      }
      ASSERT_EQ(::close(fd), 0);
      std::string expected = bytes;
      if (c.bytes >= 8) expected.replace(4, 4, "SIZE");
      EXPECT_TRUE(readText(path) == expected) << "the file differs from the bytes given";
    }
  }
}

// A write that fails (here: past the file-size limit, as a full disk fails
// it) is reported by the next append or by finish, with its errno, and the
// writer stops instead of waiting for buffers that will not come back.
TEST_F(DirectFileWriterTest, AFailedWriteIsReportedNotWaitedFor) {
  const std::string path = (dir_ / "limited").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  {
    DirectFileWriter probe;
    if (!probe.start(fd)) {
      ::close(fd);
      GTEST_SKIP() << "the test's folder takes no direct I/O (the buffered way is AudioFileWriter's to test)";
    }
  }
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  const struct rlimit limited = {3 << 20, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  int error = 0;
  bool failed = false;
  withinTimeLimit("a failing write", [&] {
    DirectFileWriter writer;
    ASSERT_TRUE(writer.start(fd, DirectFileWriter::Options{1 << 20, 3}));
    const std::string piece = pattern(256 * 1024);
    for (int i = 0; i < 64 && !failed; ++i) {
      failed = !writer.append({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()}, error);
    }
    if (!failed) failed = !writer.finish(error);
    // Once failed, it stays failed.
    int again = 0;
    EXPECT_FALSE(writer.append({reinterpret_cast<const uint8_t*>(piece.data()), 1}, again));
  });
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previousHandler);
  ::close(fd);
  EXPECT_TRUE(failed) << "16 MiB were written under a 3 MiB limit";
  EXPECT_EQ(error, EFBIG) << std::strerror(error);
}

// Given up half way, the writer stops at once and leaves the descriptor,
// buffered again, to its owner.
TEST_F(DirectFileWriterTest, StoppingHalfWayLeavesTheDescriptorToItsOwner) {
  const std::string path = (dir_ / "stopped").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  withinTimeLimit("stopping", [&] {
    DirectFileWriter writer;
    if (!writer.start(fd, DirectFileWriter::Options{64 * 1024, 2})) return;  // nothing to stop
    const std::string bytes = pattern(1 << 20);
    int error = 0;
    ASSERT_TRUE(writer.append({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, error));
    writer.stop();
    EXPECT_FALSE(writer.active());
  });
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_DIRECT, 0);
  EXPECT_EQ(::write(fd, "x", 1), 1) << "the descriptor is still open";
  ::close(fd);
}

}  // namespace
}  // namespace velcvx::tools::files
