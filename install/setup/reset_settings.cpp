#include "install/setup/reset_settings.h"

#include "settings/settings_store.h"
#include "tuning/blob_model.h"
#include "install/endpoint/endpoint_keys.h"
#include "install/endpoint/registry_values.h"

namespace velcvx::tools {

std::vector<ResetSetting> resetSettings() {
  namespace ep = velcvx::tools::endpoint;
  const ep::RegValue enabled = ep::dwordValue(1);
  const ep::RegValue autoVolume = ep::dwordValue(kResetAutoVolume);
  return {
      {"ClarivoxEnabled", kValueClarivoxEnabled, enabled.type, enabled.data},
      {"AutoVolumeAdjustmentEnabled", kValueAutoVolume, autoVolume.type, autoVolume.data},
      {"ClarivoxData", kValueClarivoxData, REG_BINARY, tuning::encode(tuning::builtinBlob())},
  };
}

LSTATUS writeResetSettings(const char*& failedValue) {
  namespace ep = velcvx::tools::endpoint;
  failedValue = "the settings key";
  ep::Key key;
  LSTATUS rc = key.create(HKEY_LOCAL_MACHINE, ep::kSettingsKeyPath, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (rc != ERROR_SUCCESS) return rc;
  for (const ResetSetting& w : resetSettings()) {
    if ((rc = key.write(w.valueName, ep::RegValue{w.type, w.data})) != ERROR_SUCCESS) {
      failedValue = w.name;
      return rc;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace velcvx::tools
