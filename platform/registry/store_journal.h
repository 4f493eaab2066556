// The store's undo journal (registry_store.h, "Transactions"): the hooks the
// key operations call before they change anything. Internal to the store.
#pragma once

#include <string>
#include <string_view>

#include "platform/registry/registry_store.h"

namespace velcvx::platform::registry::detail {

// Each records, when this thread has a transaction open on the key's store
// root, the state the coming change replaces (once per thing changed), and
// syncs it before returning; ok at once otherwise. A status other than ok
// means the change must not be made.
StoreStatus journalValue(const KeyDir& key, std::u16string_view name);  // written or deleted
StoreStatus journalNewKey(const KeyDir& parent, std::u16string_view name);  // about to be created
StoreStatus journalTree(const KeyDir& key);  // about to be emptied or deleted

// Before anything else on the store at `root`: when another thread or
// process left a journal there, waits for its lock and undoes the journal
// when its writer is gone. Cheap (one access check) when there is none.
void settleJournal(const std::string& root);

}  // namespace velcvx::platform::registry::detail
