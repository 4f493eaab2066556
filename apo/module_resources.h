// The resources the module carries, looked up by type and identifier as a
// Windows module's resources are:
//   "REGISTRY" 101, 102  the registrar scripts (UTF-8 text of
//                        resources/velcvxapo_appid.rgs, velcvxapo_class.rgs)
//   "TYPELIB"  1         the type library; on POSIX, where there is no
//                        type-library compiler, the text of its definition
//                        resources/velcvxapo.idl (the Windows build carries
//                        the compiled library made from it)
//   "STRING"   100       the project name "VelCvxApo", UTF-16 units without
//                        terminator
//   "VERSION"  1         the version information (version_resource.h)
// The registrar scripts and the definition are embedded from their files at
// build time (resources/embed_resources.cmake); the files stay the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/win32_api.h"

namespace velcvx::apo {

struct ModuleResource {
  const char* type;
  UINT id;
  const uint8_t* data;
  size_t size;
};

// The resource, or null when the module has none of that type and id.
// Types compare exactly.
const ModuleResource* findModuleResource(std::string_view type, UINT id) noexcept;

// The text of a text resource (empty when missing).
std::string_view moduleResourceText(std::string_view type, UINT id) noexcept;

// The files embedded at build time (generated source).
extern const ModuleResource kFileResources[];
extern const size_t kFileResourceCount;

}  // namespace velcvx::apo
