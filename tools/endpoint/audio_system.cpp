/*
 * Finds the render endpoint a command should act on when none is named, and restarts the Windows
 * Audio service so that changed bindings take effect. The endpoint comes from the system's own
 * default where there is one, and otherwise from the endpoint list, provided exactly one candidate
 * remains. Off Windows the first step never succeeds and the restart does nothing but explain
 * itself. Both public functions return false on failure with a sentence meant for the user.
 */
#include "tools/endpoint/audio_system.h"

#include <vector>

#include "tools/endpoint/endpoint_binding.h"

#if defined(_WIN32)
#include <mmdeviceapi.h>
#include <winsvc.h>
#endif

namespace velcvx::tools::endpoint {

namespace {

#if defined(_WIN32)
bool systemDefault(WString& id) {
  // The result is kept because CoUninitialize must balance successful calls only, S_FALSE
  // included. If the thread already uses another COM mode this call fails, yet COM is usable and
  // the lookup goes on.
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
        // The id is copied before the text is freed, since GetId hands over memory the caller must
        // release with CoTaskMemFree.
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
#else
bool systemDefault(WString&) { return false; }
#endif

}  // namespace

bool defaultRenderEndpoint(WString& id, std::string& problem) {
  if (systemDefault(id)) return true;
  std::vector<EndpointInfo> all;
  if (!listEndpoints(all, problem)) return false;
  // The pointers lead into all, so that vector must not change while they are used; the chosen id
  // is copied out before it goes away.
  std::vector<const EndpointInfo*> candidates;
  for (const EndpointInfo& e : all) {
    if (e.active() && e.hasFxProperties()) candidates.push_back(&e);
  }
  // A guess is made only when there is nothing to choose between. With none or several the caller
  // gets a reason instead.
  if (candidates.size() == 1) {
    id = candidates.front()->id;
    return true;
  }
  problem = candidates.empty()
                ? "the system names no default render endpoint and none is active with effect slots"
                : "the system names no default render endpoint and several are active: name one "
                  "(see 'cvx endpoint list')";
  return false;
}

#if defined(_WIN32)
namespace {

// Polls up to 200 times, 100 ms apart, so it gives up after about 20 seconds. A failed query ends
// the wait at once.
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

bool restartAudioService(std::string& message) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    message = "cannot reach the service manager (error " + std::to_string(GetLastError()) +
              "): run cvx from a prompt opened with 'Run as administrator'";
    return false;
  }
  SC_HANDLE service =
      OpenServiceW(manager, L"Audiosrv", SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    // Saved before CloseServiceHandle, which may overwrite the thread's last error.
    const DWORD error = GetLastError();
    CloseServiceHandle(manager);
    message = error == ERROR_SERVICE_DOES_NOT_EXIST
                  ? "there is no Windows Audio service (Audiosrv) on this system (as under Wine): "
                    "nothing to restart"
              : error == ERROR_ACCESS_DENIED
                  ? "Windows refused to control the Windows Audio service: run cvx from a prompt "
                    "opened with 'Run as administrator'"
                  : "cannot open the Windows Audio service (error " + std::to_string(error) + ")";
    return false;
  }
  SERVICE_STATUS status{};
  bool ok = true;
  // A service that was not running counts as stopped, so it is still started below. The stop
  // request returns before the service has ended, hence the wait: starting it while it is still
  // running would fail.
  if (ControlService(service, SERVICE_CONTROL_STOP, &status) ||
      GetLastError() == ERROR_SERVICE_NOT_ACTIVE) {
    ok = waitForState(service, SERVICE_STOPPED);
  } else {
    ok = false;
  }
  if (ok) ok = StartServiceW(service, 0, nullptr) && waitForState(service, SERVICE_RUNNING);
  message = ok ? "restarted the Windows Audio service: new bindings apply to new streams"
               : "the Windows Audio service did not restart (error " +
                     std::to_string(GetLastError()) + "); restart Windows to apply the change";
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return ok;
}
#else
bool restartAudioService(std::string& message) {
  message = "there is no Windows Audio service here (this is not Windows, only its registry "
            "in the store): nothing to restart";
  return false;
}
#endif

}  // namespace velcvx::tools::endpoint
