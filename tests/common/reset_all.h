// One reset of the whole library for tests: every module with state back to
// power-on, and the host port's test controls back to their defaults.
#pragma once

namespace jyb_test {

// Resets the modules in the reverse of their start order, then the host
// port. Call with no task running (after jyb_host_kernel_reset).
void reset_all();

}  // namespace jyb_test
