// The module velcvxapo64: an in-process COM server with one class,
// VelCvxAPO. It exports exactly DllGetClassObject, DllCanUnloadNow,
// DllRegisterServer and DllUnregisterServer, with C linkage; every other
// symbol stays inside the module (velcvxapo64.map, -fvisibility=hidden).
#include "apo/module_resources.h"
#include "apo/resources/resource.h"
#include "apo/server_registration.h"
#include "apo/velcvx_apo.h"
#include "platform/atl/com_object.h"
#include "platform/atl/module.h"
#include "platform/atl/registrar.h"

#if defined(__GNUC__) || defined(__clang__)
#define VELCVX_EXPORT __attribute__((visibility("default")))
#else
#define VELCVX_EXPORT
#endif

namespace velcvx::apo {
namespace {

ATL::ObjectMapEntry objectMap[] = {
    {&CLSID_VelCvxAPO, &ATL::CComCreator<VelCvxAPO>::CreateInstance, nullptr},
};

// The module object: lock count, cached class factory, registration.
class VelCvxModule final : public ATL::CAtlModule {
 public:
  VelCvxModule() noexcept { SetObjectMap(objectMap, sizeof objectMap / sizeof objectMap[0]); }
};

VelCvxModule module;

// The registrar scripts, handed to ATL's registrar from the resources the
// module carries.
const ATL::RegistryResource appIdScript(IDR_VELCVXAPO_APPID,
                                        moduleResourceText("REGISTRY", IDR_VELCVXAPO_APPID));
const ATL::RegistryResource classScript(IDR_VELCVXAPO,
                                        moduleResourceText("REGISTRY", IDR_VELCVXAPO));

}  // namespace
}  // namespace velcvx::apo

// Null ppv: E_POINTER; *ppv is cleared first; another CLSID:
// CLASS_E_CLASSNOTAVAILABLE; the module's start-up failed: E_UNEXPECTED.
// Otherwise the class factory (created once, under the module's lock, and
// kept) through its QueryInterface.
extern "C" VELCVX_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid,
                                                                  LPVOID* ppv) {
  return velcvx::apo::module.DllGetClassObject(rclsid, riid, ppv);
}

// S_OK when no object, outside factory reference or server lock is alive.
extern "C" VELCVX_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  return velcvx::apo::module.DllCanUnloadNow();
}

extern "C" VELCVX_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() {
  return velcvx::apo::registerServer(velcvx::apo::module);
}

extern "C" VELCVX_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() {
  return velcvx::apo::unregisterServer(velcvx::apo::module);
}
