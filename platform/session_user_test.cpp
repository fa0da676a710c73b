/*
 * Runs served_user_for over a table of effective uids and naming variables and checks which of
 * three outcomes comes back. Both inputs are passed as arguments, so the test needs neither root
 * nor changes to its environment. The system's own account entry supplies the expected uid, group
 * and home.
 */
#include "platform/session_user.hpp"

#include <pwd.h>

#include <gtest/gtest.h>

namespace tsr::platform {
namespace {

TEST(SessionUser, OnlyRootServesAndTheFirstNamingVariableDecides) {
    // getpwnam returns storage that a later getpwnam call may overwrite. The tested code uses the
    // _r lookups with its own buffer, so this entry stays valid through the loop.
    passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no account named nobody to serve";
    const std::string id = std::to_string(nobody->pw_uid);
    // Points into id, which must outlive the cases.
    const char* uid = id.c_str();

    enum class Outcome { Nobody, Serves, Error };
    struct Case {
        const char* what;
        uid_t euid;
        UserNaming naming;
        Outcome outcome;
    };
    // Rows naming two users pin the order: "0" for pkexec ends the search with nobody served,
    // although sudo names a user. "65534x" fails because parsing stops at the x, and 4294967295 is
    // one above the largest uid accepted.
    const std::vector<Case> cases{
        {"nothing named", 0, {}, Outcome::Nobody},
        {"empty values are unset", 0, {"", "", ""}, Outcome::Nobody},
        {"not root", 1000, {"nobody", uid, uid}, Outcome::Nobody},
        {"root named", 0, {nullptr, "0", nullptr}, Outcome::Nobody},
        {"root named by name", 0, {"root", nullptr, nullptr}, Outcome::Nobody},
        {"pkexec's caller", 0, {nullptr, uid, nullptr}, Outcome::Serves},
        {"sudo's caller", 0, {nullptr, nullptr, uid}, Outcome::Serves},
        {"a name", 0, {"nobody", nullptr, nullptr}, Outcome::Serves},
        {"a uid", 0, {uid, nullptr, nullptr}, Outcome::Serves},
        {"the desktop user before pkexec's root", 0, {"nobody", "0", nullptr}, Outcome::Serves},
        {"pkexec's root before sudo's caller", 0, {nullptr, "0", uid}, Outcome::Nobody},
        {"a bad first value is not passed over", 0, {nullptr, "65534x", uid}, Outcome::Error},
        {"blank", 0, {nullptr, " 65534", nullptr}, Outcome::Error},
        {"negative", 0, {nullptr, nullptr, "-65534"}, Outcome::Error},
        {"uid -1", 0, {nullptr, "4294967295", nullptr}, Outcome::Error},
        {"too large", 0, {nullptr, "99999999999", nullptr}, Outcome::Error},
        {"a name where a uid belongs", 0, {nullptr, nullptr, "nobody"}, Outcome::Error},
        {"no such name", 0, {"no-such-user-here", nullptr, nullptr}, Outcome::Error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto user = served_user_for(c.euid, c.naming);
        switch (c.outcome) {
            case Outcome::Nobody:
                // Serving nobody is a success holding an empty optional, unlike an error.
                ASSERT_TRUE(user) << user.error();
                EXPECT_FALSE(*user);
                break;
            case Outcome::Error:
                ASSERT_FALSE(user);
                EXPECT_FALSE(user.error().empty());
                break;
            case Outcome::Serves:
                ASSERT_TRUE(user) << user.error();
                // Stops here when the optional is empty, since the checks below dereference it.
                ASSERT_TRUE(*user);
                EXPECT_EQ((*user)->uid, nobody->pw_uid);
                EXPECT_EQ((*user)->gid, nobody->pw_gid);
                EXPECT_EQ((*user)->name, "nobody");
                EXPECT_EQ((*user)->home, std::filesystem::path(nobody->pw_dir));
                break;
        }
    }
}

}  // namespace
}  // namespace tsr::platform
