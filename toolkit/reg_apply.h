// Applying a parsed .reg document to the registry, all or nothing, and
// reading a key's subtree into one (what `cvx reg import` and `export` do).
//
// Every check comes first (the parser's limits, then the rules of applying:
// no root key deleted), before anything is changed. Then each change is made
// in file order, and the state it replaces is recorded first: the old type
// and data of each value written or deleted (or that it was missing), the
// whole subtree of each key deleted, the first key each section's path had
// to create. When a change fails, the recorded changes are undone in reverse
// order and the registry is as it was before the import (each value is
// replaced whole by the store, so no value is ever torn).
//
// The import is one registry transaction (platform/registry_transaction.h):
// where the store keeps a journal (outside Windows), a process killed in the
// middle of an import has its changes undone by the next use of the store,
// and no other reader sees part of it. On Windows's own registry a kill
// leaves the changes made up to then (each one whole).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/win32_api.h"
#include "toolkit/reg_file.h"

namespace velcvx::tools::regfile {

// Deepest key the apply step walks (a deleted key's subtree, when recorded):
// the Windows registry's own limit of 512 levels.
inline constexpr int kMaxTreeDepth = 512;

// An open registry key, closed on destruction.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// The predefined key of a root.
HKEY rootHandle(Root root);

// One value of a key as enumerated; a damaged value keeps its error in status.
struct ValueEntry {
  WString name;
  DWORD type = 0;
  std::vector<BYTE> data;
  LSTATUS status = ERROR_SUCCESS;
};

// `key` (a full path) for a message: the root, two levels, the last two, and
// how many were left out between; a long level is cut.
std::string shortKeyPath(WStringView key);

// Every value of `h`, in the registry's order (damaged ones with their error).
LSTATUS listValues(HKEY h, std::vector<ValueEntry>& out);
// Every subkey name of `h`.
LSTATUS listSubkeys(HKEY h, std::vector<WString>& out);

// Appends the section of `h` (named `name` in the document) and, depth
// first, its subkeys', at most kMaxTreeDepth levels deep. On failure
// `failedAt` names the key or value that could not be read.
LSTATUS exportRegTree(HKEY h, const WString& name, RegDocument& doc, std::string& failedAt);

struct ApplyReport {
  std::size_t keys = 0;    // sections applied
  std::size_t values = 0;  // values written or deleted
  int line = 0;            // on failure: the line whose change failed (0: a check)
  std::string message;     // on failure: what failed, and whether it was undone
  long status = 0;         // on failure: the registry's error code (0: a check)
  bool restored = true;    // on failure: every change already made was undone
};

// Checks `doc` whole; false with `err` naming the first line that breaks a
// rule of applying (a root key to delete). Changes nothing.
bool checkRegDocument(const RegDocument& doc, ParseError& err);

// Checks and applies `doc` as described above. True when every change was
// made; false with `report` saying where and why it stopped, and whether the
// registry was restored.
bool applyRegDocument(const RegDocument& doc, ApplyReport& report);

}  // namespace velcvx::tools::regfile
