/*
 * Describes every message code of both links in one constant table and answers questions about
 * single codes: what is known about one, which code answers it, and whether the server sends it or
 * the module consumes it. Lookups search the table by halving, so its ascending order is checked
 * at compile time. Pairing a request with its answer consults the table only for the device-link
 * range; cloud codes are paired by parity and a short list of server requests. Nothing here
 * changes at run time, so the calls need no setup and no particular order.
 */
#include "routing/msg_codes.h"

namespace jyb {
namespace {

using L = MsgLink;
using R = MsgRole;
using P = MsgPeer;

// Each is a single bit, so a row can add further handlers with |. For example kUp | kHandleLogin
// is 2 + 16 = 18, and each handler is tested on its own bit.
constexpr uint16_t kUp = kHandleForwardToCloud;
constexpr uint16_t kDown = kHandleForwardToMcu;

// Ascending by code.
constexpr MsgCodeInfo kCodes[] = {
    // device link
    {92, L::Device, R::Request, 93, P::Mcu, P::Module, kHandleDispatch},
    {93, L::Device, R::Answer, 92, P::Module, P::Mcu, 0},
    {94, L::Device, R::Request, 95, P::Mcu, P::Module, kHandleDispatch},
    {95, L::Device, R::Answer, 94, P::Module, P::Mcu, 0},
    {96, L::Device, R::Request, 97, P::Mcu, P::Module, kHandleDispatch},
    {97, L::Device, R::Answer, 96, P::Module, P::Mcu, 0},
    {98, L::Device, R::Request, 99, P::Mcu, P::Module, kHandleDispatch},
    {99, L::Device, R::Answer, 98, P::Module, P::Mcu, 0},
    {100, L::Device, R::Request, 101, P::Mcu, P::Module, kHandleDispatch},
    {101, L::Device, R::Answer, 100, P::Module, P::Mcu, 0},
    {102, L::Device, R::Request, 103, P::Mcu, P::Module, kHandleDispatch},
    {103, L::Device, R::Answer, 102, P::Module, P::Mcu, 0},
    {105, L::Device, R::Ignored, 0, P::Mcu, P::Module, kHandleIgnore},
    {106, L::Device, R::Ignored, 0, P::Mcu, P::Module, kHandleIgnore},
    {108, L::Device, R::Request, 109, P::Mcu, P::Module, kHandleDispatch},
    {109, L::Device, R::Answer, 108, P::Module, P::Mcu, 0},
    // cloud link
    {1000, L::Cloud, R::Request, 1001, P::Module, P::Cloud, kUp | kHandleService},
    {1001, L::Cloud, R::Answer, 1000, P::Cloud, P::Module, kHandleService},
    {1002, L::Cloud, R::Request, 1003, P::Module, P::Cloud, kUp | kHandleLogin},
    {1003, L::Cloud, R::Answer, 1002, P::Cloud, P::Module, kHandleLogin},
    {1004, L::Cloud, R::Request, 1005, P::Module, P::Cloud, kUp | kHandleLogin},
    {1005, L::Cloud, R::Answer, 1004, P::Cloud, P::Module, kHandleLogin},
    {2002, L::Cloud, R::Answer, 2003, P::Mcu, P::Cloud, kUp},
    {2003, L::Cloud, R::Request, 2002, P::Cloud, P::Mcu, kDown},
    {2004, L::Cloud, R::Answer, 2005, P::Mcu, P::Cloud, kUp | kHandleServerCmd},
    {2005, L::Cloud, R::Request, 2004, P::Cloud, P::Mcu, kDown | kHandleServerCmd},
    {2006, L::Cloud, R::Request, 2007, P::Mcu, P::Cloud, kUp},
    {2007, L::Cloud, R::Answer, 2006, P::Cloud, P::Mcu, kDown},
    {2008, L::Cloud, R::Request, 2009, P::Mcu, P::Cloud, kUp},
    {2009, L::Cloud, R::Answer, 2008, P::Cloud, P::Mcu, kDown},
    {2010, L::Cloud, R::Request, 2011, P::Mcu, P::Cloud, kUp},
    {2011, L::Cloud, R::Answer, 2010, P::Cloud, P::Mcu, kDown},
    {2012, L::Cloud, R::Request, 2013, P::Mcu, P::Cloud, kUp},
    {2013, L::Cloud, R::Answer, 2012, P::Cloud, P::Mcu, kDown},
    {2014, L::Cloud, R::Answer, 2015, P::Mcu, P::Cloud, kUp},
    {2015, L::Cloud, R::Request, 2014, P::Cloud, P::Mcu, kDown},
    {2016, L::Cloud, R::Request, 2017, P::Mcu, P::Cloud, kUp},
    {2017, L::Cloud, R::Answer, 2016, P::Cloud, P::Mcu, kDown},
    {2018, L::Cloud, R::Request, 2019, P::Mcu, P::Cloud, kUp},
    {2019, L::Cloud, R::Answer, 2018, P::Cloud, P::Mcu, kDown},
    {2020, L::Cloud, R::Request, 2021, P::Mcu, P::Cloud, kUp},
    {2021, L::Cloud, R::Answer, 2020, P::Cloud, P::Mcu, kDown},
    {2022, L::Cloud, R::Request, 2023, P::Mcu, P::Cloud, kUp},
    {2023, L::Cloud, R::Answer, 2022, P::Cloud, P::Mcu, kDown},
    {2024, L::Cloud, R::Answer, 2025, P::Mcu, P::Cloud, kUp},
    {2025, L::Cloud, R::Request, 2024, P::Cloud, P::Module, kHandleServerCmd},
    {2026, L::Cloud, R::Request, 2027, P::DeviceSide, P::Cloud, kUp | kHandleUpgrade},
    {2027, L::Cloud, R::Answer, 2026, P::Cloud, P::DeviceSide, kDown},
    {2028, L::Cloud, R::Request, 2029, P::Mcu, P::Cloud, kUp},
    {2029, L::Cloud, R::Answer, 2028, P::Cloud, P::Mcu, kDown},
    {2030, L::Cloud, R::Answer, 2031, P::Mcu, P::Cloud, kUp | kHandleServerCmd},
    {2031, L::Cloud, R::Request, 2030, P::Cloud, P::Mcu, kDown | kHandleServerCmd},
    {2032, L::Cloud, R::Request, 2033, P::Mcu, P::Cloud, kUp},
    {2033, L::Cloud, R::Answer, 2032, P::Cloud, P::Mcu, kDown},
    {3000, L::Cloud, R::Request, 3001, P::Mcu, P::Cloud, kUp},
    {3001, L::Cloud, R::Answer, 3000, P::Cloud, P::Mcu, kDown},
    {3002, L::Cloud, R::Request, 3003, P::Mcu, P::Cloud, kUp},
    {3003, L::Cloud, R::Answer, 3002, P::Cloud, P::Mcu, kDown},
    {4000, L::Cloud, R::Request, 4001, P::Module, P::Cloud, kUp | kHandleService},
    {4001, L::Cloud, R::Answer, 4000, P::Cloud, P::Module, kHandleService},
    {4002, L::Cloud, R::Answer, 4003, P::Module, P::Cloud, kUp | kHandleProfile},
    {4003, L::Cloud, R::Request, 4002, P::Cloud, P::Module, kHandleProfile | kHandleServerCmd},
    {4004, L::Cloud, R::Request, 4005, P::Module, P::Cloud, kUp | kHandleProfile},
    {4005, L::Cloud, R::Answer, 4004, P::Cloud, P::DeviceSide, kDown},
    {4006, L::Cloud, R::Request, 4007, P::Mcu, P::Cloud, kUp},
    {4007, L::Cloud, R::Answer, 4006, P::Cloud, P::Mcu, kDown},
    {4008, L::Cloud, R::Answer, 4009, P::Mcu, P::Cloud, kUp},
    {4009, L::Cloud, R::Request, 4008, P::Cloud, P::Module, kHandleServerCmd},
    {4010, L::Cloud, R::Request, 4011, P::Module, P::Cloud, kUp | kHandleService},
    {4011, L::Cloud, R::Answer, 4010, P::Cloud, P::Module, kHandleService},
    {4012, L::Cloud, R::Answer, 4013, P::Module, P::Cloud, kUp | kHandleUpgrade},
    {4013, L::Cloud, R::Request, 4012, P::Cloud, P::Module, kHandleUpgrade | kHandleServerCmd},
    {4014, L::Cloud, R::Request, 4015, P::Module, P::Cloud, kUp | kHandleUpgrade},
    {4015, L::Cloud, R::Answer, 4014, P::Cloud, P::DeviceSide, kDown},
};

// Compares each row with the one before it, hence the start at 1. The >= refuses equal neighbours
// as well, so a code entered twice fails just like one out of order.
constexpr bool sorted() {
    for (size_t i = 1; i < sizeof kCodes / sizeof kCodes[0]; ++i)
        if (kCodes[i - 1].code >= kCodes[i].code) return false;
    return true;
}
// msg_code_find discards half of the remaining rows at each step, which is only valid on sorted
// rows. A misplaced row therefore stops the build instead of making some codes impossible to find.
static_assert(sorted(), "the code table must stay in ascending order");

// The table rows that are requests coming from the cloud, listed again for msg_answer_code.
// Nothing checks the list against the table, so a new server request needs an entry in both.
// Without one here, its even partner would be taken for a request: leaving out 2003 would make
// 2002 give 2003.
constexpr uint16_t kServerRequests[] = {2003, 2005, 2015, 2025, 2031, 4003, 4009, 4013};
// The answers whose table row is addressed to the module alone; those rows carry no kDown bit.
// Keep this list and the rows in step by hand.
constexpr uint16_t kConsumedAnswers[] = {1001, 1003, 1005, 4001, 4011};

// N is deduced from the array, so a list can grow without a separate count. The comparison is made
// as int, so a negative code or one above 65535 matches nothing instead of wrapping onto a listed
// value.
template <size_t N>
bool contains(const uint16_t (&set)[N], int code) {
    for (uint16_t c : set)
        if (c == code) return true;
    return false;
}

}  // namespace

// Searches the half-open range lo to hi, where hi itself is already excluded. With the 74 rows
// here, code 104 meets 2017, 1002, 101, 108, 105 and 103 in turn, then lo and hi are both 12 and
// the result is null.
const MsgCodeInfo *msg_code_find(int code) {
    size_t lo = 0, hi = sizeof kCodes / sizeof kCodes[0];
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (kCodes[mid].code == code) return &kCodes[mid];
        if (kCodes[mid].code < code) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return nullptr;
}

// The caller gets the table itself, not a copy, so the rows stay valid for the whole run and must
// not be freed. A null count is accepted when the size is not wanted.
const MsgCodeInfo *msg_code_table(size_t *count) {
    if (count) *count = sizeof kCodes / sizeof kCodes[0];
    return kCodes;
}

// A range test only: 104 and 107 pass although the table has no row for them, so true does not
// mean that msg_code_find will succeed.
bool msg_is_module_code(int code) { return code >= 92 && code <= 109; }

bool msg_is_server_request(int code) { return contains(kServerRequests, code); }

bool msg_answer_consumed_by_module(int code) { return contains(kConsumedAnswers, code); }

int msg_answer_code(int request) {
    // This range must be handled before the parity rule below, because not every even code in it
    // is a request. 100 gives 101, but 106 is an ignored code and 104 has no row, so both give -1
    // where parity alone would give 107 and 105.
    if (msg_is_module_code(request)) {
        const MsgCodeInfo *info = msg_code_find(request);
        return info && info->role == MsgRole::Request ? request + 1 : -1;
    }
    // Server requests are odd and pair downwards: 2005 gives 2004.
    if (msg_is_server_request(request)) return request - 1;
    // Any other even code of the device side is a request the cloud answers with code + 1.
    if (request >= 0 && request % 2 == 0 && !msg_is_server_request(request + 1)) return request + 1;
    // Reached by negative codes, by odd codes that are themselves answers, such as 2007, and by
    // even codes that answer a server request: 2004 ends here because 2005 is in the list.
    return -1;
}

}  // namespace jyb
