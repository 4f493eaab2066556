// Test-only: replaces the global operator new/delete of the test binary that
// links this library with counting versions, so a test can prove that a
// code path allocates nothing.
#pragma once

namespace velcvx::testing {

// Allocations made by any thread since the program started.
long allocationCount();

// Allocations made by any thread while counting is armed; start resets it.
void startCountingAllocations();
long stopCountingAllocations();

}  // namespace velcvx::testing
