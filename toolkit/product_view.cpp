#include "toolkit/product_view.h"

#include <atomic>
#include <memory>

#include "settings/config_target.h"
#include "settings/memory_config_target.h"
#include "settings/settings_store.h"

namespace velcvx::tools {

ProductView readAsProduct() {
  ProductView view;
  auto target = std::make_shared<MemoryConfigTarget>();
  auto enabled = std::make_shared<std::atomic<bool>>(false);
  const SettingsStore store(target, enabled);

  // One value at a time: each later reader only ever clears the flag.
  store.readEnabledSwitch();
  view.enabledSwitchAccepted = enabled->load();
  enabled->store(true);
  store.readAutoVolumeSwitch();
  view.autoVolumeAccepted = enabled->load();
  enabled->store(true);
  store.readCoefficientBlob();
  view.blobAccepted = enabled->load();

  // The pass an APO object makes at initialisation, on a fresh holder.
  auto fresh = std::make_shared<MemoryConfigTarget>();
  const SettingsStore product(fresh, enabled);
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
  return "refused";
}

}  // namespace velcvx::tools
