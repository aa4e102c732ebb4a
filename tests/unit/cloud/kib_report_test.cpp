// A report of a kibibyte of members (the MCU translating) goes up whole in one
// frame: the frame buffer is sized for its encrypted, Base64-encoded text.
#include "cloud/net_pack.h"
#include "cloud/session.h"
#include "pack_fixture.h"
#include "storage/db.h"

using namespace pack_test;

namespace {

TEST_F(PackTest, KibibyteOfMembersGoesUpInOneFrame) {
    DB_Set_SelfProcessProfile(0);
    set_timestamp(1234);
    const std::string members = "\"blob\":\"" + std::string(1024 - 9, 'k') + "\"";
    ASSERT_EQ(members.size(), 1024u);
    ASSERT_EQ(OPP_NET_Pack(2006, 0, const_cast<char *>(members.c_str()), static_cast<int>(members.size()), FROM_MCU,
                           TO_CLOUD),
              0);
    Frame f = take();
    ASSERT_GE(f.inner.size(), members.size() + 2);
    EXPECT_EQ(f.inner.substr(f.inner.size() - members.size() - 1), members + "}");
    EXPECT_TRUE(queue_empty());
}

}  // namespace
