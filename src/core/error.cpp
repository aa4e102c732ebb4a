#include "core/error.h"

#include "core/shared.h"

namespace jyb {
namespace {
// Written from every task; an atomic keeps each store whole (free on Cortex-M4).
jyb::AtomicField<int> g_error{0};
}  // namespace

void set_error(int number) { g_error.store(number, std::memory_order_relaxed); }
int last_error() { return g_error.load(std::memory_order_relaxed); }

}  // namespace jyb

extern "C" int JYB_GetLastError(void) { return jyb::last_error(); }

void jyb::error_reset() { set_error(0); }
