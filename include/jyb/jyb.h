/* JybLib: the public C API of the Wi-Fi module library for the application. */
#ifndef JYB_JYB_H
#define JYB_JYB_H

#include "jyb/board.h"
#include "jyb/errors.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the library: system layer, logger, Wi-Fi and the three tasks.
 * Call once, before or after the scheduler starts. Returns when started. */
void QYS_SrvStart(void);

#ifdef __cplusplus
}
#endif

#endif
