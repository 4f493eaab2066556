// Binding the effect to render endpoints and undoing it exactly: the keys
// are described in install/endpoint/endpoint_keys.h.
//
// attach backs up every FxProperties value it is about to set (as it was,
// byte for byte, or that it was absent) under cvx's own key before it
// changes anything, then binds our CLSID:
//   - to the stream-effect slot (SFX) with the default processing mode in
//     the slot's mode list, on an endpoint that uses the current slots or
//     none at all;
//   - into the composite stream-effect list where the endpoint keeps one
//     (the effects already listed keep running);
//   - to the legacy pre-mix slot (LFX) on an endpoint that has only the
//     legacy slots;
// and switches the endpoint's enhancements on where they were off. An
// effect of someone else in the slot is replaced only when asked to.
// detach puts back what the backup holds (deleting what was absent) and
// removes the backup. Each operation reads and writes through the Win32
// registry functions: the real registry on Windows, the store elsewhere.
//
// Not thread-safe; one cvx process changes one endpoint at a time.
#pragma once

#include <string>
#include <vector>

#include "install/endpoint/endpoint_keys.h"
#include "install/endpoint/registry_values.h"

namespace velcvx::tools::endpoint {

enum class Slot { stream, compositeStream, preMix };
const char* slotName(Slot slot);  // "stream", "composite-stream", "pre-mix"

// What one render endpoint holds now.
struct EndpointInfo {
  WString keyName;  // "{GUID}"
  WString id;       // "{0.0.0.00000000}.{GUID}"
  bool hasState = false;
  DWORD state = 0;  // DeviceState
  WString friendlyName;
  WString description;
  LSTATUS fxStatus = ERROR_SUCCESS;  // opening FxProperties for reading
  WString preMix, postMix, stream, mode, endpointFx;  // CLSIDs, empty when absent
  std::vector<WString> compositeStream;
  bool hasStreamModes = false;
  std::vector<WString> streamModes;
  bool enhancementsOff = false;  // Disable_SysFx is DWORD 1
  bool backedUp = false;         // cvx holds a backup: it attached this endpoint
  Slot backupSlot = Slot::stream;

  bool hasFxProperties() const { return fxStatus == ERROR_SUCCESS; }
  bool active() const { return hasState && (state & kDeviceStateMask) == kStateActive; }
  // Windows ignores LFX and GFX once one of these is present.
  bool usesCurrentSlots() const {
    return !stream.empty() || !mode.empty() || !endpointFx.empty() || !compositeStream.empty();
  }
  // Our CLSID is in a slot Windows runs for this endpoint.
  bool oursRuns() const;
};

// "active", "disabled", "not present", "unplugged", or "state 0x.." for others.
std::string stateText(DWORD state);

// Whether `text` names our class (braced CLSID, any case).
bool isOurClsid(WStringView text);

// Every render endpoint, in key order. False with `problem` set when the
// Render key cannot be read.
bool listEndpoints(std::vector<EndpointInfo>& out, std::string& problem);

// One endpoint by its id ("{0.0.0.00000000}.{GUID}") or key name ("{GUID}"),
// any case. False with `problem` set when there is none.
bool findEndpoint(WStringView idOrKey, EndpointInfo& out, std::string& problem);

// The endpoints cvx has attached (their backups), as endpoint ids.
std::vector<WString> attachedEndpointIds();

enum class Outcome {
  done,            // changed as asked
  unchanged,       // already so: nothing written
  refused,         // another effect holds the slot (attach without replace)
  failed,          // see the message
};

struct Report {
  Outcome outcome = Outcome::failed;
  std::string message;  // one or more lines for the user
};

struct AttachOptions {
  bool replace = false;  // take the slot from another effect
};

// Binds the effect to `idOrKey` (see the header comment). A second attach
// of a bound endpoint changes nothing; one whose binding has since gone (a
// driver or Windows update rewrote FxProperties) binds again and keeps the
// original of each value that still holds what cvx wrote.
Report attach(WStringView idOrKey, const AttachOptions& options);

// Restores the endpoint from its backup and removes the backup.
Report detach(WStringView idOrKey);

// Why a registry status stopped an endpoint change, with the fix.
std::string explainStatus(LSTATUS status, const std::string& what);

}  // namespace velcvx::tools::endpoint
