// RegistryTransaction on Windows: the system's registry keeps no journal of
// ours, so the caller's own undo is all there is (registry_transaction.h).
#include "platform/registry_transaction.h"

namespace velcvx::platform {

struct RegistryTransaction::State {};

RegistryTransaction::RegistryTransaction() = default;
RegistryTransaction::~RegistryTransaction() = default;

bool RegistryTransaction::begin(std::string& /*problem*/) { return true; }

bool RegistryTransaction::commit(std::string& /*problem*/) { return true; }

bool RegistryTransaction::rollback(std::string& problem) {
  problem = "the registry keeps no journal of the changes";
  return false;
}

}  // namespace velcvx::platform
