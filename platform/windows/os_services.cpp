// The operating-system services of os_services.h, asked of Windows.
#include "platform/os_services.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>

#include "platform/win32_api.h"

// After windows.h.
#include <mmdeviceapi.h>
#include <shellapi.h>
#include <winsvc.h>

namespace velcvx::platform {

namespace {

UINT consoleOutputPage = 0;

void restoreConsoleOutputPage() { SetConsoleOutputCP(consoleOutputPage); }

// The stop of the work running now; the console's handler runs on a thread
// of its own.
std::atomic<const std::function<void()>*> gStop{nullptr};
// Never reset, so a request that arrives before runUntilStopRequest still keeps its work from
// starting.
std::atomic<bool> gStopAsked{false};

// Sets the flag before it loads gStop, while runUntilStopRequest stores gStop before it reads the
// flag. Whichever side comes second sees the other, so a request between the two steps is not
// lost. TRUE keeps the default handler from ending the process.
BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      gStopAsked = true;
      if (const std::function<void()>* stop = gStop.load()) (*stop)();
      return TRUE;
    default: return FALSE;
  }
}

// Polls up to 200 times, 100 ms apart, so it gives up after about 20 s. False means either a
// failed query or a state not reached in time.
bool waitForState(SC_HANDLE service, DWORD wanted) {
  for (int i = 0; i < 200; ++i) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return false;
    if (status.dwCurrentState == wanted) return true;
    Sleep(100);
  }
  return false;
}

}  // namespace

// Replaces the arguments with UTF-8 copies. On success argv points into `pointers`, whose entries
// point into `storage`, so both must outlive argv and stay unchanged.
void prepareProcess(int& argc, char**& argv, std::vector<std::string>& storage,
                    std::vector<char*>& pointers) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return;  // keep the ANSI arguments
  storage.clear();
  for (int i = 0; i < count; ++i) storage.push_back(toUtf8(wide[i]));
  LocalFree(wide);
  pointers.clear();
  // Taken only once `storage` is complete: growing it could move the strings and leave these
  // pointers dangling.
  for (std::string& arg : storage) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  argc = count;
  argv = pointers.data();
  consoleOutputPage = GetConsoleOutputCP();
  // The exit handler is registered only if the page was really switched; 0 means that no page
  // could be read.
  if (consoleOutputPage != 0 && consoleOutputPage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    std::atexit(restoreConsoleOutputPage);
  }
}

std::filesystem::path pathFromUtf8(std::string_view utf8) {
  std::wstring wide;
  if (!utf8ToWide(utf8, wide)) return {};  // not UTF-8: names no file
  return std::filesystem::path(wide);
}

std::filesystem::path pathFromWide(WStringView wide) { return std::filesystem::path(std::wstring(wide)); }

// A name with an unpaired surrogate gets '?' in its place, so the result may not lead back to the
// file.
std::string utf8Name(const std::filesystem::path& path) { return toUtf8(path.wstring()); }

std::FILE* openForReading(const std::string& utf8) {
  const std::filesystem::path path = pathFromUtf8(utf8);
  // Malformed and empty names both end here and look to the caller like a missing file.
  if (path.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  return _wfopen(path.c_str(), L"rb");
}

bool standardOutputIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

bool writeAll(int fd, std::span<const uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // _write returns an int, so each request is capped at 1 GiB: 2.5 GiB goes out as 1, 1 and 0.5
    // GiB, if each write is taken whole.
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1u << 30);
    const int n = _write(fd, bytes.data() + done, static_cast<unsigned>(chunk));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool writeStandardOutput(std::span<const uint8_t> bytes) {
  // Text still buffered in stdout must go out first, as writeAll bypasses that buffer.
  std::fflush(stdout);
  const int fd = _fileno(stdout);
  // Text mode would turn each "\n" byte into "\r\n"; the previous mode is put back after the
  // write.
  const int mode = _setmode(fd, _O_BINARY);
  const bool ok = writeAll(fd, bytes);
  if (mode != -1) _setmode(fd, mode);
  return ok;
}

std::string programFileName(std::string_view name) { return std::string(name) + ".exe"; }

std::filesystem::path programFilesDir() {
  // ProgramW6432 comes first because in a 32-bit process ProgramFiles names the 32-bit folder.
  for (const wchar_t* variable : {L"ProgramW6432", L"ProgramFiles"}) {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(variable, buffer, MAX_PATH);
    // 0 means unset or empty; a value too long for the buffer returns the size needed, and the
    // next variable is tried.
    if (n > 0 && n < MAX_PATH) return std::filesystem::path(buffer);
  }
  return {};
}

// True means only that the deletion is registered; the file stays until Windows restarts.
bool deleteAtNextStart(const std::filesystem::path& path) {
  return MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != 0;
}

WString expandEnvironmentStrings(WStringView text) {
  const WString source(text);
  std::vector<WCHAR> expanded(32768);
  const DWORD n = ExpandEnvironmentStringsW(source.c_str(), expanded.data(),
                                            static_cast<DWORD>(expanded.size()));
  if (n == 0 || n > expanded.size()) return source;
  // The count includes the terminator: "C:\Tmp" gives n = 7, and 6 units are kept.
  return WString(expanded.data(), n - 1);
}

bool systemDefaultRenderEndpoint(WString& id) {
  // This fails if the thread already uses another COM threading model, but COM works there all the
  // same. So the lookup goes on, and only a successful call is balanced by CoUninitialize. `id` is
  // written only when an endpoint is found.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  bool found = false;
  IMMDeviceEnumerator* enumerator = nullptr;
  if (SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                 __uuidof(IMMDeviceEnumerator),
                                 reinterpret_cast<void**>(&enumerator)))) {
    IMMDevice* device = nullptr;
    if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device))) {
      LPWSTR text = nullptr;
      if (SUCCEEDED(device->GetId(&text)) && text != nullptr) {
        id = text;
        found = true;
        CoTaskMemFree(text);
      }
      device->Release();
    }
    enumerator->Release();
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return found;
}

ServiceRestartResult restartAudioService() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return {ServiceRestart::kNoServiceManager, GetLastError()};
  SC_HANDLE service =
      OpenServiceW(manager, L"Audiosrv", SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    // Read before the manager is closed, since that call may change the last error.
    const DWORD error = GetLastError();
    CloseServiceHandle(manager);
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) return {ServiceRestart::kNoService, error};
    if (error == ERROR_ACCESS_DENIED) return {ServiceRestart::kAccessDenied, error};
    return {ServiceRestart::kCannotOpen, error};
  }
  SERVICE_STATUS status{};
  bool ok = true;
  // A service that was not running counts as stopped, so it is simply started. An accepted stop
  // only begins the stop, hence the wait before StartServiceW, which fails on a service still
  // running.
  if (ControlService(service, SERVICE_CONTROL_STOP, &status) ||
      GetLastError() == ERROR_SERVICE_NOT_ACTIVE) {
    ok = waitForState(service, SERVICE_STOPPED);
  } else {
    ok = false;
  }
  if (ok) ok = StartServiceW(service, 0, nullptr) && waitForState(service, SERVICE_RUNNING);
  const DWORD error = ok ? 0 : GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return {ok ? ServiceRestart::kRestarted : ServiceRestart::kDidNotRestart, error};
}

void takeStopRequests() { SetConsoleCtrlHandler(onConsoleControl, TRUE); }

// Returns what `work` returns, or true if an earlier request kept it from starting. `stop` is held
// by address and may be called on the console's thread while `work` runs. The handler is removed
// at the end, so takeStopRequests must be called again before another run.
bool runUntilStopRequest(const std::function<bool()>& work, const std::function<void()>& stop) {
  gStop = &stop;
  // A request that came before the work was known here: it does not start.
  bool result = true;
  if (!gStopAsked) result = work();
  gStop = nullptr;
  SetConsoleCtrlHandler(onConsoleControl, FALSE);
  return result;
}

void openInBrowser(const std::string& url) {
  const WString wide = toWide(url);
  ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// Empty here, where the registry is Windows' own and not this layer's store of files.
std::vector<std::string> takeRegistryDamageReports() { return {}; }

}  // namespace velcvx::platform
