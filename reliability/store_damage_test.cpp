// The settings readers and the registry store under damage that costs
// memory or time rather than correctness: values far larger than any the
// product reads. Each case on a private store.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/testing/allocation_counter.h"
#include "tuning/coefficient_blob.h"
#include "settings/settings_store.h"
#include "settings/testing/settings_test_support.h"

namespace velcvx {
namespace {

using namespace settings_test;

// A ClarivoxData value of any size but 16056 bytes is refused from its size
// alone: the reader never holds it (before, a 60 MB value took 132 MB).
TEST(StoreDamage, AnOversizedCoefficientBlobIsRefusedUnread) {
  struct Case {
    const char* what;
    std::size_t bytes;
  };
  const Case kCases[] = {{"8 MiB", 8u << 20}, {"60 MiB", 60u << 20}, {"one byte over", kBlobBytes + 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempRegistryRoot root;
    auto target = std::make_shared<TestConfigTarget>();
    auto enabled = std::make_shared<std::atomic<bool>>(true);
    const SettingsStore store(target, enabled);
    store.loadDefaults();
    const CoefficientSet before = target->loadedSet();
    {
      std::vector<unsigned char> huge(c.bytes, 0x11);
      ASSERT_EQ(writeValue(kValueClarivoxData, REG_BINARY, huge.data(), huge.size()), ERROR_SUCCESS);
    }
    enabled->store(true);
    velcvx::testing::startCountingAllocations();
    store.readCoefficientBlob();
    velcvx::testing::stopCountingAllocations();
    EXPECT_FALSE(enabled->load());
    EXPECT_EQ(std::memcmp(&target->loadedSet(), &before, sizeof before), 0);
    EXPECT_LT(velcvx::testing::largestCountedAllocation(), std::size_t{64} << 10)
        << "the reader allocated as if it read the value";
  }
}

}  // namespace
}  // namespace velcvx
