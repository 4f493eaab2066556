/*
 * Builds the module's registration record at compile time and publishes it through a one-entry
 * table. Registration walks that table, so a further record needs an entry there.
 */
#include "apo/registration_properties.h"

#include "apo/resources/resource.h"
#include "apo/velcvx_ids.h"

namespace velcvx::apo {

namespace {

constexpr APO_REG_PROPERTIES makeRegistrationProperties() {
  APO_REG_PROPERTIES p{};
  p.clsid = CLSID_VelCvxAPO;
  // The four flags are 1, 2, 4 and 8, together 15. The cast is needed because OR-ing enumerators
  // yields an integer.
  p.Flags = static_cast<APO_FLAG>(APO_FLAG_INPLACE | APO_FLAG_SAMPLESPERFRAME_MUST_MATCH |
                                  APO_FLAG_FRAMESPERSECOND_MUST_MATCH |
                                  APO_FLAG_BITSPERSAMPLE_MUST_MATCH);
  copyRegString(p.szFriendlyName, WSTR(VELCVX_PRODUCT_NAME));
  copyRegString(p.szCopyrightInfo, WSTR(VELCVX_COPYRIGHT));
  p.u32MajorVersion = 2;
  p.u32MinorVersion = 0;
  p.u32MinInputConnections = 1;
  p.u32MaxInputConnections = 1;
  p.u32MinOutputConnections = 1;
  p.u32MaxOutputConnections = 1;
  p.u32MaxInstances = 0xFFFFFFFFu;
  // Must equal the number of interface identifiers filled in below.
  p.u32NumAPOInterfaces = 1;
  p.iidAPOInterfaceList[0] = IID_IVelCvxAPO;
  return p;
}

}  // namespace

// Constant-initialised: complete before any code of the module runs.
VELCVX_RT_DATA constinit const APO_REG_PROPERTIES registrationProperties =
    makeRegistrationProperties();

const APO_REG_PROPERTIES* const kModuleRecords[] = {&registrationProperties};
// Computed from the array, so it follows added records.
const size_t kModuleRecordCount = sizeof kModuleRecords / sizeof kModuleRecords[0];

}  // namespace velcvx::apo
