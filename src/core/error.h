// The library's error indicator: 0 after success, the positive error number
// after a failure. Functions return 0 or the negated number as well.
#pragma once
#include "jyb/errors.h"

namespace jyb {

void set_error(int number);
int last_error();

// Records `number` and returns it negated: `return fail(JYB_EINVAL);`
inline int fail(int number) {
    set_error(number);
    return -number;
}

// Clears the indicator and returns 0: `return ok();`
inline int ok() {
    set_error(0);
    return 0;
}

// Test support: back to the state of power-on, everything it holds given back.
void error_reset();
}  // namespace jyb
