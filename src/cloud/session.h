// Session state: identity, secrets, sequences and the clock of the cloud session.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t get_timestamp(void);
void set_timestamp(uint32_t time);
void timestamp_increase(void);

#ifdef __cplusplus
}
#endif
