#include "install/endpoint/endpoint_binding.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace velcvx::tools::endpoint {

namespace {

using platform::wideEqualNoCase;

WString joinPath(const WCHAR* base, WStringView leaf) {
  WString path(base);
  path += WCHAR('\\');
  path += leaf;
  return path;
}

WString endpointKeyPath(WStringView keyName) { return joinPath(kRenderKeyPath, keyName); }

WString fxKeyPath(WStringView keyName) {
  WString path = endpointKeyPath(keyName);
  path += WCHAR('\\');
  path += kFxPropertiesSubkey;
  return path;
}

WString backupKeyPath(WStringView id) { return joinPath(kBackupsKeyPath, id); }

bool containsNoCase(const std::vector<WString>& list, WStringView item) {
  return std::any_of(list.begin(), list.end(),
                     [&](const WString& e) { return wideEqualNoCase(e, item); });
}

WString stringValueOf(const Key& key, const WCHAR* name) {
  if (auto v = key.read(name)) {
    if (auto s = stringOf(*v)) return *s;
  }
  return {};
}

// What cvx saved of one endpoint before it attached.
struct Backup {
  bool present = false;
  Slot slot = Slot::stream;
  std::vector<NamedValue> values;  // as they were
  std::vector<WString> absent;     // names that did not exist
};

bool slotFromText(WStringView text, Slot& slot) {
  for (Slot s : {Slot::stream, Slot::compositeStream, Slot::preMix}) {
    if (wideEqualNoCase(text, wide(slotName(s)))) {
      slot = s;
      return true;
    }
  }
  return false;
}

// A backup counts only once its Slot value is written: that value is
// written last.
Backup readBackup(WStringView id) {
  Backup backup;
  Key key;
  if (key.open(HKEY_LOCAL_MACHINE, backupKeyPath(id), KEY_READ) != ERROR_SUCCESS) return backup;
  const auto slotText = key.read(kBackupSlotValue);
  if (!slotText || !stringOf(*slotText) || !slotFromText(*stringOf(*slotText), backup.slot)) {
    return backup;
  }
  if (auto absent = key.read(kBackupAbsentValue)) {
    if (auto list = stringListOf(*absent)) backup.absent = *list;
  }
  Key values;
  if (values.openSubkey(key, kBackupValuesSubkey, KEY_READ) == ERROR_SUCCESS) {
    if (values.values(backup.values) != ERROR_SUCCESS) return backup;
  }
  backup.present = true;
  return backup;
}

LSTATUS writeBackup(WStringView id, const Backup& backup) {
  const WString path = backupKeyPath(id);
  LSTATUS rc = deleteTree(HKEY_LOCAL_MACHINE, path);
  if (rc != ERROR_SUCCESS) return rc;
  Key key;
  if ((rc = key.create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS)) != ERROR_SUCCESS) return rc;
  Key values;
  WString valuesPath = path + WCHAR('\\') + kBackupValuesSubkey;
  if ((rc = values.create(HKEY_LOCAL_MACHINE, valuesPath, KEY_ALL_ACCESS)) != ERROR_SUCCESS) {
    return rc;
  }
  for (const NamedValue& v : backup.values) {
    if ((rc = values.write(v.name, v.value)) != ERROR_SUCCESS) return rc;
  }
  if ((rc = key.write(kBackupAbsentValue, stringListValue(backup.absent))) != ERROR_SUCCESS) {
    return rc;
  }
  return key.write(kBackupSlotValue, stringValue(wide(slotName(backup.slot))));
}

const NamedValue* findValue(const std::vector<NamedValue>& values, WStringView name) {
  for (const NamedValue& v : values) {
    if (wideEqualNoCase(v.name, name)) return &v;
  }
  return nullptr;
}

std::string quoted(WStringView name) {
  return name.empty() ? std::string() : " \"" + narrow(name) + "\"";
}

// One FxProperties value attach wants to hold, with what it holds now.
struct PlannedValue {
  WString name;
  RegValue target;
  std::optional<RegValue> current;
  bool changes() const { return !current || !(*current == target); }
};

}  // namespace

const char* slotName(Slot slot) {
  switch (slot) {
    case Slot::stream: return "stream";
    case Slot::compositeStream: return "composite-stream";
    case Slot::preMix: return "pre-mix";
  }
  return "stream";
}

bool isOurClsid(WStringView text) { return wideEqualNoCase(text, kOurClsidText); }

bool EndpointInfo::oursRuns() const {
  if (usesCurrentSlots()) {
    return isOurClsid(stream) || containsNoCase(compositeStream, kOurClsidText) ||
           isOurClsid(mode) || isOurClsid(endpointFx);
  }
  return isOurClsid(preMix) || isOurClsid(postMix);
}

std::string stateText(DWORD state) {
  switch (state & kDeviceStateMask) {
    case kStateActive: return "active";
    case kStateDisabled: return "disabled";
    case kStateNotPresent: return "not present";
    case kStateUnplugged: return "unplugged";
    default: break;
  }
  char text[32];
  std::snprintf(text, sizeof text, "state 0x%lx", static_cast<unsigned long>(state));
  return text;
}

namespace {

void readInfo(const Key& render, const WString& keyName, EndpointInfo& info) {
  info = EndpointInfo{};
  info.keyName = keyName;
  info.id = WString(kRenderIdPrefix) + keyName;
  Key endpoint;
  if (endpoint.openSubkey(render, keyName, KEY_READ) != ERROR_SUCCESS) {
    info.fxStatus = ERROR_FILE_NOT_FOUND;
    return;
  }
  if (auto v = endpoint.read(kDeviceStateValue)) {
    if (auto w = dwordOf(*v)) {
      info.hasState = true;
      info.state = *w;
    }
  }
  Key properties;
  if (properties.openSubkey(endpoint, kPropertiesSubkey, KEY_READ) == ERROR_SUCCESS) {
    info.friendlyName = stringValueOf(properties, kFriendlyNameValue);
    info.description = stringValueOf(properties, kDeviceDescValue);
  }
  Key fx;
  info.fxStatus = fx.openSubkey(endpoint, kFxPropertiesSubkey, KEY_READ);
  if (info.fxStatus != ERROR_SUCCESS) return;
  info.preMix = stringValueOf(fx, kPreMixValue);
  info.postMix = stringValueOf(fx, kPostMixValue);
  info.stream = stringValueOf(fx, kStreamValue);
  info.mode = stringValueOf(fx, kModeValue);
  info.endpointFx = stringValueOf(fx, kEndpointValue);
  if (auto v = fx.read(kCompositeStreamValue)) {
    if (auto list = stringListOf(*v)) info.compositeStream = *list;
  }
  if (auto v = fx.read(kStreamModesValue)) {
    if (auto list = stringListOf(*v)) {
      info.hasStreamModes = true;
      info.streamModes = *list;
    }
  }
  if (auto v = fx.read(kDisableSysFxValue)) info.enhancementsOff = dwordOf(*v) == 1u;
  const Backup backup = readBackup(info.id);
  info.backedUp = backup.present;
  info.backupSlot = backup.slot;
}

}  // namespace

bool listEndpoints(std::vector<EndpointInfo>& out, std::string& problem) {
  out.clear();
  Key render;
  LSTATUS rc = render.open(HKEY_LOCAL_MACHINE, kRenderKeyPath, KEY_READ);
  if (rc == ERROR_FILE_NOT_FOUND) return true;  // no render endpoints at all
  std::vector<WString> names;
  if (rc == ERROR_SUCCESS) rc = render.subkeys(names);
  if (rc != ERROR_SUCCESS) {
    problem = explainStatus(rc, "the render endpoints (" + narrow(kRenderKeyPath) + ")");
    return false;
  }
  for (const WString& name : names) {
    EndpointInfo info;
    readInfo(render, name, info);
    out.push_back(std::move(info));
  }
  return true;
}

bool findEndpoint(WStringView idOrKey, EndpointInfo& out, std::string& problem) {
  std::vector<EndpointInfo> all;
  if (!listEndpoints(all, problem)) return false;
  for (EndpointInfo& info : all) {
    if (wideEqualNoCase(info.id, idOrKey) || wideEqualNoCase(info.keyName, idOrKey)) {
      out = std::move(info);
      return true;
    }
  }
  problem = "no render endpoint " + narrow(idOrKey) + " (see 'cvx endpoint list')";
  return false;
}

std::vector<WString> attachedEndpointIds() {
  std::vector<WString> ids;
  Key backups;
  if (backups.open(HKEY_LOCAL_MACHINE, kBackupsKeyPath, KEY_READ) != ERROR_SUCCESS) return ids;
  std::vector<WString> names;
  backups.subkeys(names);
  for (const WString& name : names) {
    if (readBackup(name).present) ids.push_back(name);
  }
  return ids;
}

std::string explainStatus(LSTATUS status, const std::string& what) {
  char code[32];
  std::snprintf(code, sizeof code, " (error %ld)", static_cast<long>(status));
  switch (status) {
    case ERROR_ACCESS_DENIED:
      return "Windows refused access to " + what + code +
             ": run cvx from a prompt opened with 'Run as administrator'";
    case ERROR_FILE_NOT_FOUND: return what + " does not exist" + code;
    default: return "cannot change " + what + code;
  }
}

namespace {

std::string noFxPropertiesText(const EndpointInfo& info) {
  return "endpoint " + narrow(info.id) + quoted(info.friendlyName) +
         " has no FxProperties key: its driver offers no effect slots, and Windows lets\n"
         "  no one, not even an administrator, create that key (the MMDevices tree belongs to\n"
         "  TrustedInstaller). Choose another endpoint, or install a driver for the device\n"
         "  that registers audio enhancements.";
}

// Puts `values` back as they were before a failed change: each to its
// earlier contents, or deleted when it had none.
void rollBack(const Key& fx, const std::vector<PlannedValue>& plan, size_t written) {
  for (size_t i = 0; i < written; ++i) {
    const PlannedValue& p = plan[i];
    if (!p.changes()) continue;
    if (p.current) {
      fx.write(p.name, *p.current);
    } else {
      fx.remove(p.name);
    }
  }
}

}  // namespace

Report attach(WStringView idOrKey, const AttachOptions& options) {
  Report report;
  EndpointInfo info;
  if (!findEndpoint(idOrKey, info, report.message)) return report;
  if (info.fxStatus == ERROR_FILE_NOT_FOUND) {
    report.message = noFxPropertiesText(info);
    return report;
  }
  Key fx;
  if (LSTATUS rc = fx.open(HKEY_LOCAL_MACHINE, fxKeyPath(info.keyName),
                           KEY_QUERY_VALUE | KEY_SET_VALUE);
      rc != ERROR_SUCCESS) {
    report.message = rc == ERROR_FILE_NOT_FOUND
                         ? noFxPropertiesText(info)
                         : explainStatus(rc, "the effect bindings of " + narrow(info.id));
    return report;
  }

  // Which slot, and every value it needs.
  std::vector<PlannedValue> plan;
  auto planValue = [&](const WCHAR* name, RegValue target) {
    plan.push_back({WString(name), std::move(target), fx.read(name)});
  };
  Slot slot = Slot::stream;
  std::vector<std::string> notes;
  const Backup old = readBackup(info.id);
  // Binding again after an update: whoever agreed to replace the slot's
  // effect then (its backup holds that effect) need not agree again.
  auto replaceAllowed = [&](const WCHAR* slotValue) {
    return options.replace || (old.present && findValue(old.values, slotValue) != nullptr);
  };
  const bool legacyOnly =
      !info.usesCurrentSlots() && (!info.preMix.empty() || !info.postMix.empty());
  if (!info.compositeStream.empty()) {
    slot = Slot::compositeStream;
    std::vector<WString> list = info.compositeStream;
    if (!containsNoCase(list, kOurClsidText)) list.emplace_back(kOurClsidText);
    planValue(kCompositeStreamValue, stringListValue(list));
  } else if (legacyOnly) {
    slot = Slot::preMix;
    if (!info.preMix.empty() && !isOurClsid(info.preMix)) {
      if (!replaceAllowed(kPreMixValue)) {
        report.outcome = Outcome::refused;
        report.message = "endpoint " + narrow(info.id) + quoted(info.friendlyName) +
                         ": the pre-mix slot holds another effect, " + narrow(info.preMix) +
                         ".\n  Attaching replaces it and that effect stops; give --replace to do so.";
        return report;
      }
      notes.push_back("the effect " + narrow(info.preMix) + " that held the pre-mix slot stops");
    }
    planValue(kPreMixValue, stringValue(kOurClsidText));
  } else {
    if (!info.stream.empty() && !isOurClsid(info.stream)) {
      if (!replaceAllowed(kStreamValue)) {
        report.outcome = Outcome::refused;
        report.message = "endpoint " + narrow(info.id) + quoted(info.friendlyName) +
                         ": the stream-effect slot holds another effect, " + narrow(info.stream) +
                         ".\n  Attaching replaces it and that effect stops; give --replace to do so.";
        return report;
      }
      notes.push_back("the effect " + narrow(info.stream) + " that held the stream slot stops");
    }
    planValue(kStreamValue, stringValue(kOurClsidText));
  }
  if (slot != Slot::preMix) {
    std::vector<WString> modes = info.hasStreamModes ? info.streamModes : std::vector<WString>{};
    if (!containsNoCase(modes, kDefaultModeText)) modes.emplace_back(kDefaultModeText);
    std::optional<RegValue> current = fx.read(kStreamModesValue);
    // A list that already names the default mode stays byte for byte.
    if (info.hasStreamModes && containsNoCase(info.streamModes, kDefaultModeText) && current) {
      planValue(kStreamModesValue, *current);
    } else {
      planValue(kStreamModesValue, stringListValue(modes));
    }
  }
  if (fx.read(kDisableSysFxValue)) {
    if (info.enhancementsOff) notes.push_back("its enhancements were off: switched on");
    planValue(kDisableSysFxValue, dwordValue(0));
  }

  const bool anyChange = std::any_of(plan.begin(), plan.end(),
                                     [](const PlannedValue& p) { return p.changes(); });
  const std::string who = narrow(info.id) + quoted(info.friendlyName);
  if (!anyChange) {
    report.outcome = Outcome::unchanged;
    report.message = old.present ? "endpoint " + who + " is attached already"
                                 : "endpoint " + who +
                                       " already runs the effect (bound outside cvx: there is no "
                                       "backup, and detach leaves it as it is)";
    return report;
  }

  // The backup: each planned value as it is now, except that a value still
  // holding what an earlier attach wrote keeps that attach's original.
  Backup backup;
  backup.present = true;
  backup.slot = slot;
  for (const PlannedValue& p : plan) {
    if (old.present && !p.changes()) {
      if (const NamedValue* saved = findValue(old.values, p.name)) {
        backup.values.push_back(*saved);
        continue;
      }
      if (containsNoCase(old.absent, p.name)) {
        backup.absent.push_back(p.name);
        continue;
      }
    }
    if (p.current) {
      backup.values.push_back({p.name, *p.current});
    } else {
      backup.absent.push_back(p.name);
    }
  }
  if (LSTATUS rc = writeBackup(info.id, backup); rc != ERROR_SUCCESS) {
    if (old.present) {
      writeBackup(info.id, old);
    } else {
      deleteTree(HKEY_LOCAL_MACHINE, backupKeyPath(info.id));
    }
    report.message = explainStatus(rc, "cvx's backup key (" + narrow(kBackupsKeyPath) + ")") +
                     "\n  nothing on the endpoint was changed";
    return report;
  }
  for (size_t i = 0; i < plan.size(); ++i) {
    if (!plan[i].changes()) continue;
    if (LSTATUS rc = fx.write(plan[i].name, plan[i].target); rc != ERROR_SUCCESS) {
      rollBack(fx, plan, i);
      if (old.present) {
        writeBackup(info.id, old);
      } else {
        deleteTree(HKEY_LOCAL_MACHINE, backupKeyPath(info.id));
      }
      report.message = explainStatus(rc, "the effect bindings of " + narrow(info.id)) +
                       "\n  the endpoint was left as it was";
      return report;
    }
  }

  report.outcome = Outcome::done;
  report.message = "attached to " + who + ": " + slotName(slot) + " slot" +
                   (slot == Slot::preMix ? "" : ", default processing mode");
  if (old.present) report.message += " (bound again: its effect settings had been rewritten)";
  for (const std::string& n : notes) report.message += "\n  " + n;
  report.message += "\n  the original values are kept under HKEY_LOCAL_MACHINE\\" +
                    narrow(backupKeyPath(info.id));
  return report;
}

Report detach(WStringView idOrKey) {
  Report report;
  EndpointInfo info;
  if (!findEndpoint(idOrKey, info, report.message)) {
    if (readBackup(idOrKey).present) {
      report.message += "\n  cvx still keeps its backup for it, in case the endpoint comes back";
    }
    return report;
  }
  const Backup backup = readBackup(info.id);
  if (!backup.present) {
    report.outcome = Outcome::unchanged;
    report.message = "endpoint " + narrow(info.id) + quoted(info.friendlyName) +
                     " was not attached by cvx: nothing to restore";
    return report;
  }
  Key fx;
  if (LSTATUS rc = fx.open(HKEY_LOCAL_MACHINE, fxKeyPath(info.keyName),
                           KEY_QUERY_VALUE | KEY_SET_VALUE);
      rc != ERROR_SUCCESS) {
    report.message = explainStatus(rc, "the effect bindings of " + narrow(info.id)) +
                     "\n  the backup is kept";
    return report;
  }
  for (const NamedValue& v : backup.values) {
    if (LSTATUS rc = fx.write(v.name, v.value); rc != ERROR_SUCCESS) {
      report.message = explainStatus(rc, "the effect bindings of " + narrow(info.id)) +
                       "\n  the backup is kept; run detach again";
      return report;
    }
  }
  for (const WString& name : backup.absent) {
    if (LSTATUS rc = fx.remove(name); rc != ERROR_SUCCESS) {
      report.message = explainStatus(rc, "the effect bindings of " + narrow(info.id)) +
                       "\n  the backup is kept; run detach again";
      return report;
    }
  }
  if (LSTATUS rc = deleteTree(HKEY_LOCAL_MACHINE, backupKeyPath(info.id)); rc != ERROR_SUCCESS) {
    report.message = "restored " + narrow(info.id) + ", but " +
                     explainStatus(rc, "its backup key");
    return report;
  }
  report.outcome = Outcome::done;
  report.message = "detached from " + narrow(info.id) + quoted(info.friendlyName) +
                   ": its effect settings are as they were before cvx attached";
  return report;
}

}  // namespace velcvx::tools::endpoint
