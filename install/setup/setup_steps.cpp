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
#include "toolkit/product_view.h"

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

// A key with everything below it, as it was, so that an undo can put back
// what a step overwrote instead of deleting it.
struct SavedTree {
  struct Subkey;
  std::vector<ep::NamedValue> values;
  std::vector<Subkey> subkeys;
};
struct SavedTree::Subkey {
  ep::WString name;
  SavedTree tree;
};

std::optional<SavedTree> saveTree(HKEY root, const ep::WString& path) {
  ep::Key key;
  if (key.open(root, path, KEY_READ) != ERROR_SUCCESS) return std::nullopt;
  SavedTree tree;
  key.values(tree.values);
  std::vector<ep::WString> names;
  key.subkeys(names);
  for (const ep::WString& name : names) {
    if (auto sub = saveTree(root, path + WCHAR('\\') + name)) tree.subkeys.push_back({name, std::move(*sub)});
  }
  return tree;
}

void writeTree(HKEY root, const ep::WString& path, const SavedTree& tree) {
  ep::Key key;
  if (key.create(root, path, KEY_ALL_ACCESS) != ERROR_SUCCESS) return;
  for (const ep::NamedValue& v : tree.values) key.write(v.name, v.value);
  for (const SavedTree::Subkey& sub : tree.subkeys) writeTree(root, path + WCHAR('\\') + sub.name, sub.tree);
}

// Puts `path` back as `saved` holds it: deleted when it did not exist.
void restoreTree(HKEY root, const ep::WString& path, const std::optional<SavedTree>& saved) {
  ep::deleteTree(root, path);
  if (saved) writeTree(root, path, *saved);
}

bool keyExists(HKEY root, const ep::WString& path) {
  ep::Key key;
  return key.open(root, path, KEY_READ) == ERROR_SUCCESS;
}

// Deletes `path` below `root` when it has neither values nor subkeys.
void deleteIfEmptyBelow(HKEY root, const ep::WString& path) {
  ep::Key key;
  if (key.open(root, path, KEY_READ) != ERROR_SUCCESS) return;
  DWORD subkeys = 0, values = 0;
  if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
      subkeys != 0 || values != 0) {
    return;
  }
  key = ep::Key();
  ep::deleteTree(root, path);
}

// The registrations the module's scripts write, below HKEY_CLASSES_ROOT.
const std::vector<ep::WString>& registrationKeys() {
  static const std::vector<ep::WString> keys = {ep::kClassKeyPath, ep::kApoKeyPath, ep::kAppIdKeyPath,
                                                ep::kAppIdNameKeyPath, ep::kTypeLibKeyPath};
  return keys;
}

// Windows deletes the files named in PendingFileRenameOperations at the next
// start: pairs of "\??\PATH" and a destination, empty for a deletion. A new
// install takes back the deletions an earlier uninstall left for its files,
// or the restart would delete the files just installed.
constexpr const WCHAR* kSessionManagerKeyPath =
    WSTR("SYSTEM\\CurrentControlSet\\Control\\Session Manager");
constexpr const WCHAR* kPendingRenamesValue = WSTR("PendingFileRenameOperations");

std::vector<ep::WString> splitMultiString(const std::vector<uint8_t>& data) {
  std::vector<ep::WString> out;
  ep::WString current;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const WCHAR c = static_cast<WCHAR>(data[i] | (data[i + 1] << 8));
    if (c == 0) {
      out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

std::vector<uint8_t> joinMultiString(const std::vector<ep::WString>& entries) {
  std::vector<uint8_t> out;
  for (const ep::WString& e : entries) {
    for (WCHAR c : e) {
      out.push_back(static_cast<uint8_t>(c & 0xFF));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

ep::WString withoutNtPrefix(const ep::WString& path) {
  const ep::WString prefix = WSTR("\\??\\");
  return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

// Takes the pending deletions of `files` out of the list. True when there
// were none or they are gone; false with `problem` when the list cannot be
// changed.
bool cancelPendingDeletions(const std::vector<fs::path>& files, std::FILE* out, std::string& problem) {
  ep::Key key;
  if (key.open(HKEY_LOCAL_MACHINE, kSessionManagerKeyPath, KEY_QUERY_VALUE | KEY_SET_VALUE) !=
      ERROR_SUCCESS) {
    return true;  // no list, or none this program may change: nothing of ours is in it
  }
  const std::optional<ep::RegValue> list = key.read(kPendingRenamesValue);
  if (!list || list->type != REG_MULTI_SZ) return true;
  std::vector<ep::WString> entries = splitMultiString(list->data);
  if (entries.size() % 2 == 1 && entries.back().empty()) entries.pop_back();
  std::vector<ep::WString> kept;
  bool changed = false;
  for (size_t i = 0; i + 1 < entries.size(); i += 2) {
    const ep::WString source = withoutNtPrefix(entries[i]);
    const bool ours = entries[i + 1].empty() &&
                      std::any_of(files.begin(), files.end(), [&](const fs::path& f) {
                        return platform::wideEqualNoCase(source, nativePath(f));
                      });
    if (ours) {
      std::fprintf(out, "took back the deletion of %s planned for the next restart\n",
                   ep::narrow(source).c_str());
      changed = true;
      continue;
    }
    kept.push_back(entries[i]);
    kept.push_back(entries[i + 1]);
  }
  if (entries.size() % 2 == 1) kept.push_back(entries.back());  // an odd tail, left as it was
  if (!changed) return true;
  LSTATUS rc = ERROR_SUCCESS;
  if (kept.empty()) {
    rc = key.remove(kPendingRenamesValue);
  } else {
    rc = key.write(kPendingRenamesValue, ep::RegValue{REG_MULTI_SZ, joinMultiString(kept)});
  }
  if (rc != ERROR_SUCCESS) {
    problem = ep::explainStatus(rc, "the deletions planned for the next restart") +
              ": the restart would delete the new files";
    return false;
  }
  return true;
}

struct SavedSetting {
  const WCHAR* name;
  std::optional<ep::RegValue> value;
};

// The undo of each install step done so far, run latest first when a later
// step fails; and what is left to tidy once every step has succeeded.
class UndoSteps {
 public:
  void add(std::string what, std::function<void()> step) {
    steps_.emplace_back(std::move(what), std::move(step));
  }
  void onSuccess(std::function<void()> step) { commits_.push_back(std::move(step)); }
  // Reports `problem`, undoes every step done, and returns false.
  bool fail(const std::string& problem) const {
    std::fprintf(stderr, "cvx setup: %s\n", problem.c_str());
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      it->second();
      std::fprintf(stderr, "  undone: %s\n", it->first.c_str());
    }
    return false;
  }
  void succeed() const {
    for (const auto& step : commits_) step();
  }

 private:
  std::vector<std::pair<std::string, std::function<void()>>> steps_;
  std::vector<std::function<void()>> commits_;
};

// Each install step: true when done (its undo added to `undo`), else false
// with `problem` saying why.

// 1. The target folder and the files in it. A file it replaces is kept
// beside it until the install has succeeded, so that the undo puts it back.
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
    if (!fs::exists(from, ec)) {
      problem = "cannot copy " + shown(from) + ": there is no such file to install";
      return false;
    }
    const fs::path previous = fs::path(to).concat(".previous");
    const bool replacing = fs::exists(to, ec);
    if (replacing) {
      fs::remove(previous, ec);
      fs::rename(to, previous, ec);
      if (ec) {
        problem = "cannot set " + shown(to) + " aside: " + ec.message();
        return false;
      }
    }
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) {
      problem = "cannot copy " + shown(from) + " to " + shown(to) + ": " + ec.message();
      if (replacing) fs::rename(previous, to, ec);
      return false;
    }
    std::fprintf(out, "copied %s\n", shown(to).c_str());
    undo.add(replacing ? "put back the earlier " + shown(to) : "copied " + shown(to),
             [to, previous, replacing] {
               std::error_code e;
               fs::remove(to, e);
               if (replacing) fs::rename(previous, to, e);
             });
    if (replacing) {
      undo.onSuccess([previous, out] { removeFile(previous, out); });
    }
  }
  std::vector<fs::path> installed;
  for (const std::string& name : {files.module, files.cvx}) installed.push_back(options.targetDir / name);
  return cancelPendingDeletions(installed, out, problem);
}

// 2. The module's registration. The undo puts back every key the module's
// scripts write as it was before (an earlier installation's registration
// stays), and removes the parent keys they created.
bool registerModule(const fs::path& module, UndoSteps& undo, std::FILE* out, std::string& problem) {
  std::vector<std::pair<ep::WString, std::optional<SavedTree>>> saved;
  for (const ep::WString& path : registrationKeys()) saved.emplace_back(path, saveTree(HKEY_CLASSES_ROOT, path));
  const bool apoParentExisted = keyExists(HKEY_CLASSES_ROOT, ep::kApoParentKeyPath);
  const bool audioEngineExisted = keyExists(HKEY_CLASSES_ROOT, ep::kAudioEngineKeyPath);
  if (FAILED(callRegistration(module, "DllRegisterServer", problem))) {
    for (const auto& [path, tree] : saved) restoreTree(HKEY_CLASSES_ROOT, path, tree);
    return false;
  }
  std::fprintf(out, "registered %s\n", shown(module).c_str());
  undo.add("registered the module", [saved, apoParentExisted, audioEngineExisted] {
    for (const auto& [path, tree] : saved) restoreTree(HKEY_CLASSES_ROOT, path, tree);
    if (!apoParentExisted) deleteIfEmptyBelow(HKEY_CLASSES_ROOT, ep::kApoParentKeyPath);
    if (!audioEngineExisted) deleteIfEmptyBelow(HKEY_CLASSES_ROOT, ep::kAudioEngineKeyPath);
  });
  return true;
}

// 3. The settings: each value the user has set is kept; the default is
// written only where the value is missing or the product refuses it. The
// undo puts back what was there.
bool writeSettings(UndoSteps& undo, std::FILE* out, std::string& problem) {
  const bool settingsKeyExisted = keyExists(HKEY_LOCAL_MACHINE, ep::kSettingsKeyPath);
  const bool parentExisted = keyExists(HKEY_LOCAL_MACHINE, kSettingsParentKeyPath);
  const bool vendorExisted = keyExists(HKEY_LOCAL_MACHINE, kSettingsVendorKeyPath);
  std::vector<SavedSetting> saved = {
      {kValueClarivoxEnabled, {}}, {kValueAutoVolume, {}}, {kValueClarivoxData, {}}};
  if (settingsKeyExisted) {
    ep::Key key;
    if (key.open(HKEY_LOCAL_MACHINE, ep::kSettingsKeyPath, KEY_READ) == ERROR_SUCCESS) {
      for (SavedSetting& s : saved) s.value = key.read(s.name);
    }
  }
  // What the product makes of each value there is.
  const ProductView product = readAsProduct();
  const bool enabledValid = saved[0].value && ep::dwordOf(*saved[0].value).value_or(2) <= 1;
  const bool keep[] = {enabledValid, saved[1].value && product.autoVolumeAccepted,
                       saved[2].value && product.blobAccepted};
  // Only the values that get their default are written, one by one: a
  // running stream sees no other value change.
  const std::vector<ResetSetting> defaults = resetSettings();
  {
    ep::Key key;
    if (LSTATUS rc = key.create(HKEY_LOCAL_MACHINE, ep::kSettingsKeyPath, KEY_QUERY_VALUE | KEY_SET_VALUE);
        rc != ERROR_SUCCESS) {
      problem = ep::explainStatus(rc, "the settings key");
    }
    for (size_t i = 0; i < defaults.size() && problem.empty(); ++i) {
      if (keep[i]) continue;
      if (LSTATUS rc = key.write(defaults[i].valueName, ep::RegValue{defaults[i].type, defaults[i].data});
          rc != ERROR_SUCCESS) {
        problem = ep::explainStatus(rc, std::string("the setting ") + defaults[i].name);
      }
    }
  }
  auto putBack = [saved, settingsKeyExisted, parentExisted, vendorExisted] {
    if (!settingsKeyExisted) {
      ep::deleteTree(HKEY_LOCAL_MACHINE, ep::kSettingsKeyPath);
      if (!parentExisted) deleteIfEmptyBelow(HKEY_LOCAL_MACHINE, kSettingsParentKeyPath);
      if (!vendorExisted) deleteIfEmptyBelow(HKEY_LOCAL_MACHINE, kSettingsVendorKeyPath);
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
  };
  if (!problem.empty()) {
    putBack();
    return false;
  }
  for (size_t i = 0; i < saved.size(); ++i) {
    if (keep[i]) {
      std::fprintf(out, "kept the setting %s as it is\n", defaults[i].name);
    } else if (!saved[i].value) {
      std::fprintf(out, "wrote the default %s (there was none)\n", defaults[i].name);
    } else {
      std::fprintf(out, "wrote the default %s (the product refuses the one there was)\n",
                   defaults[i].name);
    }
  }
  undo.add("wrote the settings", putBack);
  return true;
}

// 4. The endpoints: the default one, every active one, or none. An endpoint
// that cannot take the effect (another vendor's effect holds its slot, no
// slots, no active device at all) does not fail the install: it is reported
// with the command that attaches it. The undo detaches those attached since.
bool attachEndpoints(const InstallOptions& options, UndoSteps& undo, std::FILE* out) {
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
  std::vector<ep::WString> targets;
  std::string problem;
  if (options.attach == AttachTo::defaultEndpoint) {
    ep::WString id;
    if (ep::defaultRenderEndpoint(id, problem)) {
      targets.push_back(id);
    } else {
      std::fprintf(out, "attached to no endpoint: %s\n  attach one later with: cvx endpoint attach ID\n",
                   problem.c_str());
    }
  } else if (options.attach == AttachTo::allActive) {
    std::vector<ep::EndpointInfo> all;
    if (!ep::listEndpoints(all, problem)) {
      std::fprintf(out, "attached to no endpoint: %s\n", problem.c_str());
    }
    for (const ep::EndpointInfo& e : all) {
      if (e.active()) targets.push_back(e.id);
    }
    if (all.empty() || targets.empty()) {
      std::fprintf(out, "attached to no endpoint: there is no active playback device\n"
                        "  attach one later with: cvx endpoint attach ID\n");
    }
  }
  for (const ep::WString& id : targets) {
    const ep::Report r = ep::attach(id, attachOptions);
    std::fprintf(out, "%s\n", r.message.c_str());
    if (r.outcome == ep::Outcome::refused) {
      std::fprintf(out, "  not attached; to attach it anyway: cvx endpoint attach %s --replace\n",
                   ep::narrow(id).c_str());
    } else if (r.outcome == ep::Outcome::failed) {
      std::fprintf(out, "  not attached; see 'cvx endpoint list', then: cvx endpoint attach ID\n");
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
      !writeSettings(undo, out, problem) || !attachEndpoints(options, undo, out) ||
      !allowUnsignedWhenAsked(options, out, problem)) {
    return undo.fail(problem);
  }
  undo.succeed();
  std::fprintf(out, "installed; check with: cvx endpoint doctor\n");
  return true;
}

bool remove(const fs::path& targetDir, std::FILE* out, const RemoveOptions& options) {
  bool ok = true;
  // Every endpoint first: a backup goes only once its endpoint has its
  // values back. One whose detach fails keeps its backup; while such an
  // endpoint still names the effect, the module stays registered and
  // installed too (a binding to a deleted module leaves the device without
  // its effects, or without sound).
  std::vector<ep::WString> kept;
  bool stillBound = false;
  for (const ep::WString& id : ep::attachedEndpointIds()) {
    const ep::Report r = ep::detach(id);
    if (r.outcome != ep::Outcome::failed) {
      std::fprintf(out, "%s\n", r.message.c_str());
      continue;
    }
    std::fprintf(stderr, "cvx setup: %s\n", r.message.c_str());
    kept.push_back(id);
    ep::EndpointInfo info;
    std::string ignored;
    if (ep::findEndpoint(id, info, ignored) && info.oursRuns()) stillBound = true;
  }
  if (!kept.empty()) {
    ok = false;
    for (const ep::WString& id : kept) {
      std::fprintf(stderr, "cvx setup: kept the backup of endpoint %s under HKEY_LOCAL_MACHINE\\%s\n",
                   ep::narrow(id).c_str(), ep::narrow(ep::kBackupsKeyPath).c_str());
    }
  }
  if (stillBound) {
    std::fprintf(stderr,
                 "cvx setup: an endpoint still names the effect: the module, its registration, the "
                 "settings and the files stay.\n  Fix what stopped the detach (see above), then "
                 "remove again.\n");
    return false;
  }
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
    // No module to ask: take every key its scripts write away directly.
    for (const ep::WString& path : registrationKeys()) ep::deleteTree(HKEY_CLASSES_ROOT, path);
    std::fprintf(out, "%s; removed the module's registrations directly\n", problem.c_str());
  }

  // The settings key, but for the backups still kept.
  LSTATUS rc = ERROR_SUCCESS;
  if (kept.empty()) {
    rc = ep::deleteTree(HKEY_LOCAL_MACHINE, ep::kSettingsKeyPath);
  } else {
    ep::Key key;
    if (key.open(HKEY_LOCAL_MACHINE, ep::kSettingsKeyPath, KEY_ALL_ACCESS) == ERROR_SUCCESS) {
      std::vector<ep::NamedValue> values;
      key.values(values);
      for (const ep::NamedValue& v : values) {
        if (rc == ERROR_SUCCESS) rc = key.remove(v.name);
      }
      std::vector<ep::WString> subkeys;
      key.subkeys(subkeys);
      const ep::WString backups = ep::kBackupsKeyPath;
      for (const ep::WString& sub : subkeys) {
        const ep::WString path = ep::WString(ep::kSettingsKeyPath) + WCHAR('\\') + sub;
        if (!platform::wideEqualNoCase(path, backups) && rc == ERROR_SUCCESS) {
          rc = ep::deleteTree(HKEY_LOCAL_MACHINE, path);
        }
      }
    }
  }
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "cvx setup: %s\n", ep::explainStatus(rc, "the settings key").c_str());
    ok = false;
  } else {
    deleteIfEmptyBelow(HKEY_LOCAL_MACHINE, kSettingsParentKeyPath);
    deleteIfEmptyBelow(HKEY_LOCAL_MACHINE, kSettingsVendorKeyPath);
    std::fprintf(out, kept.empty() ? "removed the settings key\n"
                                   : "removed the settings, but for the backups kept\n");
  }

  if (!targetDir.empty()) {
    for (const std::string& name : {files.module, files.cvx}) {
      if (name == files.cvx && options.leaveCvx) continue;
      if (!removeFile(targetDir / name, out)) ok = false;
    }
    if (fs::is_empty(targetDir, ec)) fs::remove(targetDir, ec);
    const fs::path vendor = targetDir.parent_path();
    if (vendor.filename() == "Velmora" && fs::is_empty(vendor, ec)) fs::remove(vendor, ec);
    std::fprintf(out, options.leaveCvx ? "removed the files in %s but cvx, for its caller to delete\n"
                                       : "removed the files in %s\n",
                 shown(targetDir).c_str());
  }
  std::fprintf(out, ok ? "removed\n" : "removed, except for the failures above\n");
  return ok;
}

}  // namespace velcvx::tools::setup
