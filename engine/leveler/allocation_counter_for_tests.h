// Counts every allocation made through the global operator new in the test
// binary that links allocation_counter_for_tests.cpp, so that a test can show
// that a piece of code allocates nothing.
#pragma once

namespace velcvx::testing {

// The number of global operator new calls so far.
long allocationCount();

}  // namespace velcvx::testing
