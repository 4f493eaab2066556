// Output files of the cvx commands: what an output path names, where its
// bytes go, and how they are put in place.
//
// A regular file (or a name not yet taken) is written to a temporary file in
// the same folder under a short name (".cvx-XXXXXX", so that any name that
// fits its folder works) and renamed onto the path only by commit(): until
// then the path keeps what it held. A character device (/dev/null) or a
// FIFO is written directly, since there is nothing to replace and renaming
// over it would destroy it; "-" is standard output. Anything else (a
// directory, a block device, a socket, a dangling symbolic link) is refused.
// A symbolic link to a regular file is followed: its target is replaced and
// the link stays.
//
// Temporaries are registered for removeTemporariesOnSignals, so that SIGINT,
// SIGTERM and SIGHUP remove them before the process ends. A writer holds its
// temporary locked (flock) until the file has its name; open() first removes
// the temporaries beside the path whose lock is free, left by a run that was
// killed (SIGKILL, a crash) before it could remove them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace velcvx::tools::files {

enum class OutputKind {
  missing,          // nothing there yet: a new regular file
  regular,          // an existing regular file, replaced on commit
  characterDevice,  // written directly
  fifo,             // written directly (opening waits for a reader)
  standardOutput,   // "-"
  other,            // refused
};

// What `path` names as an output ("-" is standard output). A symbolic link
// counts as what it points to.
OutputKind outputKindOf(const std::string& path);

// One output of a command, from open() to commit().
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Removes the temporary file of an output not committed.
  ~OutputFile();

  // Prepares the output for `path`. Without `replace` an existing regular
  // file is kept and open() fails ("the file exists (use --force to replace
  // it)"); devices and FIFOs are written with or without it. False with
  // `problem` set (the reason, without the path) on failure; nothing has
  // changed then.
  bool open(const std::string& path, bool replace, std::string& problem);

  int fd() const { return fd_; }
  OutputKind kind() const { return kind_; }
  // The bytes go straight to their destination (a device, a FIFO, standard
  // output): what is written cannot be taken back.
  bool direct() const { return kind_ == OutputKind::characterDevice || kind_ == OutputKind::fifo ||
                               kind_ == OutputKind::standardOutput; }
  // The descriptor can seek (a temporary file, /dev/null, a redirected
  // standard output); pipes and FIFOs cannot.
  bool seekable() const;
  const std::string& path() const { return path_; }

  // Reserves room on the disk for a temporary file of about `bytes` bytes,
  // without changing its size: writes into the room skip the filesystem's
  // allocation block by block (for a long output a twentieth of the run).
  // Only a hint (ignored where the filesystem cannot, or the disk has not
  // the room); commit() gives back what was reserved beyond the end.
  void reserve(uint64_t bytes);

  // Starts the disk writing out what has been written to a temporary file
  // so far, without waiting for it: the writes then overlap the work that
  // follows, and commit()'s sync finds little left to wait for (on a long
  // output the sync alone would take a sixth of the whole run). Cheap when
  // little is new; does nothing for a direct output.
  void writeBehind();

  // Finishes the output: a temporary file is synced, given the usual mode
  // of a new file (0666 less the umask) and renamed onto the path (without
  // `replace`, linked there only if the path is still free). A direct output
  // is closed (standard output is flushed, not closed). False with
  // `problem` set on failure; the temporary file is removed then.
  bool commit(std::string& problem);

  // Gives up: removes the temporary file, closes the descriptor.
  void abandon();

 private:
  int fd_ = -1;
  OutputKind kind_ = OutputKind::missing;
  bool replace_ = true;
  std::string path_;    // as given
  std::string target_;  // where the file ends up (a symbolic link followed)
  std::string temp_;    // the temporary file, while there is one
  int slot_ = -1;       // its entry among the signal handler's temporaries
  off_t behind_ = 0;    // bytes of the temporary file given to writeBehind
  off_t reserved_ = 0;  // bytes reserved by reserve()
};

// From now on SIGINT, SIGTERM and SIGHUP remove every temporary file of an
// OutputFile not yet committed (and every folder given to removeOnSignal)
// and end the process with 128 + the signal's number (130, 143, 129). Call
// it before the process starts any thread: it blocks the three signals for
// the threads to come and takes them on a thread of its own. Idempotent.
void removeTemporariesOnSignals();

// A folder (with its contents) to remove on those signals, until
// keepOnSignal(token).
int removeOnSignal(const std::string& folder);
void keepOnSignal(int token);

// The identity of a file for telling whether two paths (or "-", standard
// input or output) name the same file: device and inode where the file
// exists, otherwise its absolute, normalised path.
struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;
};

// `path` as an input ("-": standard input) or an output ("-": standard
// output).
FileIdentity identityOf(const std::string& path, bool output);
bool sameFile(const FileIdentity& a, const FileIdentity& b);

}  // namespace velcvx::tools::files
