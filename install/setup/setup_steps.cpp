#include "install/setup/setup_steps.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/os_services.h"
#include "settings/settings_key.h"
#include "settings/settings_store.h"
#include "install/endpoint/audio_system.h"
#include "install/endpoint/endpoint_binding.h"
#include "install/endpoint/endpoint_command.h"
#include "install/endpoint/endpoint_doctor.h"
#include "install/endpoint/endpoint_keys.h"
#include "install/endpoint/registry_values.h"
#include "install/setup/reset_settings.h"

namespace velcvx::tools::setup {

namespace {

namespace ep = velcvx::tools::endpoint;
namespace fs = std::filesystem;

using RegistrationEntry = HRESULT(STDAPICALLTYPE*)();

// As UTF-8, like every other text cvx prints.
std::string shown(const fs::path& p) { return platform::utf8Name(p); }
ep::WString nativePath(const fs::path& p) { return ep::wide(shown(p).c_str()); }

// Calls DllRegisterServer or DllUnregisterServer of the module at `path`.
HRESULT callRegistration(const fs::path& path, const char* entry, std::string& problem) {
  HMODULE module = LoadLibraryW(nativePath(path).c_str());
  if (module == nullptr) {
    problem = "cannot load " + shown(path) + " (error " + std::to_string(GetLastError()) + ")";
    return E_FAIL;
  }
  auto function = reinterpret_cast<RegistrationEntry>(
      reinterpret_cast<void*>(GetProcAddress(module, entry)));
  HRESULT hr = E_FAIL;
  if (function == nullptr) {
    problem = shown(path) + " has no " + entry;
  } else {
    hr = function();
    if (FAILED(hr)) {
      char text[64];
      std::snprintf(text, sizeof text, " failed (0x%08lX)", static_cast<unsigned long>(hr));
      problem = std::string(entry) + text;
      if (hr == static_cast<HRESULT>(0x80070005L)) problem += ": run as administrator";
    }
  }
  FreeLibrary(module);
  return hr;
}

// Removes a file; one that is in use (Windows: loaded by the audio engine,
// or the running cvx itself) is deleted at the next restart instead.
bool removeFile(const fs::path& path, [[maybe_unused]] std::FILE* out) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return true;
  if (fs::remove(path, ec)) return true;
  if (platform::deleteAtNextStart(path)) {
    std::fprintf(out, "  %s is in use: Windows deletes it at the next restart\n",
                 shown(path).c_str());
    return true;
  }
  std::fprintf(stderr, "cvx setup: cannot remove %s: %s\n", shown(path).c_str(),
               ec.message().c_str());
  return false;
}

// Deletes `path` under HKEY_LOCAL_MACHINE when it has neither values nor
// subkeys.
void deleteIfEmpty(const ep::WString& path) {
  ep::Key key;
  if (key.open(HKEY_LOCAL_MACHINE, path, KEY_READ) != ERROR_SUCCESS) return;
  DWORD subkeys = 0, values = 0;
  if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
      subkeys != 0 || values != 0) {
    return;
  }
  key = ep::Key();
  ep::deleteTree(HKEY_LOCAL_MACHINE, path);
}

struct SavedSetting {
  const WCHAR* name;
  std::optional<ep::RegValue> value;
};

// The undo of each install step done so far, run latest first when a later
// step fails.
class UndoSteps {
 public:
  void add(std::string what, std::function<void()> step) {
    steps_.emplace_back(std::move(what), std::move(step));
  }
  // Reports `problem`, undoes every step done, and returns false.
  bool fail(const std::string& problem) const {
    std::fprintf(stderr, "cvx setup: %s\n", problem.c_str());
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      it->second();
      std::fprintf(stderr, "  undone: %s\n", it->first.c_str());
    }
    return false;
  }

 private:
  std::vector<std::pair<std::string, std::function<void()>>> steps_;
};

// Each install step: true when done (its undo added to `undo`), else false
// with `problem` saying why.

// 1. The target folder and the files in it.
bool copyFiles(const InstallOptions& options, const Files& files, UndoSteps& undo, std::FILE* out,
               std::string& problem) {
  std::error_code ec;
  if (options.targetDir.empty()) {
    problem = "no target folder";
    return false;
  }
  // The folders this step makes, deepest first, for the undo.
  std::vector<fs::path> created;
  for (fs::path p = options.targetDir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    created.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(options.targetDir, ec);
  if (ec) {
    problem = "cannot create " + shown(options.targetDir) + ": " + ec.message();
    return false;
  }
  if (!created.empty()) {
    undo.add("created " + shown(created.back()), [created] {
      std::error_code e;
      for (const fs::path& dir : created) fs::remove(dir, e);  // only while empty
    });
  }
  for (const std::string& name : {files.module, files.cvx}) {
    const fs::path from = options.sourceDir / name;
    const fs::path to = options.targetDir / name;
    if (fs::exists(to, ec) && fs::equivalent(from, to, ec)) continue;
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) {
      problem = "cannot copy " + shown(from) + " to " + shown(to) + ": " + ec.message();
      return false;
    }
    std::fprintf(out, "copied %s\n", shown(to).c_str());
    undo.add("copied " + shown(to), [to] {
      std::error_code e;
      fs::remove(to, e);
    });
  }
  return true;
}

// 2. The module's registration.
bool registerModule(const fs::path& module, UndoSteps& undo, std::FILE* out, std::string& problem) {
  if (FAILED(callRegistration(module, "DllRegisterServer", problem))) return false;
  std::fprintf(out, "registered %s\n", shown(module).c_str());
  undo.add("registered the module", [module] {
    std::string ignored;
    callRegistration(module, "DllUnregisterServer", ignored);
  });
  return true;
}

// 3. The default settings, with the values they replace kept for the undo.
bool writeSettings(UndoSteps& undo, std::FILE* out, std::string& problem) {
  std::vector<SavedSetting> saved = {
      {kValueClarivoxEnabled, {}}, {kValueAutoVolume, {}}, {kValueClarivoxData, {}}};
  bool settingsKeyExisted = false;
  {
    ep::Key key;
    if (key.open(HKEY_LOCAL_MACHINE, ep::kSettingsKeyPath, KEY_READ) == ERROR_SUCCESS) {
      settingsKeyExisted = true;
      for (SavedSetting& s : saved) s.value = key.read(s.name);
    }
  }
  const char* failedValue = "";
  if (LSTATUS rc = writeResetSettings(failedValue); rc != ERROR_SUCCESS) {
    problem = ep::explainStatus(rc, std::string("the setting ") + failedValue);
    return false;
  }
  std::fprintf(out, "wrote the default settings (as 'cvx settings reset')\n");
  undo.add("wrote the default settings", [saved, settingsKeyExisted] {
    if (!settingsKeyExisted) {
      ep::deleteTree(HKEY_LOCAL_MACHINE, ep::kSettingsKeyPath);
      return;
    }
    ep::Key key;
    if (key.open(HKEY_LOCAL_MACHINE, ep::kSettingsKeyPath, KEY_SET_VALUE) != ERROR_SUCCESS) return;
    for (const SavedSetting& s : saved) {
      if (s.value) {
        key.write(s.name, *s.value);
      } else {
        key.remove(s.name);
      }
    }
  });
  return true;
}

// 4. The endpoints: the default one, every active one, or none. The undo
// detaches those attached since.
bool attachEndpoints(const InstallOptions& options, UndoSteps& undo, std::FILE* out,
                     std::string& problem) {
  const std::vector<ep::WString> attachedBefore = ep::attachedEndpointIds();
  undo.add("attached endpoints", [attachedBefore] {
    for (const ep::WString& id : ep::attachedEndpointIds()) {
      if (std::find(attachedBefore.begin(), attachedBefore.end(), id) == attachedBefore.end()) {
        ep::detach(id);
      }
    }
  });
  ep::AttachOptions attachOptions;
  attachOptions.replace = options.replace;
  if (options.attach == AttachTo::defaultEndpoint) {
    ep::WString id;
    if (!ep::defaultRenderEndpoint(id, problem)) return false;
    const ep::Report r = ep::attach(id, attachOptions);
    if (r.outcome != ep::Outcome::done && r.outcome != ep::Outcome::unchanged) {
      problem = r.message;
      return false;
    }
    std::fprintf(out, "%s\n", r.message.c_str());
  } else if (options.attach == AttachTo::allActive) {
    if (!attachAllActive(attachOptions, out)) {
      problem = "attaching the active endpoints failed";
      return false;
    }
  }
  return true;
}

// 5. Unsigned modules, only when asked.
bool allowUnsignedWhenAsked(const InstallOptions& options, std::FILE* out, std::string& problem) {
  if (!options.allowUnsigned) return true;
  std::string text;
  if (!ep::allowUnsignedModules(text)) {
    problem = text;
    return false;
  }
  std::fprintf(out, "%s\n", text.c_str());
  return true;
}

}  // namespace

Files productFiles() {
  return {VELCVX_MODULE_FILE_NAME, platform::programFileName("cvx")};
}

fs::path defaultTargetDir() {
  const fs::path programs = platform::programFilesDir();
  return programs.empty() ? fs::path() : programs / "Velmora" / "Clarivox";
}

fs::path ownDir() {
  WCHAR buffer[4096];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, 4096);
  if (n == 0 || n >= 4096) return {};
  return platform::pathFromWide(ep::WStringView(buffer, n)).parent_path();
}

bool install(const InstallOptions& options, std::FILE* out) {
  const Files files = productFiles();
  UndoSteps undo;
  std::string problem;
  if (!copyFiles(options, files, undo, out, problem) ||
      !registerModule(options.targetDir / files.module, undo, out, problem) ||
      !writeSettings(undo, out, problem) || !attachEndpoints(options, undo, out, problem) ||
      !allowUnsignedWhenAsked(options, out, problem)) {
    return undo.fail(problem);
  }
  std::fprintf(out, "installed; check with: cvx endpoint doctor\n");
  return true;
}

bool remove(const fs::path& targetDir, std::FILE* out) {
  bool ok = true;
  if (!detachAll(out)) ok = false;
  std::string problem;
  if (!ep::restoreAudioPolicy(problem)) {
    std::fprintf(stderr, "cvx setup: %s\n", problem.c_str());
    ok = false;
  }

  const Files files = productFiles();
  fs::path module = ep::registeredModulePath();
  std::error_code ec;
  if (module.empty() || !fs::exists(module, ec)) module = targetDir / files.module;
  if (SUCCEEDED(callRegistration(module, "DllUnregisterServer", problem))) {
    std::fprintf(out, "unregistered %s\n", shown(module).c_str());
  } else {
    // No module to ask: take its class and APO keys away directly.
    ep::deleteTree(HKEY_CLASSES_ROOT, ep::kClassKeyPath);
    ep::deleteTree(HKEY_CLASSES_ROOT, ep::kApoKeyPath);
    std::fprintf(out, "%s; removed the class and APO registrations directly\n", problem.c_str());
  }

  if (LSTATUS rc = ep::deleteTree(HKEY_LOCAL_MACHINE, ep::kSettingsKeyPath); rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "cvx setup: %s\n",
                 ep::explainStatus(rc, "the settings key").c_str());
    ok = false;
  } else {
    deleteIfEmpty(kSettingsParentKeyPath);
    deleteIfEmpty(kSettingsVendorKeyPath);
    std::fprintf(out, "removed the settings key\n");
  }

  if (!targetDir.empty()) {
    for (const std::string& name : {files.module, files.cvx}) {
      if (!removeFile(targetDir / name, out)) ok = false;
    }
    if (fs::is_empty(targetDir, ec)) fs::remove(targetDir, ec);
    const fs::path vendor = targetDir.parent_path();
    if (vendor.filename() == "Velmora" && fs::is_empty(vendor, ec)) fs::remove(vendor, ec);
    std::fprintf(out, "removed the files in %s\n", shown(targetDir).c_str());
  }
  std::fprintf(out, ok ? "removed\n" : "removed, except for the failures above\n");
  return ok;
}

}  // namespace velcvx::tools::setup
