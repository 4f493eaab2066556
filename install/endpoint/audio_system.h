// What only the running audio system knows: which render endpoint is the
// default, and restarting the Windows Audio service (audiosrv) so that the
// audio engine reads new bindings. The platform layer asks the system;
// elsewhere (the store on Linux) there is no audio system behind the registry.
#pragma once

#include <string>

#include "install/endpoint/registry_values.h"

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

}  // namespace velcvx::tools::endpoint
