// What only the running audio system knows: which render endpoint is the
// default, and restarting the Windows Audio service (audiosrv) so that the
// audio engine reads new bindings. The platform layer asks the system;
// elsewhere (the store on Linux) there is no audio system behind the registry.
#pragma once

#include <string>

#include "install/endpoint/registry_values.h"
#include "platform/os_services.h"

namespace velcvx::tools::endpoint {

// The default render endpoint's id (console role), as the system's device
// enumerator names it; where it cannot tell (no audio system, as under Wine
// without an audio driver, or on Linux), the only active endpoint that has
// effect slots. False with `problem` set when neither gives one.
bool defaultRenderEndpoint(WString& id, std::string& problem);

// Stops and starts the Windows Audio service, waiting up to 20 s for each.
// False with `message` set where there is no such service or it refuses;
// true with `message` saying what happened.
bool restartAudioService(std::string& message);

// Whether a restart that ended in `outcome` fails the command that asked for
// it: a service that is there but did not restart (refused, not elevated,
// stuck) does; a system without the service (Wine, the store) has nothing
// that would read the change, and the message says so.
bool restartFailed(platform::ServiceRestart outcome);

// What restartAudioService says of `result`.
std::string restartMessage(const platform::ServiceRestartResult& result);

}  // namespace velcvx::tools::endpoint
