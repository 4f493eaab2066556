// The tuning page's endpoint panel over install/endpoint: the render endpoints
// with their binding, attach and detach as `cvx endpoint attach|detach ID`
// do them, and the doctor's findings (without its repairs).
#pragma once

#include <optional>

#include "ui/ui_service.h"

namespace velcvx::tools::ui {

// The panel on the registry the process uses (the store on Linux). Its calls
// answer:
//   list:   {"endpoints": [{"id", "name", "state", "active", "binding",
//            "attached", "runs", "slot", "canAttach"}, ...],
//            "findings": [{"title", "ok", "detail", "fix"}, ...]}
//   attach, detach: the list with "message" (what was done), or an error:
//            400 for a request without an id, 404 for an id that names no
//            endpoint, 409 when another effect holds the slot, 422 when the
//            endpoint cannot take the effect; nothing is written then.
EndpointPanel registryEndpointPanel();

// Whether the registry holds render endpoints at all (their key exists):
// where it does not (a store on Linux without them), there is no panel.
bool registryHasEndpoints();

// The panel where the registry has render endpoints (every Windows system;
// on Linux a store that holds them), none otherwise.
std::optional<EndpointPanel> systemEndpointPanel();

}  // namespace velcvx::tools::ui
