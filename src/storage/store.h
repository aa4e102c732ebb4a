// The persistent store: keeps the database's persisted record in its flash
// sector, restoring it at power-on and writing it back when it has changed.
// With a spare sector (JYB_RECORD_SPARE_SECTOR), each save first writes and
// checks a second copy there; power-on takes the record's own sector when it
// holds a whole record, else the spare copy (and puts it back), else defaults.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Asks for a save on the next store pass; cheap, callable from any task. Returns 0. */
int OPP_Store_Save(void);
/* Restores the record (or the defaults) and starts reconnection of a bound
 * device. Once, from the manager's configuration. 0, or -1 (error 1). */
int OPP_Store_PowerOn(void);
/* One pass of the manager task: writes the record when a save was requested or
 * the 20 s check finds flash different. 0, or -1 (error 1) when flash cannot be
 * read or the spare copy could not be written (the next check tries again). */
int OPP_Store_Loop(void);

#ifdef __cplusplus
}

namespace jyb {
// Flash address of the spare copy's sector, 0 when the build keeps one copy.
uint32_t store_spare_sector();
// Test support: back to the state of power-on, everything it holds given back.
void store_reset();
}  // namespace jyb
#endif
