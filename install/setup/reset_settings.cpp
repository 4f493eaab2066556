#include "install/setup/reset_settings.h"

#include "settings/settings_store.h"
#include "tuning/blob_model.h"
#include "install/endpoint/endpoint_keys.h"
#include "install/endpoint/registry_values.h"

namespace velcvx::tools {

LSTATUS writeResetSettings(const char*& failedValue) {
  namespace ep = velcvx::tools::endpoint;
  failedValue = "the settings key";
  ep::Key key;
  LSTATUS rc = key.create(HKEY_LOCAL_MACHINE, ep::kSettingsKeyPath, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (rc != ERROR_SUCCESS) return rc;
  ep::RegValue blob;
  blob.type = REG_BINARY;
  blob.data = tuning::encode(tuning::builtinBlob());
  const struct {
    const char* name;
    const WCHAR* value;
    ep::RegValue data;
  } writes[] = {
      {"ClarivoxEnabled", kValueClarivoxEnabled, ep::dwordValue(1)},
      {"AutoVolumeAdjustmentEnabled", kValueAutoVolume, ep::dwordValue(kResetAutoVolume)},
      {"ClarivoxData", kValueClarivoxData, blob},
  };
  for (const auto& w : writes) {
    if ((rc = key.write(w.value, w.data)) != ERROR_SUCCESS) {
      failedValue = w.name;
      return rc;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace velcvx::tools
