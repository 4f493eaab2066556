// The operating-system services of os_services.h on POSIX: a system with no
// Windows services behind the registry store.
#include "platform/os_services.h"

#include <csignal>

#include "platform/registry/registry_store.h"

namespace velcvx::platform {

void prepareProcess(int&, char**&, std::vector<std::string>&, std::vector<char*>&) {
  std::signal(SIGXFSZ, SIG_IGN);
}

std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(utf8); }

std::filesystem::path pathFromWide(WStringView wide) { return std::filesystem::path(toUtf8(wide)); }

std::string utf8Name(const std::filesystem::path& path) { return path.string(); }

std::FILE* openForReading(const std::string& utf8) { return std::fopen(utf8.c_str(), "rb"); }

std::string programFileName(std::string_view name) { return std::string(name); }

std::filesystem::path programFilesDir() { return {}; }

bool deleteAtNextStart(const std::filesystem::path&) { return false; }

WString expandEnvironmentStrings(WStringView text) { return WString(text); }

bool systemDefaultRenderEndpoint(WString&) { return false; }

ServiceRestartResult restartAudioService() { return {ServiceRestart::kNotThisSystem, 0}; }

std::vector<std::string> takeRegistryDamageReports() { return registry::takeDamageReports(); }

}  // namespace velcvx::platform
