// Applying a .reg document with an undo record (contract in reg_apply.h).
#include "toolkit/reg_apply.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/registry_transaction.h"
#include "platform/win32_api.h"

namespace velcvx::tools::regfile {

namespace {

using velcvx::platform::toUtf8;

struct SavedValue {
  WString name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// One key of a recorded subtree: its path below the recorded key ("" for the
// key itself) and its values.
struct SavedKey {
  WString path;
  std::vector<SavedValue> values;
};

// The value's current state: false in `existed` when it is missing.
LSTATUS readValue(HKEY h, const WString& name, bool& existed, SavedValue& out) {
  existed = false;
  out.name = name;
  for (;;) {
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(h, name.c_str(), nullptr, &out.type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    out.data.resize(size);
    rc = RegQueryValueExW(h, name.c_str(), nullptr, &out.type, out.data.data(), &size);
    if (rc == ERROR_MORE_DATA) continue;  // grew in between
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    out.data.resize(size);
    existed = true;
    return ERROR_SUCCESS;
  }
}

LSTATUS recordValues(HKEY h, std::vector<SavedValue>& out) {
  out.clear();
  for (DWORD i = 0;; ++i) {
    std::vector<WCHAR> name(16384);
    DWORD nameLen = static_cast<DWORD>(name.size());
    const LSTATUS rc = RegEnumValueW(h, i, name.data(), &nameLen, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    SavedValue v;
    bool existed = false;
    if (LSTATUS r = readValue(h, WString(name.data(), nameLen), existed, v); r != ERROR_SUCCESS) return r;
    if (existed) out.push_back(std::move(v));
  }
}

// Records the key `h` and, depth first, its subtree, at most kMaxTreeDepth
// levels deep (a deeper tree is refused: it cannot be restored whole).
LSTATUS recordTree(HKEY h, const WString& path, int depth, std::vector<SavedKey>& out) {
  if (depth > kMaxTreeDepth) return ERROR_CANTREAD;
  SavedKey key;
  key.path = path;
  if (LSTATUS rc = recordValues(h, key.values); rc != ERROR_SUCCESS) return rc;
  out.push_back(std::move(key));
  std::vector<WString> subkeys;
  if (LSTATUS rc = listSubkeys(h, subkeys); rc != ERROR_SUCCESS) return rc;
  for (const WString& sub : subkeys) {
    Key child;
    if (LSTATUS rc = RegOpenKeyExW(h, sub.c_str(), 0, KEY_READ, child.out()); rc != ERROR_SUCCESS) {
      return rc;
    }
    const WString childPath = path.empty() ? sub : path + WCHAR('\\') + sub;
    if (LSTATUS rc = recordTree(child.get(), childPath, depth + 1, out); rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

bool sameAsciiNoCase(WStringView a, WStringView b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    WCHAR x = a[i];
    WCHAR y = b[i];
    if (x >= WCHAR('a') && x <= WCHAR('z')) x = static_cast<WCHAR>(x - 0x20);
    if (y >= WCHAR('a') && y <= WCHAR('z')) y = static_cast<WCHAR>(y - 0x20);
    if (x != y) return false;
  }
  return true;
}

// The spelling the registry keeps for the key at `path` (its parent lists
// it); `path` itself when it cannot tell.
WString storedSpelling(HKEY root, const WString& path) {
  const std::size_t slash = path.rfind(WCHAR('\\'));
  const WString parentPath = slash == WString::npos ? WString() : path.substr(0, slash);
  const WString last = slash == WString::npos ? path : path.substr(slash + 1);
  Key parent;
  std::vector<WString> names;
  if (RegOpenKeyExW(root, parentPath.c_str(), 0, KEY_READ, parent.out()) != ERROR_SUCCESS ||
      listSubkeys(parent.get(), names) != ERROR_SUCCESS) {
    return path;
  }
  for (const WString& n : names) {
    if (sameAsciiNoCase(n, last)) return parentPath.empty() ? n : parentPath + WCHAR('\\') + n;
  }
  return path;
}

// One recorded change, undone by restoring what it replaced.
struct Undo {
  enum Kind { kValue, kCreatedKey, kDeletedTree } kind = kValue;
  HKEY root = nullptr;
  WString path;                // the key (kValue), the first created key, the deleted key
  bool existed = false;        // kValue: the value existed before
  SavedValue value;            // kValue: its name, and its old type and data
  std::vector<SavedKey> tree;  // kDeletedTree: the subtree as it was
};

// True when `h` holds the value `saved` already (or, with `existed` false,
// lacks it): undoing it would change nothing, so a store that refuses
// writes cannot make that undo fail.
bool alreadyRestored(HKEY h, const SavedValue& saved, bool existed) {
  bool now = false;
  SavedValue current;
  if (readValue(h, saved.name, now, current) != ERROR_SUCCESS) return false;
  return now == existed && (!existed || (current.type == saved.type && current.data == saved.data));
}

LSTATUS undoOne(const Undo& u) {
  switch (u.kind) {
    case Undo::kValue: {
      Key h;
      if (LSTATUS rc = RegOpenKeyExW(u.root, u.path.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, h.out());
          rc != ERROR_SUCCESS) {
        return rc == ERROR_FILE_NOT_FOUND && !u.existed ? ERROR_SUCCESS : rc;
      }
      if (alreadyRestored(h.get(), u.value, u.existed)) return ERROR_SUCCESS;
      if (!u.existed) {
        const LSTATUS rc = RegDeleteValueW(h.get(), u.value.name.c_str());
        return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
      }
      return RegSetValueExW(h.get(), u.value.name.c_str(), 0, u.value.type, u.value.data.data(),
                            static_cast<DWORD>(u.value.data.size()));
    }
    case Undo::kCreatedKey: {
      const LSTATUS rc = RegDeleteTreeW(u.root, u.path.c_str());
      return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    }
    case Undo::kDeletedTree:
      for (const SavedKey& k : u.tree) {
        const WString path = k.path.empty() ? u.path : u.path + WCHAR('\\') + k.path;
        Key h;
        if (LSTATUS rc = RegCreateKeyExW(u.root, path.c_str(), 0, nullptr, 0,
                                         KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, h.out(),
                                         nullptr);
            rc != ERROR_SUCCESS) {
          return rc;
        }
        for (const SavedValue& v : k.values) {
          if (alreadyRestored(h.get(), v, true)) continue;
          if (LSTATUS rc = RegSetValueExW(h.get(), v.name.c_str(), 0, v.type, v.data.data(),
                                          static_cast<DWORD>(v.data.size()));
              rc != ERROR_SUCCESS) {
            return rc;
          }
        }
      }
      return ERROR_SUCCESS;
  }
  return ERROR_INVALID_PARAMETER;
}

// The first key along `path` that does not exist yet ("" when all do).
WString firstMissingKey(HKEY root, const WString& path) {
  if (path.empty()) return {};
  std::size_t pos = 0;
  while (true) {
    const std::size_t next = path.find(WCHAR('\\'), pos);
    const WString prefix = path.substr(0, next);
    Key h;
    if (RegOpenKeyExW(root, prefix.c_str(), 0, KEY_READ, h.out()) == ERROR_FILE_NOT_FOUND) return prefix;
    if (next == WString::npos) return {};
    pos = next + 1;
  }
}

std::string valueLabel(const WString& name) { return name.empty() ? "(Default)" : toUtf8(name); }

// How many levels below its root `path` (without the root) is.
std::size_t levelsOf(WStringView path) {
  if (path.empty()) return 0;
  return 1 + static_cast<std::size_t>(std::count(path.begin(), path.end(), WCHAR('\\')));
}

}  // namespace

std::string shortKeyPath(WStringView key) {
  constexpr std::size_t kKeptHead = 3;  // the root and two levels
  constexpr std::size_t kKeptTail = 2;
  constexpr std::size_t kMostUnits = 60;  // for a level of the kept ones
  std::vector<WStringView> parts;
  for (std::size_t start = 0;;) {
    const std::size_t next = key.find(WCHAR('\\'), start);
    parts.push_back(key.substr(start, next == WStringView::npos ? WStringView::npos : next - start));
    if (next == WStringView::npos) break;
    start = next + 1;
  }
  const auto shown = [](WStringView part) {
    return part.size() <= kMostUnits ? toUtf8(WString(part)) : toUtf8(WString(part.substr(0, kMostUnits))) + "...";
  };
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts.size() > kKeptHead + kKeptTail + 1 && i == kKeptHead) {
      out += "\\...(" + std::to_string(parts.size() - kKeptHead - kKeptTail) + " more levels)...";
      i = parts.size() - kKeptTail - 1;
      continue;
    }
    if (i != 0) out += "\\";
    out += shown(parts[i]);
  }
  return out;
}

HKEY rootHandle(Root root) {
  switch (root) {
    case Root::localMachine: return HKEY_LOCAL_MACHINE;
    case Root::classesRoot: return HKEY_CLASSES_ROOT;
    case Root::currentUser: return HKEY_CURRENT_USER;
    case Root::users: return HKEY_USERS;
    case Root::currentConfig: return HKEY_CURRENT_CONFIG;
  }
  return HKEY_LOCAL_MACHINE;
}

LSTATUS listValues(HKEY h, std::vector<ValueEntry>& out) {
  out.clear();
  DWORD maxName = 0;
  DWORD maxData = 0;
  if (LSTATUS rc = RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, &maxName, &maxData, nullptr, nullptr);
      rc != ERROR_SUCCESS) {
    return rc;
  }
  for (DWORD i = 0;; ++i) {
    std::vector<WCHAR> name(std::max<DWORD>(maxName, 16383) + 1);
    DWORD nameLen = static_cast<DWORD>(name.size());
    ValueEntry e;
    e.data.resize(maxData);
    DWORD size = maxData;
    LSTATUS rc = RegEnumValueW(h, i, name.data(), &nameLen, nullptr, &e.type, e.data.data(), &size);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc == ERROR_MORE_DATA) {  // grew since the key was queried
      e.data.resize(size);
      nameLen = static_cast<DWORD>(name.size());
      rc = RegEnumValueW(h, i, name.data(), &nameLen, nullptr, &e.type, e.data.data(), &size);
    }
    if (rc == ERROR_SUCCESS) {
      e.name.assign(name.data(), nameLen);
      e.data.resize(size);
    } else {
      e.status = rc;
    }
    out.push_back(std::move(e));
  }
}

LSTATUS listSubkeys(HKEY h, std::vector<WString>& out) {
  out.clear();
  for (DWORD i = 0;; ++i) {
    WCHAR name[256];
    DWORD len = 256;
    const LSTATUS rc = RegEnumKeyExW(h, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    out.emplace_back(name, len);
  }
}

namespace {

LSTATUS exportTree(HKEY h, const WString& name, RegDocument& doc, std::string& failedAt, int depth) {
  if (depth > kMaxTreeDepth) {
    failedAt = shortKeyPath(name) + " (more than " + std::to_string(kMaxTreeDepth) + " levels deep)";
    return ERROR_CANTREAD;
  }
  RegSection section;
  section.key = name;
  std::vector<ValueEntry> values;
  if (LSTATUS rc = listValues(h, values); rc != ERROR_SUCCESS) {
    failedAt = toUtf8(name);
    return rc;
  }
  for (ValueEntry& e : values) {
    if (e.status != ERROR_SUCCESS) {
      failedAt = "a value of " + toUtf8(name);
      return e.status;
    }
    RegValue v;
    v.name = std::move(e.name);
    v.type = e.type;
    v.data = std::move(e.data);
    section.values.push_back(std::move(v));
  }
  doc.sections.push_back(std::move(section));
  std::vector<WString> subkeys;
  if (LSTATUS rc = listSubkeys(h, subkeys); rc != ERROR_SUCCESS) {
    failedAt = toUtf8(name);
    return rc;
  }
  for (const WString& sub : subkeys) {
    Key child;
    if (LSTATUS rc = RegOpenKeyExW(h, sub.c_str(), 0, KEY_READ, child.out()); rc != ERROR_SUCCESS) {
      failedAt = toUtf8(name) + "\\" + toUtf8(sub);
      return rc;
    }
    if (LSTATUS rc = exportTree(child.get(), name + WCHAR('\\') + sub, doc, failedAt, depth + 1);
        rc != ERROR_SUCCESS) {
      return rc;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS exportRegTree(HKEY h, const WString& name, RegDocument& doc, std::string& failedAt) {
  return exportTree(h, name, doc, failedAt, 0);
}

bool checkRegDocument(const RegDocument& doc, ParseError& err) {
  for (const RegSection& s : doc.sections) {
    Root root{};
    WString rest;
    if (!splitRoot(s.key, root, rest)) {
      err = {s.line, "unknown root key"};
      return false;
    }
    if (s.remove && rest.empty()) {
      err = {s.line, "a root key cannot be deleted"};
      return false;
    }
    if (const std::size_t levels = levelsOf(rest); !s.remove && levels > static_cast<std::size_t>(kMaxTreeDepth)) {
      err = {s.line, "the key " + shortKeyPath(s.key) + " is " + std::to_string(levels) +
                         " levels deep, more than the registry's " + std::to_string(kMaxTreeDepth)};
      return false;
    }
  }
  return true;
}

namespace {

// Why a step of an import failed: the line it came from, what it tried and
// the registry's answer.
struct StepFault {
  int line = 0;
  std::string what;
  LSTATUS status = ERROR_SUCCESS;
};

bool faultAt(StepFault& fault, int line, std::string what, LSTATUS status) {
  fault = {line, std::move(what), status};
  return false;
}

// Undoes every recorded change, the last first (and the store's journal,
// which puts back whatever the record could not), and reports `fault` with
// how the undoing went.
void rollBack(const std::vector<Undo>& undo, platform::RegistryTransaction& transaction, StepFault fault,
              ApplyReport& report) {
  report.line = fault.line;
  report.status = fault.status;
  report.restored = true;
  std::string notUndone;
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    if (LSTATUS r = undoOne(*it); r != ERROR_SUCCESS && report.restored) {
      report.restored = false;
      char code[32];
      std::snprintf(code, sizeof code, " (error %ld)", static_cast<long>(r));
      notUndone = toUtf8(it->path) + code;
    }
  }
  if (std::string problem; transaction.rollback(problem)) report.restored = true;
  report.message = std::move(fault.what);
  report.message += report.restored ? "; every change of the import was undone"
                                    : "; undoing the import failed at " + notUndone +
                                          ": the registry is partly changed";
}

// A [-key] section: the key at `path` and everything below it, recorded
// first so that it can be put back. A key that is not there is done.
bool deleteSection(const RegSection& s, HKEY root, const WString& path, std::vector<Undo>& undo,
                   StepFault& fault) {
  Undo u;
  u.kind = Undo::kDeletedTree;
  u.root = root;
  {
    Key h;
    const LSTATUS open = RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, h.out());
    if (open == ERROR_FILE_NOT_FOUND) return true;  // nothing to delete
    if (open != ERROR_SUCCESS) return faultAt(fault, s.line, "cannot read " + toUtf8(s.key) + " to delete it", open);
    u.path = storedSpelling(root, path);
    if (LSTATUS rc = recordTree(h.get(), WString(), 0, u.tree); rc != ERROR_SUCCESS) {
      return faultAt(fault, s.line, "cannot record " + toUtf8(s.key) + " before deleting it", rc);
    }
  }
  const LSTATUS rc = RegDeleteTreeW(root, path.c_str());
  undo.push_back(std::move(u));  // on a failure, part of it may be gone
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return faultAt(fault, s.line, "cannot delete " + toUtf8(s.key), rc);
  return true;
}

// One value line of a section, into the open key `h` at `path`: its old
// state recorded, then written or deleted.
bool writeValue(HKEY h, const RegValue& v, HKEY root, const WString& path, std::vector<Undo>& undo,
                StepFault& fault) {
  Undo u;
  u.kind = Undo::kValue;
  u.root = root;
  u.path = path;
  if (LSTATUS rc = readValue(h, v.name, u.existed, u.value); rc != ERROR_SUCCESS) {
    return faultAt(fault, v.line, "cannot read " + valueLabel(v.name) + " before changing it", rc);
  }
  u.value.name = v.name;
  undo.push_back(std::move(u));
  if (v.remove) {
    const LSTATUS rc = RegDeleteValueW(h, v.name.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
      return faultAt(fault, v.line, "cannot delete " + valueLabel(v.name), rc);
    }
  } else if (LSTATUS rc = RegSetValueExW(h, v.name.c_str(), 0, v.type, v.data.data(),
                                         static_cast<DWORD>(v.data.size()));
             rc != ERROR_SUCCESS) {
    return faultAt(fault, v.line, "cannot write " + valueLabel(v.name), rc);
  }
  return true;
}

// A [key] section: the key created where it is missing (the first key it
// creates recorded), then its values in order.
bool writeSection(const RegSection& s, HKEY root, const WString& path, std::vector<Undo>& undo,
                  ApplyReport& report, StepFault& fault) {
  if (const WString created = firstMissingKey(root, path); !created.empty()) {
    Undo u;
    u.kind = Undo::kCreatedKey;
    u.root = root;
    u.path = created;
    undo.push_back(std::move(u));
  }
  Key h;
  if (LSTATUS rc = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0,
                                   KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, h.out(),
                                   nullptr);
      rc != ERROR_SUCCESS) {
    return faultAt(fault, s.line, "cannot create " + toUtf8(s.key), rc);
  }
  ++report.keys;
  for (const RegValue& v : s.values) {
    if (!writeValue(h.get(), v, root, path, undo, fault)) return false;
    ++report.values;
  }
  return true;
}

}  // namespace

bool applyRegDocument(const RegDocument& doc, ApplyReport& report) {
  report = ApplyReport{};
  ParseError err;
  if (!checkRegDocument(doc, err)) {
    report.line = err.line;
    report.message = err.message;
    return false;
  }
  // The store's journal makes the import all or nothing even when the
  // process is killed part way, and keeps it out of other readers' sight
  // until it is whole; the undo record below covers a change that fails.
  platform::RegistryTransaction transaction;
  if (std::string problem; !transaction.begin(problem)) {
    report.message = "cannot keep a journal of the import in the registry store: " + problem;
    return false;
  }
  std::vector<Undo> undo;
  StepFault fault;
  for (const RegSection& s : doc.sections) {
    Root rootName{};
    WString path;
    splitRoot(s.key, rootName, path);  // checked above
    const HKEY root = rootHandle(rootName);
    const bool done = s.remove ? deleteSection(s, root, path, undo, fault)
                               : writeSection(s, root, path, undo, report, fault);
    if (!done) {
      rollBack(undo, transaction, std::move(fault), report);
      return false;
    }
    if (s.remove) ++report.keys;
  }
  if (std::string problem; !transaction.commit(problem)) {
    rollBack(undo, transaction,
             StepFault{0, "cannot finish the import's journal in the registry store (" + problem + ")",
                       ERROR_CANTWRITE},
             report);
    return false;
  }
  return true;
}

}  // namespace velcvx::tools::regfile
