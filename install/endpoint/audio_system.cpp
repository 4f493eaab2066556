#include "install/endpoint/audio_system.h"

#include <vector>

#include "platform/os_services.h"
#include "install/endpoint/endpoint_binding.h"

namespace velcvx::tools::endpoint {

bool defaultRenderEndpoint(WString& id, std::string& problem) {
  if (platform::systemDefaultRenderEndpoint(id)) return true;
  std::vector<EndpointInfo> all;
  if (!listEndpoints(all, problem)) return false;
  std::vector<const EndpointInfo*> candidates;
  for (const EndpointInfo& e : all) {
    if (e.active() && e.hasFxProperties()) candidates.push_back(&e);
  }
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

bool restartFailed(platform::ServiceRestart outcome) {
  using platform::ServiceRestart;
  return outcome != ServiceRestart::kRestarted && outcome != ServiceRestart::kNotThisSystem &&
         outcome != ServiceRestart::kNoService;
}

namespace {
bool restartWith(const platform::ServiceRestartResult& result, std::string& message);
}  // namespace

bool restartAudioService(std::string& message) {
  return restartWith(platform::restartAudioService(), message);
}

std::string restartMessage(const platform::ServiceRestartResult& result) {
  std::string message;
  restartWith(result, message);
  return message;
}

namespace {
bool restartWith(const platform::ServiceRestartResult& result, std::string& message) {
  using platform::ServiceRestart;
  const std::string error = std::to_string(result.error);
  switch (result.outcome) {
    case ServiceRestart::kRestarted:
      message = "restarted the Windows Audio service: new bindings apply to new streams";
      return true;
    case ServiceRestart::kNotThisSystem:
      message = "there is no Windows Audio service here (this is not Windows, only its registry "
                "in the store): nothing to restart";
      break;
    case ServiceRestart::kNoServiceManager:
      message = "cannot reach the service manager (error " + error +
                "): run cvx from a prompt opened with 'Run as administrator'";
      break;
    case ServiceRestart::kNoService:
      message = "there is no Windows Audio service (Audiosrv) on this system (as under Wine): "
                "nothing to restart";
      break;
    case ServiceRestart::kAccessDenied:
      message = "Windows refused to control the Windows Audio service: run cvx from a prompt "
                "opened with 'Run as administrator'";
      break;
    case ServiceRestart::kCannotOpen:
      message = "cannot open the Windows Audio service (error " + error + ")";
      break;
    case ServiceRestart::kDidNotRestart:
      message = "the Windows Audio service did not restart (error " + error +
                "); restart Windows to apply the change";
      break;
  }
  return false;
}
}  // namespace

}  // namespace velcvx::tools::endpoint
