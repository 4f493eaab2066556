// What the tools need of the operating system beyond the Win32 functions the
// layer provides on both builds: the command line and file names in UTF-8,
// where programs are installed, files deleted at the next start, the audio
// system's default device and its service, and the registry store's damage
// reports. Windows asks the system (windows/os_services.cpp); the POSIX build
// (posix/os_services.cpp) answers as a system without those services does.
#pragma once

#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wide_string.h"
#include "platform/win32_api.h"

namespace velcvx::platform {

// The program's arguments as UTF-8, the form every path and name takes in
// the tools. On Windows they are taken again from the wide command line
// (main's narrow argv holds them in the ANSI code page, which cannot spell
// every file name), and text written to a console shows as UTF-8 for the
// run; on POSIX argv stays as it is and a write past the file-size limit
// (ulimit -f) fails with EFBIG instead of killing the process, so that the
// command can report it and remove its temporary files. `storage` and
// `pointers` keep the new argv alive.
void prepareProcess(int& argc, char**& argv, std::vector<std::string>& storage,
                    std::vector<char*>& pointers);

// A path from its UTF-8 name, and a path's name as UTF-8 (on Windows the
// narrow forms of std::filesystem use the ANSI code page instead). A name
// that is not UTF-8 gives an empty path.
std::filesystem::path pathFromUtf8(std::string_view utf8);
std::filesystem::path pathFromWide(WStringView wide);
std::string utf8Name(const std::filesystem::path& path);

// Opens the file a UTF-8 name names for reading in binary, or null (errno
// set) as std::fopen.
std::FILE* openForReading(const std::string& utf8);

// Writes all of `bytes` to the file descriptor `fd` (the C runtime's on
// Windows), retrying short and interrupted writes. False (errno set) when a
// write fails or writes nothing.
bool writeAll(int fd, std::span<const uint8_t> bytes);

// Whether standard output is a terminal (a console on Windows).
bool standardOutputIsTerminal();

// Writes `bytes` to standard output as they are (Windows: in binary mode, so
// that no line end is turned into CR LF), after what stdio holds. False
// (errno set) when a write fails.
bool writeStandardOutput(std::span<const uint8_t> bytes);

// The file name of the program `name` on this system: "cvx.exe" on Windows,
// "cvx" elsewhere.
std::string programFileName(std::string_view name);

// Whether the modules this system loads are ELF shared objects (POSIX);
// Windows loads PE images only.
constexpr bool kLoadsElfModules =
#if defined(_WIN32)
    false;
#else
    true;
#endif

// The folder of 64-bit programs (Windows: %ProgramW6432%, else
// %ProgramFiles%); empty where the system has none.
std::filesystem::path programFilesDir();

// Marks `path` for deletion at the system's next start (Windows: a file in
// use, such as a loaded module). False where the system cannot.
bool deleteAtNextStart(const std::filesystem::path& path);

// `text` with %VARIABLE% references expanded as the system expands a
// REG_EXPAND_SZ value; unchanged where the system expands nothing.
WString expandEnvironmentStrings(WStringView text);

// The default render endpoint (console role) as the system's device
// enumerator names it. False where there is no audio system to ask (no
// device, no driver, or not Windows).
bool systemDefaultRenderEndpoint(WString& id);

// Stops and starts the Windows Audio service (Audiosrv), waiting up to 20 s
// for each.
enum class ServiceRestart {
  kRestarted,
  kNotThisSystem,     // no Windows service manager at all (POSIX)
  kNoServiceManager,  // the manager refused the connection (`error`)
  kNoService,         // no Audiosrv (as under Wine)
  kAccessDenied,      // not elevated
  kCannotOpen,        // another failure to open it (`error`)
  kDidNotRestart,     // it did not stop and start again (`error`)
};
struct ServiceRestartResult {
  ServiceRestart outcome = ServiceRestart::kNotThisSystem;
  DWORD error = 0;
};
ServiceRestartResult restartAudioService();

// Ctrl-C (and on POSIX termination) as a request to stop, not the end of
// the process. takeStopRequests() comes first, before any thread starts
// (on POSIX every thread started later has those signals blocked); then
// runUntilStopRequest(work, stop) runs work() and, when a request comes
// while it runs, calls stop() from another thread; a request that came
// before keeps work() from starting. Returns what work() returned, or true
// when it did not start.
void takeStopRequests();
bool runUntilStopRequest(const std::function<bool()>& work, const std::function<void()>& stop);

// Opens `url` in the user's default browser where there is one (Windows:
// the shell; POSIX: xdg-open on a desktop session); quietly nothing
// otherwise.
void openInBrowser(const std::string& url);

// The damage the registry store stepped around since the last call (the
// POSIX store); always none on Windows, which has one registry.
std::vector<std::string> takeRegistryDamageReports();

}  // namespace velcvx::platform
