/*
 * Runs the SettingsStore readers against in-memory targets to learn which stored values they
 * accept and what state a full load ends in. The verdicts come from one shared atomic flag that
 * the readers change, so it has to be set before each reader and sampled right after it.
 * passThroughReason starts from those verdicts, then fetches each refused value again through
 * cli::readSetting to put the cause into words.
 */
#include "toolkit/product_view.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "settings/config_target.h"
#include "settings/memory_config_target.h"
#include "settings/settings_store.h"
#include "toolkit/cli_support.h"

namespace velcvx::tools {

ProductView readAsProduct() {
  ProductView view;
  auto target = std::make_shared<MemoryConfigTarget>();
  auto enabled = std::make_shared<std::atomic<bool>>(false);
  const SettingsStore store(target, enabled);

  // One value at a time: each later reader only ever clears the flag.
  store.readEnabledSwitch();
  view.enabledSwitchAccepted = enabled->load();
  // Raised again so that a refusal by the previous reader cannot count against the next one.
  enabled->store(true);
  store.readAutoVolumeSwitch();
  view.autoVolumeAccepted = enabled->load();
  enabled->store(true);
  store.readCoefficientBlob();
  view.blobAccepted = enabled->load();

  // The pass an APO object makes at initialisation, on a fresh holder.
  auto fresh = std::make_shared<MemoryConfigTarget>();
  const SettingsStore product(fresh, enabled);
  // The flag is shared with the first store, so it is lowered again here, after the three verdicts
  // were taken from it.
  enabled->store(false);
  product.loadDefaults();
  product.readEnabledSwitch();
  product.readAutoVolumeSwitch();
  product.readCoefficientBlob();
  view.effectEnabled = enabled->load();
  fresh->getConfig(view.config);
  {
    ScopedConfigLock lock(*fresh);
    view.loadedSet = fresh->loadedSet();
  }
  view.logSwitch = SettingsStore::readLogSwitch();
  return view;
}

// Only the verdict is kept; the parsed blob is dropped on return.
BlobError productBlobVerdict(std::span<const uint8_t> bytes) {
  auto blob = std::make_unique<CoefficientBlob>();
  return parseCoefficientBlob(bytes.data(), bytes.size(), *blob);
}

const char* describeBlobError(BlobError error) {
  switch (error) {
    case BlobError::kNone: return "accepted";
    case BlobError::kWrongSize: return "refused: not 16056 bytes";
    case BlobError::kBadGain: return "refused: a gain is not finite or too large to convert";
    case BlobError::kBadCoefficient: return "refused: a coefficient is not finite or of magnitude 8.0 or more";
    case BlobError::kUnstableFilter:
      return "refused: a filter column has a pole on or outside the unit circle (unstable)";
  }
  // Reached only by a value outside the enumerators, since the switch has no default.
  return "refused";
}

// Joins one clause per refused value with "; ", for example "ClarivoxEnabled is missing;
// ClarivoxData is not REG_BINARY".
std::string passThroughReason() {
  const ProductView product = readAsProduct();
  struct Value {
    const WCHAR* name;
    const char* text;
    bool accepted;
  };
  const Value values[] = {
      {kValueClarivoxEnabled, "ClarivoxEnabled", product.enabledSwitchAccepted},
      {kValueAutoVolume, "AutoVolumeAdjustmentEnabled", product.autoVolumeAccepted},
      {kValueClarivoxData, "ClarivoxData", product.blobAccepted},
  };
  std::string reason;
  for (const Value& v : values) {
    if (v.accepted) continue;
    const cli::StoredValue stored = cli::readSetting(v.name);
    std::string what;
    if (stored.status == ERROR_FILE_NOT_FOUND) {
      what = "is missing";
    } else if (!stored.present()) {
      // Any other failed read reports its status, so the type and data below are looked at only
      // for a value that is present.
      what = "cannot be read: " + cli::describeStatus(stored.status);
    } else if (v.name == kValueClarivoxData) {
      // Compares pointers, not text, which works because the table was filled from these same
      // constants.
      what = stored.type != REG_BINARY ? std::string("is not REG_BINARY")
                                       : std::string("is ") + describeBlobError(productBlobVerdict(stored.data));
    } else if (stored.type != REG_DWORD || stored.data.size() != 4) {
      what = "is not a REG_DWORD";
    } else {
      // The size was checked to be 4 above, so the copy stays within the data and needs no
      // alignment.
      uint32_t word = 0;
      std::memcpy(&word, stored.data.data(), 4);
      what = "is " + std::to_string(word) +
             (v.name == kValueClarivoxEnabled ? " (the effect is switched off; 1 switches it on)" : " (0 or 1 expected)");
    }
    reason += std::string(reason.empty() ? "" : "; ") + v.text + " " + what;
  }
  // With all three values accepted, this text is returned without looking at effectEnabled, so it
  // fits only when the effect is known to be off.
  return reason.empty() ? "the store's settings switch it off" : reason;
}

}  // namespace velcvx::tools
