// Output files by what their path names: each case writes through an
// OutputFile and checks what is there afterwards; nothing that existed
// changes kind, a failure changes nothing at all, and no temporary file is
// left behind.
#include "toolkit/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/testing/scratch_directory.h"

namespace velcvx::tools::files {
namespace {

namespace fs = std::filesystem;
using testing_support::readText;

mode_t kindOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

class OutputFileTest : public testing_support::ScratchDirectoryTest {
 protected:
  // Opens, writes `bytes` and commits; false with `problem` at the first
  // step that fails.
  static bool writeThrough(const std::string& path, bool replace, const std::string& bytes, std::string& problem) {
    OutputFile out;
    if (!out.open(path, replace, problem)) return false;
    if (::write(out.fd(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      problem = std::strerror(errno);
      return false;
    }
    return out.commit(problem);
  }
};

TEST_F(OutputFileTest, EachKindOfPathIsWrittenOrRefusedAsItShouldBe) {
  enum class Before { nothing, file, link, danglingLink, folder, fifo, socket };
  struct Case {
    const char* what;
    std::string name;  // below the scratch folder
    Before before;
    bool replace;
    OutputKind kind;
    bool ok;
    const char* problem;  // part of it, when !ok
  };
  const std::string longName = std::string(250, 'x') + ".wav";
  const Case cases[] = {
      {"a new file", "new.wav", Before::nothing, true, OutputKind::missing, true, ""},
      {"a new file with a 254-character name", longName, Before::nothing, true, OutputKind::missing, true, ""},
      {"an existing file replaced", "old.wav", Before::file, true, OutputKind::regular, true, ""},
      {"an existing file kept", "old.wav", Before::file, false, OutputKind::regular, false, "use --force"},
      {"a link to a file: the target replaced", "link.wav", Before::link, true, OutputKind::regular, true, ""},
      {"a dangling link", "dangling.wav", Before::danglingLink, true, OutputKind::other, false,
       "symbolic link to nothing"},
      {"a folder", "folder", Before::folder, true, OutputKind::other, false, "Is a directory"},
      {"a socket", "socket", Before::socket, true, OutputKind::other, false, "a socket"},
      {"a FIFO with a reader", "fifo", Before::fifo, true, OutputKind::fifo, true, ""},
      {"a FIFO without --force", "fifo", Before::fifo, false, OutputKind::fifo, true, ""},
      {"a missing folder", "no/such/out.wav", Before::nothing, true, OutputKind::missing, false,
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const fs::path path = dir_ / c.name;
    int reader = -1;
    int socketFd = -1;
    switch (c.before) {
      case Before::nothing: break;
      case Before::file: std::ofstream(path, std::ios::binary) << "earlier"; break;
      case Before::link:
        std::ofstream(dir_ / "target.wav", std::ios::binary) << "earlier";
        fs::create_symlink(dir_ / "target.wav", path);
        break;
      case Before::danglingLink: fs::create_symlink(dir_ / "nowhere", path); break;
      case Before::folder: fs::create_directory(path); break;
      case Before::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        break;
      case Before::socket: {
        socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.string().size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(::bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        break;
      }
    }
    const mode_t kindBefore = kindOf(path);
    EXPECT_EQ(outputKindOf(path.string()), c.kind);
    std::string problem;
    EXPECT_EQ(writeThrough(path.string(), c.replace, "fresh bytes", problem), c.ok) << problem;
    if (!c.ok) {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
    // What is there afterwards.
    if (c.before != Before::nothing) {
      EXPECT_EQ(kindOf(path), kindBefore) << "the path changed kind";
    }
    if (c.before == Before::file) {
      EXPECT_EQ(readText(path), c.ok ? "fresh bytes" : "earlier");
    }
    if (c.before == Before::link) {
      EXPECT_EQ(readText(dir_ / "target.wav"), "fresh bytes");
    }
    if (c.before == Before::nothing) {
      EXPECT_EQ(fs::exists(path), c.ok);
    }
    if (c.ok && kindOf(path) == S_IFREG) {
      EXPECT_EQ(readText(path), "fresh bytes");
    }
    if (reader >= 0) {
      char buffer[64] = {};
      EXPECT_EQ(::read(reader, buffer, sizeof buffer), 11);
      EXPECT_EQ(std::string(buffer, 11), "fresh bytes");
      ::close(reader);
    }
    if (socketFd >= 0) ::close(socketFd);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
}

// /dev/null is written, and stays the device (a rename over it, as root,
// would have put a regular file in its place).
TEST_F(OutputFileTest, ACharacterDeviceIsWrittenWhereItIs) {
  EXPECT_EQ(outputKindOf("/dev/null"), OutputKind::characterDevice);
  std::string problem;
  EXPECT_TRUE(writeThrough("/dev/null", false, "fresh bytes", problem)) << problem;
  EXPECT_EQ(kindOf("/dev/null"), static_cast<mode_t>(S_IFCHR));
}

// An output not committed leaves nothing: not the temporary, and not a
// change to the file it would have replaced.
TEST_F(OutputFileTest, AnOutputNotCommittedLeavesNothing) {
  const fs::path path = dir_ / "kept.wav";
  std::ofstream(path, std::ios::binary) << "earlier";
  {
    OutputFile out;
    std::string problem;
    ASSERT_TRUE(out.open(path.string(), true, problem)) << problem;
    ASSERT_EQ(::write(out.fd(), "partial", 7), 7);
    EXPECT_EQ(temporaries().size(), 1u);
  }
  EXPECT_EQ(readText(path), "earlier");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// Reserving room and writing behind only change how the disk is used: an
// output of several steps (1 MiB each) given more room than it takes and
// written with writeBehind() between its pieces holds exactly its bytes
// once committed, with the room beyond them given back, and leaves nothing
// when not committed.
TEST_F(OutputFileTest, ReservingAndWritingBehindChangeNothingButTheDisksWork) {
  std::string bytes(3 * (1 << 20) + 12345, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919u) >> 5);
  const fs::path path = dir_ / "behind.wav";
  std::ofstream(path, std::ios::binary) << "earlier";
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "not committed");
    {
      OutputFile out;
      std::string problem;
      ASSERT_TRUE(out.open(path.string(), true, problem)) << problem;
      out.reserve(4 * bytes.size());
      constexpr size_t kPiece = 256 * 1024;
      for (size_t done = 0; done < bytes.size(); done += kPiece) {
        const size_t n = std::min(kPiece, bytes.size() - done);
        ASSERT_EQ(::write(out.fd(), bytes.data() + done, n), static_cast<ssize_t>(n));
        out.writeBehind();
      }
      if (commit) {
        ASSERT_TRUE(out.commit(problem)) << problem;
      }
    }
    EXPECT_EQ(readText(path), commit ? bytes : "earlier");
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 2 * bytes.size()) << "the reserved room stayed taken";
  }
}

// Identity: device and inode where the file exists, the normalised path
// where it does not.
TEST_F(OutputFileTest, IdentityTellsTwoNamesOfOneFile) {
  const fs::path file = dir_ / "a.wav";
  std::ofstream(file) << "x";
  fs::create_hard_link(file, dir_ / "hard.wav");
  fs::create_symlink(file, dir_ / "soft.wav");
  std::ofstream(dir_ / "b.wav") << "x";
  auto same = [](const fs::path& a, const fs::path& b) {
    return sameFile(identityOf(a.string(), false), identityOf(b.string(), true));
  };
  EXPECT_TRUE(same(file, dir_ / "hard.wav"));
  EXPECT_TRUE(same(file, dir_ / "soft.wav"));
  EXPECT_TRUE(same(file, dir_ / "." / "a.wav"));
  EXPECT_FALSE(same(file, dir_ / "b.wav"));
  EXPECT_TRUE(same(dir_ / "new.wav", dir_ / "sub" / ".." / "new.wav"));
  EXPECT_FALSE(same(dir_ / "new.wav", dir_ / "other.wav"));
}

}  // namespace
// A run killed while it writes (SIGKILL: no handler runs) leaves its
// temporary; the next output opened beside it removes it, since its lock is
// free. A temporary whose writer still runs (its lock held) stays, and so
// does every other file.
TEST_F(OutputFileTest, TemporariesOfKilledRunsGoWhenTheNextOutputOpensBesideThem) {
  const pid_t child = ::fork();
  if (child == 0) {
    OutputFile out;
    std::string problem;
    if (!out.open((dir_ / "killed.wav").string(), true, problem)) ::_exit(1);
    if (::write(out.fd(), "partial", 7) != 7) ::_exit(1);
    ::raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::vector<std::string> left = temporaries();
  ASSERT_EQ(left.size(), 1u) << "the killed run left no temporary to remove";
  // A live writer's: locked by a descriptor of this process.
  const fs::path live = dir_ / ".cvx-L1ve00";
  std::ofstream(live) << "at work";
  const int liveFd = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(liveFd, 0);
  ASSERT_EQ(::flock(liveFd, LOCK_EX | LOCK_NB), 0);
  std::ofstream(dir_ / ".cvx-notours") << "another name";
  std::ofstream(dir_ / "music.wav") << "a user's file";
  {
    OutputFile out;
    std::string problem;
    ASSERT_TRUE(out.open((dir_ / "next.wav").string(), true, problem)) << problem;
    ASSERT_TRUE(out.commit(problem)) << problem;
  }
  ::close(liveFd);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".cvx-L1ve00", ".cvx-notours", "music.wav", "next.wav"}));
}

}  // namespace velcvx::tools::files
