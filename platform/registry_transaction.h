// A group of registry changes made all or nothing, even when the process is
// killed part way (both builds).
//
// On POSIX the store keeps an undo journal (registry_store.h, "Transactions"):
// between begin() and commit() every change this thread makes to the store
// first records what it replaces; other threads and processes wait on their
// next registry call until the transaction ends, so none of them sees part
// of it; and a transaction whose process is killed is undone by the next
// registry call of any process. On Windows begin() and commit() do nothing
// and rollback() reports that it cannot undo: the caller's own undo is all
// there is.
#pragma once

#include <memory>
#include <string>

namespace velcvx::platform {

class RegistryTransaction {
 public:
  RegistryTransaction();
  // Undoes the changes unless commit() succeeded.
  ~RegistryTransaction();
  RegistryTransaction(const RegistryTransaction&) = delete;
  RegistryTransaction& operator=(const RegistryTransaction&) = delete;

  // Starts the transaction on the store of the moment for this thread. False
  // with `problem` (why, without a path) when the store cannot keep a
  // journal (read-only, disk full) or a transaction is already open on this
  // thread; nothing has changed then.
  bool begin(std::string& problem);
  // Makes the changes final.
  bool commit(std::string& problem);
  // Restores what every change since begin() replaced and ends the
  // transaction. False with `problem` when some of it could not be restored
  // (the journal then stays, and the next registry call tries again).
  bool rollback(std::string& problem);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velcvx::platform
