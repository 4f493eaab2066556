// Test-only: replaces the global operator new/delete of the test binary that
// links this library with counting versions, so a test can prove that a
// code path allocates nothing.
#pragma once

#include <cstddef>

namespace velcvx::testing {

// Allocations made by any thread since the program started.
long allocationCount();

// Allocations made by any thread while counting is armed; start resets it.
void startCountingAllocations();
long stopCountingAllocations();
// The largest single request, in bytes, of the last counting run.
std::size_t largestCountedAllocation();

}  // namespace velcvx::testing
