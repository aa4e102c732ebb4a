// Loading the profile from the flash area: end marks, corrupt entries,
// flash and heap failures, replacement, and the entry dump.
#include "core/error.h"
#include "host/kernel_ctl.h"
#include "profile_fixture.h"

using namespace profile_test;

namespace {

using ProfileLoadTest = ProfileTest;

const char kSuccess[] = "Flash Read profile success.\r\n";

// Name and value of a record, or the error.
struct Server {
    // 0 when the record was translated, otherwise the negative error; name and value then stay
    // empty.
    int rc;
    std::string name;
    std::string value;
};

// Translates one device record. The two lengths go in as the buffer sizes and come back as the
// text lengths, so the strings are built from them and need no NUL.
Server to_server(const Bytes &record) {
    Exact in(record);
    char name[20];
    char value[256];
    int32_t name_len = sizeof name;
    int32_t value_len = sizeof value;
    Server s{OPP_Profile_Parse2Server(name, &name_len, value, &value_len, in.get(), static_cast<int32_t>(in.size())),
             "", ""};
    if (s.rc == 0) {
        s.name.assign(name, static_cast<size_t>(name_len));
        s.value.assign(value, static_cast<size_t>(value_len));
    }
    return s;
}

// Tells which entry answers for an id, using a record of id, type, length 1 and value 1. An id
// missing from a loaded list shows as "rc -42", any id without a loaded list as "rc -22".
std::string name_of(uint8_t id) {
    Server s = to_server({id, DP_TYPE_BOOL, 1, 1});
    return s.rc == 0 ? s.name : "rc " + std::to_string(s.rc);
}

TEST_F(ProfileLoadTest, ErasedAreaLoadsNoProfile) {
    // The profile bit starts set, so the check below shows that an empty load clears it.
    DB_Set_WifiStatus(WIFI_STATUS_PROFILE_LOADED | WIFI_STATUS_ROUTER_JOINED);
    EXPECT_EQ(OPP_Profile_Init(), 0);
    EXPECT_EQ(jyb::last_error(), 0);
    EXPECT_EQ(DB_Get_WifiStatus(), WIFI_STATUS_ROUTER_JOINED);  // only the profile bit changed
    EXPECT_EQ(count(console(), kSuccess), 1u);

    EXPECT_EQ(to_server({5, DP_TYPE_BOOL, 1, 1}).rc, -JYB_EINVAL);
    char out[8];
    int out_len = sizeof out;
    EXPECT_EQ(OPP_Profile_Parse2Device(out, &out_len, "power", "1"), -JYB_EINVAL);
    EXPECT_EQ(jyb::last_error(), JYB_EINVAL);
}

TEST_F(ProfileLoadTest, EntriesLoadInFlashOrderUpToTheEndMark) {
    // Two entries share id 5: lookups take the first in flash order.
    ASSERT_EQ(load(concat({stored(5, DP_TYPE_BOOL, 1, "power"), stored(6, DP_TYPE_BOOL, 1, "light"),
                           stored(5, DP_TYPE_BOOL, 1, "second"), end_mark(), stored(7, DP_TYPE_BOOL, 1, "beyond")})),
              0);
    EXPECT_TRUE(loaded_bit());
    const std::string log = console();
    // Three entries and the end mark are read, which makes four success lines. Each dump prints
    // two rulers, so three entries give six.
    EXPECT_EQ(count(log, kSuccess), 4u);
    EXPECT_EQ(count(log, "+-------------------------------------+\r\n"), 6u);  // three dumps
    EXPECT_LT(log.find("Name: power"), log.find("Name: light"));
    EXPECT_LT(log.find("Name: light"), log.find("Name: second"));

    EXPECT_EQ(name_of(5), "power");
    EXPECT_EQ(name_of(6), "light");
    EXPECT_EQ(name_of(7), "rc -42");
}

TEST_F(ProfileLoadTest, ZeroLinkWordEndsTheList) {
    ASSERT_EQ(load(concat({stored(1, DP_TYPE_BOOL, 1, "a"), stored(2, DP_TYPE_BOOL, 1, "b", 0),
                           stored(3, DP_TYPE_BOOL, 1, "c"), end_mark()})),
              0);
    // The zero link is in the second entry itself: that entry is kept, and no third read follows.
    EXPECT_EQ(count(console(), kSuccess), 2u);
    EXPECT_EQ(name_of(1), "a");
    EXPECT_EQ(name_of(2), "b");
    EXPECT_EQ(name_of(3), "rc -42");
}

// A name without its NUL (or an empty one) cannot be printed or compared
// safely: the entry is skipped, the others load, its link word still counts.
TEST_F(ProfileLoadTest, EntryWithoutValidNameIsSkipped) {
    // Twenty characters fill the whole name field and leave no room for the NUL.
    Bytes unterminated = stored(2, DP_TYPE_BOOL, 1, std::string(20, 'x'));
    ASSERT_EQ(load(concat({stored(1, DP_TYPE_BOOL, 1, "a"), unterminated, stored(3, DP_TYPE_BOOL, 1, ""),
                           stored(4, DP_TYPE_BOOL, 1, std::string(19, 'n')), stored(5, DP_TYPE_BOOL, 1, "x", 0),
                           stored(6, DP_TYPE_BOOL, 1, "after")})),
              0);
    const std::string log = console();
    EXPECT_EQ(count(log, "has no valid name, skipped"), 2u);
    // An entry takes 28 bytes (4 header bytes, 20 for the name, 4 for the link word), so offset 28
    // is the second one.
    EXPECT_NE(log.find("[Profile] entry at 28 has no valid name, skipped\r\n"), std::string::npos);
    EXPECT_EQ(name_of(1), "a");
    EXPECT_EQ(name_of(2), "rc -42");
    EXPECT_EQ(name_of(3), "rc -42");
    // Nineteen characters and the NUL fill the 20 bytes exactly: the longest name that loads.
    EXPECT_EQ(name_of(4), std::string(19, 'n'));
    EXPECT_EQ(name_of(5), "x");
    EXPECT_EQ(name_of(6), "rc -42");

    // A corrupt entry with a zero link word still ends the list.
    OPP_Profile_DeInit();
    ASSERT_EQ(load(concat({stored(1, DP_TYPE_BOOL, 1, "a"), stored(2, DP_TYPE_BOOL, 1, "", 0),
                           stored(3, DP_TYPE_BOOL, 1, "c")})),
              0);
    EXPECT_EQ(name_of(1), "a");
    EXPECT_EQ(name_of(3), "rc -42");
}

// Every slot of the area holds an entry and none ends the list: loading stops
// at the area's end instead of reading into the record's sector.
TEST_F(ProfileLoadTest, FullAreaWithoutEndMarkStopsAtTheAreaEnd) {
    // The division drops a rest too short for an entry: 292 entries of 28 bytes cover 8176 bytes.
    const uint32_t slots = DB_PROFILE_AREA_SIZE / PROFILE_ENTRY_SIZE;
    ASSERT_EQ(slots, 292u);
    std::vector<Bytes> entries;
    // Ids are one byte and wrap after 255, so entries 0 and 256 share id 0. The names n0 to n291
    // stay distinct.
    for (uint32_t i = 0; i < slots; ++i)
        entries.push_back(stored(static_cast<uint8_t>(i), DP_TYPE_BOOL, 1, "n" + std::to_string(i)));
    // Cleared here so that the failed reads checked below can only come from this load.
    jyb_host_flash_reset_counters();
    ASSERT_EQ(load(concat(entries)), 0);
    EXPECT_EQ(jyb_host_flash_stats().failed_reads, 0u);
    EXPECT_EQ(count(console(), kSuccess), slots);
    EXPECT_TRUE(loaded_bit());

    char out[8];
    int out_len = sizeof out;
    // The last slot is looked up by name because its id is not unique: 291 % 256 = 35, which n35
    // holds as well and comes first in flash order.
    EXPECT_EQ(OPP_Profile_Parse2Device(out, &out_len, "n291", "1"), 0);
    EXPECT_EQ(static_cast<uint8_t>(out[0]), 291 % 256);
}

// A failed load leaves no profile at all, neither the old one nor part of the new.
TEST_F(ProfileLoadTest, FlashReadFailureLeavesNoProfile) {
    const Bytes area = concat({stored(1, DP_TYPE_BOOL, 1, "a"), stored(2, DP_TYPE_BOOL, 1, "b"), end_mark()});
    // A good profile is loaded first, so that the failed reload can be seen to drop it.
    ASSERT_EQ(load(area), 0);
    ASSERT_EQ(name_of(1), "a");

    jyb_host_flash_fail_reads(2, 1);  // the second entry's read
    EXPECT_EQ(OPP_Profile_Init(), -1);
    EXPECT_EQ(jyb::last_error(), JYB_EFAIL);
    EXPECT_FALSE(loaded_bit());
    EXPECT_EQ(name_of(1), "rc -22");

    jyb_host_flash_fail_reads(0, 0);
    // The entries are still in flash after the failed load, so a plain init brings them back
    // without a new write.
    EXPECT_EQ(OPP_Profile_Init(), 0);
    EXPECT_EQ(name_of(2), "b");
}

TEST_F(ProfileLoadTest, AllocationFailureLeavesNoProfile) {
    const Bytes area = concat({stored(1, DP_TYPE_BOOL, 1, "a"), stored(2, DP_TYPE_BOOL, 1, "b"),
                               stored(3, DP_TYPE_BOOL, 1, "c"), end_mark()});
    // Each of the three entries needs a node, so the passes fail the first, second and third
    // insert in turn.
    for (unsigned nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE(nth);
        OPP_Profile_DeInit();
        jyb_host_heap_fail_nth(nth, 1);
        EXPECT_EQ(load(area), -JYB_ENOMEM);
        EXPECT_EQ(jyb::last_error(), JYB_ENOMEM);
        EXPECT_FALSE(loaded_bit());
        EXPECT_EQ(name_of(1), "rc -22");
        // When the third insert fails, two nodes are already allocated; the count is back at its
        // start only if both were freed.
        EXPECT_EQ(jyb_host_heap_stats().blocks_in_use, heap_at_start_.blocks_in_use);
        const std::string log = console();
        EXPECT_NE(log.find("[malloc] Error at line "), std::string::npos);
        EXPECT_NE(log.find(" in func OPP_Profile_DataInsert!!!\r\n"), std::string::npos);
    }
}

TEST_F(ProfileLoadTest, ReloadReplacesTheProfile) {
    // Both profiles use id 1 with different names, so the name returned tells which list answered.
    ASSERT_EQ(load(concat({stored(1, DP_TYPE_BOOL, 1, "old"), end_mark()})), 0);
    EXPECT_EQ(OPP_Profile_DeInit(), 0);
    EXPECT_FALSE(loaded_bit());
    EXPECT_EQ(name_of(1), "rc -22");

    ASSERT_EQ(load(concat({stored(1, DP_TYPE_BOOL, 1, "new"), end_mark()})), 0);
    EXPECT_TRUE(loaded_bit());
    EXPECT_EQ(name_of(1), "new");
}

TEST_F(ProfileLoadTest, DumpIsOneBlockOfSixLines) {
    T_ProfileParse e{};
    e.ucId = 12;
    e.ucType = DP_TYPE_RAW;
    e.ucLen = 200;
    // Nine bytes: the eight letters and the NUL.
    std::memcpy(e.cName, "humidity", 9);
    // Discards earlier output, so the comparison below covers the two dump calls alone.
    console();
    OPP_Profile_ShowParseData(&e);
    // A null entry prints nothing: the expected text holds a single block.
    OPP_Profile_ShowParseData(nullptr);
    EXPECT_EQ(console(),
              "\r\n+-------------------------------------+\r\nId: 12\r\nType: 4\r\nLen: 200\r\nName: humidity\r\n"
              "+-------------------------------------+\r\n");

    // A name filling all 20 bytes is printed without reading past them.
    std::memset(e.cName, 'z', sizeof e.cName);
    // With every bit set, the link holds no zero byte that could end an overlong print early and
    // hide it.
    e.p_tNext = reinterpret_cast<T_ProfileParse *>(~uintptr_t{0});
    OPP_Profile_ShowParseData(&e);
    EXPECT_NE(console().find("Name: " + std::string(20, 'z') + "\r\n"), std::string::npos);
}

TEST_F(ProfileLoadTest, InsertAppendsCopiesAtTheTail) {
    T_ProfileParse *head = nullptr;
    T_ProfileParse e{};
    // One object is inserted three times under changing ids. Finding 1, 2 and 3 in the list shows
    // that each insert made its own copy, and a null link at the end shows that the self-pointing
    // one was not copied.
    for (uint8_t id = 1; id <= 3; ++id) {
        e.ucId = id;
        e.p_tNext = &e;  // must not be taken over
        ASSERT_EQ(OPP_Profile_DataInsert(&head, &e), 0);
    }
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->ucId, 1);
    EXPECT_EQ(head->p_tNext->ucId, 2);
    EXPECT_EQ(head->p_tNext->p_tNext->ucId, 3);
    EXPECT_EQ(head->p_tNext->p_tNext->p_tNext, nullptr);

    // The failed insert must leave the list as it was, still ending after the third node.
    jyb_host_heap_fail_nth(1, 1);
    EXPECT_EQ(OPP_Profile_DataInsert(&head, &e), -JYB_ENOMEM);
    EXPECT_EQ(head->p_tNext->p_tNext->p_tNext, nullptr);

    EXPECT_EQ(OPP_Profile_DataInsert(nullptr, &e), -JYB_EINVAL);
    EXPECT_EQ(OPP_Profile_DataInsert(&head, nullptr), -JYB_EINVAL);
    // This list hangs on a local head, apart from the loaded profile, so the test has to free its
    // nodes itself.
    EXPECT_EQ(OPP_Profile_DataDeInit(head), 0);
    EXPECT_EQ(OPP_Profile_DataDeInit(nullptr), -JYB_EINVAL);
    EXPECT_EQ(OPP_Profile_GetSerialIdMaxNum(), 1);
}

}  // namespace
