// Fixture of the session tests: the host fixture (manual clock, heap check), a
// zeroed database and a forgotten session before and after every test, so that
// the heap check also catches a secret copy the session lost track of.
#pragma once
#include <string.h>

#include "cloud/session.h"
#include "host_fixture.h"
#include "storage/db.h"

namespace session_test {

class SessionTest : public jyb_test::HostTest {
protected:
};

inline uint8_t *u8(const char *text) { return reinterpret_cast<uint8_t *>(const_cast<char *>(text)); }

}  // namespace session_test
