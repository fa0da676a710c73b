#include "platform/session_user.hpp"

#include <pwd.h>

#include <gtest/gtest.h>

namespace tsr::platform {
namespace {

TEST(SessionUser, OnlyRootServesAndOnlyAUserPkexecNames) {
    struct Case {
        uid_t euid;
        const char* pkexec_uid;
    };
    for (const Case& c : std::vector<Case>{{0, nullptr},
                                           {0, ""},
                                           {0, "0"},
                                           {0, "65534x"},
                                           {0, " 65534"},
                                           {0, "-65534"},
                                           {0, "4294967295"},
                                           {0, "99999999999"},
                                           {1000, "65534"}})
        EXPECT_FALSE(served_user_for(c.euid, c.pkexec_uid)) << c.euid << " " << (c.pkexec_uid ? c.pkexec_uid : "unset");

    passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no account named nobody to serve";
    const std::string id = std::to_string(nobody->pw_uid);
    auto user = served_user_for(0, id.c_str());
    ASSERT_TRUE(user);
    EXPECT_EQ(user->uid, nobody->pw_uid);
    EXPECT_EQ(user->gid, nobody->pw_gid);
    EXPECT_EQ(user->name, "nobody");
    EXPECT_EQ(user->home, std::filesystem::path(nobody->pw_dir));
}

}  // namespace
}  // namespace tsr::platform
