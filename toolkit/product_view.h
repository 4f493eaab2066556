// What the product makes of the settings in the store, found by running the
// product's own settings readers (settings/SettingsStore) against a private
// holder of the configuration, exactly as an APO object does when it is
// initialised. Nothing here restates the product's rules.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/core/engine_config.h"
#include "engine/filterbank/coefficient_set.h"
#include "tuning/coefficient_blob.h"

namespace velcvx::tools {

struct ProductView {
  // After loadDefaults and the three readers in the product's order: the
  // effect runs (streams at 44100 and 48000 Hz go through the engine).
  bool effectEnabled = false;
  // Each reader alone, starting from "enabled": whether that value keeps
  // the effect on.
  bool enabledSwitchAccepted = false;
  bool autoVolumeAccepted = false;
  bool blobAccepted = false;
  bool logSwitch = false;       // capture files would be written
  EngineConfig config{};        // the master configuration after the pass
  CoefficientSet loadedSet{};   // the coefficient set after the pass
};

// Reads the settings key of the store in use (VELCVX_REGISTRY_ROOT).
ProductView readAsProduct();

// The product's verdict on blob bytes alone (its parser).
BlobError productBlobVerdict(std::span<const uint8_t> bytes);

// "accepted", "wrong size", "a gain is not a finite number ...", ...
const char* describeBlobError(BlobError error);

// Why the product passes audio through with the settings of the store in
// use: each of the three processing values it refuses, as stored
// ("ClarivoxEnabled is 0 (the effect is switched off; ...)", "ClarivoxData is refused:
// not 16056 bytes", "... is missing"), joined with "; ". Meant for a store
// whose readAsProduct() says the effect does not run.
std::string passThroughReason();

}  // namespace velcvx::tools
