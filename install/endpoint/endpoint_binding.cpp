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

// Opens the endpoint's FxProperties key for reading and writing. On failure
// `report` says why (no effect slots, or the status).
bool openBindings(const EndpointInfo& info, Key& fx, Report& report) {
  if (info.fxStatus == ERROR_FILE_NOT_FOUND) {
    report.message = noFxPropertiesText(info);
    return false;
  }
  if (LSTATUS rc = fx.open(HKEY_LOCAL_MACHINE, fxKeyPath(info.keyName),
                           KEY_QUERY_VALUE | KEY_SET_VALUE);
      rc != ERROR_SUCCESS) {
    report.message = rc == ERROR_FILE_NOT_FOUND
                         ? noFxPropertiesText(info)
                         : explainStatus(rc, "the effect bindings of " + narrow(info.id));
    return false;
  }
  return true;
}

// What attach will write: the slot, every value it needs with what it holds
// now, and the notes for the report.
struct AttachPlan {
  Slot slot = Slot::stream;
  std::vector<PlannedValue> values;
  std::vector<std::string> notes;

  void add(const Key& fx, const WCHAR* name, RegValue target) {
    values.push_back({WString(name), std::move(target), fx.read(name)});
  }
  bool anyChange() const {
    return std::any_of(values.begin(), values.end(), [](const PlannedValue& p) { return p.changes(); });
  }
};

// Takes a single-effect slot (`slotValue`, holding `holder`) for our class.
// Another effect there is replaced only when allowed; otherwise `report`
// is the refusal and the result false.
bool claimSlot(const EndpointInfo& info, const Key& fx, const WCHAR* slotValue, const WString& holder,
               const char* slotText, const char* shortText, bool replaceAllowed, AttachPlan& plan,
               Report& report) {
  if (!holder.empty() && !isOurClsid(holder)) {
    if (!replaceAllowed) {
      report.outcome = Outcome::refused;
      report.message = "endpoint " + narrow(info.id) + quoted(info.friendlyName) + ": the " + slotText +
                       " slot holds another effect, " + narrow(holder) +
                       ".\n  Attaching replaces it and that effect stops; give --replace to do so.";
      return false;
    }
    plan.notes.push_back("the effect " + narrow(holder) + " that held the " + shortText + " slot stops");
  }
  plan.add(fx, slotValue, stringValue(kOurClsidText));
  return true;
}

// Decides the slot and the values. False, with `report` the refusal, when
// another effect holds the slot and replacing it was not agreed to.
bool planAttach(const EndpointInfo& info, const Key& fx, const Backup& old, const AttachOptions& options,
                AttachPlan& plan, Report& report) {
  // Binding again after an update: whoever agreed to replace the slot's
  // effect then (its backup holds that effect) need not agree again.
  auto replaceAllowed = [&](const WCHAR* slotValue) {
    return options.replace || (old.present && findValue(old.values, slotValue) != nullptr);
  };
  const bool legacyOnly =
      !info.usesCurrentSlots() && (!info.preMix.empty() || !info.postMix.empty());
  if (!info.compositeStream.empty()) {
    plan.slot = Slot::compositeStream;
    std::vector<WString> list = info.compositeStream;
    if (!containsNoCase(list, kOurClsidText)) list.emplace_back(kOurClsidText);
    plan.add(fx, kCompositeStreamValue, stringListValue(list));
  } else if (legacyOnly) {
    plan.slot = Slot::preMix;
    if (!claimSlot(info, fx, kPreMixValue, info.preMix, "pre-mix", "pre-mix", replaceAllowed(kPreMixValue),
                   plan, report)) {
      return false;
    }
  } else {
    if (!claimSlot(info, fx, kStreamValue, info.stream, "stream-effect", "stream",
                   replaceAllowed(kStreamValue), plan, report)) {
      return false;
    }
  }
  if (plan.slot != Slot::preMix) {
    std::vector<WString> modes = info.hasStreamModes ? info.streamModes : std::vector<WString>{};
    if (!containsNoCase(modes, kDefaultModeText)) modes.emplace_back(kDefaultModeText);
    std::optional<RegValue> current = fx.read(kStreamModesValue);
    // A list that already names the default mode stays byte for byte.
    if (info.hasStreamModes && containsNoCase(info.streamModes, kDefaultModeText) && current) {
      plan.add(fx, kStreamModesValue, *current);
    } else {
      plan.add(fx, kStreamModesValue, stringListValue(modes));
    }
  }
  if (fx.read(kDisableSysFxValue)) {
    if (info.enhancementsOff) plan.notes.push_back("its enhancements were off: switched on");
    plan.add(fx, kDisableSysFxValue, dwordValue(0));
  }
  return true;
}

// The backup: each planned value as it is now. Binding again keeps the
// first backup: a value it holds (or names as absent) stays as saved then,
// whatever a driver or Windows update has written since, and the
// enhancements switch an update added counts as absent, as it was for the
// user. Only a value the first attach did not plan (the update moved the
// endpoint to another slot) is saved as it is now.
Backup backupOf(const AttachPlan& plan, const Backup& old) {
  Backup backup;
  backup.present = true;
  backup.slot = plan.slot;
  if (old.present) {
    backup.values = old.values;
    backup.absent = old.absent;
  }
  for (const PlannedValue& p : plan.values) {
    if (old.present) {
      if (findValue(old.values, p.name) != nullptr || containsNoCase(old.absent, p.name)) continue;
      if (wideEqualNoCase(p.name, kDisableSysFxValue)) {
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
  return backup;
}

// cvx's backup of the endpoint as it was before this attach: the earlier
// one, or none.
void restoreBackup(WStringView id, const Backup& old) {
  if (old.present) {
    writeBackup(id, old);
  } else {
    deleteTree(HKEY_LOCAL_MACHINE, backupKeyPath(id));
  }
}

// Writes the backup, then the changed values. On a failure everything goes
// back as it was and `report` says what failed.
bool applyAttach(const EndpointInfo& info, const Key& fx, const AttachPlan& plan, const Backup& old,
                 Report& report) {
  if (LSTATUS rc = writeBackup(info.id, backupOf(plan, old)); rc != ERROR_SUCCESS) {
    restoreBackup(info.id, old);
    report.message = explainStatus(rc, "cvx's backup key (" + narrow(kBackupsKeyPath) + ")") +
                     "\n  nothing on the endpoint was changed";
    return false;
  }
  for (size_t i = 0; i < plan.values.size(); ++i) {
    if (!plan.values[i].changes()) continue;
    if (LSTATUS rc = fx.write(plan.values[i].name, plan.values[i].target); rc != ERROR_SUCCESS) {
      rollBack(fx, plan.values, i);
      restoreBackup(info.id, old);
      report.message = explainStatus(rc, "the effect bindings of " + narrow(info.id)) +
                       "\n  the endpoint was left as it was";
      return false;
    }
  }
  return true;
}

std::string attachedText(const EndpointInfo& info, const AttachPlan& plan, const Backup& old) {
  std::string text = "attached to " + narrow(info.id) + quoted(info.friendlyName) + ": " +
                     slotName(plan.slot) + " slot" +
                     (plan.slot == Slot::preMix ? "" : ", default processing mode");
  if (old.present) text += " (bound again: its effect settings had been rewritten)";
  for (const std::string& n : plan.notes) text += "\n  " + n;
  text += "\n  the original values are kept under HKEY_LOCAL_MACHINE\\" + narrow(backupKeyPath(info.id));
  return text;
}

std::string unchangedText(const EndpointInfo& info, const Backup& old) {
  const std::string who = narrow(info.id) + quoted(info.friendlyName);
  return old.present ? "endpoint " + who + " is attached already"
                     : "endpoint " + who +
                           " already runs the effect (bound outside cvx: there is no "
                           "backup, and detach leaves it as it is)";
}

}  // namespace

Report attach(WStringView idOrKey, const AttachOptions& options) {
  Report report;
  EndpointInfo info;
  if (!findEndpoint(idOrKey, info, report.message)) return report;
  Key fx;
  if (!openBindings(info, fx, report)) return report;

  const Backup old = readBackup(info.id);
  AttachPlan plan;
  if (!planAttach(info, fx, old, options, plan, report)) return report;
  if (!plan.anyChange()) {
    report.outcome = Outcome::unchanged;
    report.message = unchangedText(info, old);
    return report;
  }
  if (!applyAttach(info, fx, plan, old, report)) return report;
  report.outcome = Outcome::done;
  report.message = attachedText(info, plan, old);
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
