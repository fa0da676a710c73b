/*
 * Runs the desktop clean-up against real files below a test root and checks the exit code, the
 * files left and the marker, then looks for a few names in the list of credential targets.
 */
#include "setup/package/user_modes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/atomic_file.hpp"
#include "setup/package/testing/test_package.hpp"

namespace tsr::package {
namespace {

namespace fs = std::filesystem;

TEST(CleanupMode, RemovesTheUsersOwnShortcutsButNotThePublicOne) {
    struct Case {
        const char* name;
        bool public_on_user_desktop;
        bool public_exists;
        int code;
        bool lanyin_left;
        bool old_left;
    };
    // With the public shortcut on the user's own desktop, only the old name goes. Without a public
    // shortcut the run fails with 1 and both of the user's files stay.
    const Case cases[] = {
        {"public elsewhere", false, true, 0, false, false},
        {"public is the user's own", true, true, 0, true, false},
        {"public missing", false, false, 1, true, true},
    };
    for (const auto& c : cases) {
        testing::TestRoots roots;
        const fs::path desk = roots.root / "userdesk";
        std::ofstream(desk / "岚音桥.desktop") << "x";
        std::ofstream(desk / "tsr-translator.desktop") << "x";
        std::ofstream(desk / "other.desktop") << "x";
        const fs::path pub = c.public_on_user_desktop ? desk / "岚音桥.desktop" : roots.root / "desktop" / "岚音桥.desktop";
        if (c.public_exists && !c.public_on_user_desktop) std::ofstream(pub) << "x";
        const fs::path marker = roots.root / "data" / "m" / "done";
        // The public path carries a trailing slash, so the mode has to match and find the file in
        // that form too.
        const std::vector<std::string> args = {"-PublicShortcutPath", pub.string() + "/", "-DesktopDirectory",
                                               desk.string(), "-CompletionMarker", marker.string()};
        EXPECT_EQ(run_cleanup_mode(args), c.code) << c.name;
        EXPECT_EQ(fs::exists(desk / "岚音桥.desktop"), c.lanyin_left) << c.name;
        EXPECT_EQ(fs::exists(desk / "tsr-translator.desktop"), c.old_left) << c.name;
        EXPECT_TRUE(fs::exists(desk / "other.desktop"));
        // A marker that was not written reads as "", which matches neither "0" nor "1", so the row
        // fails.
        EXPECT_EQ(platform::read_whole_file(marker, 64 << 20).value_or(""), c.code ? "1" : "0") << c.name;
    }
}

TEST(RemoveUserData, SecretsOfEveryEditionAndTheOldName) {
    auto targets = client_secret_targets("tsr-translator-prod");
    // Only membership is checked: order and further targets are free. The device_id name has no
    // edition word between storage id and "-auth".
    for (const char* t : {"tokens.tsr-translator-prod-client-auth", "remembered_password.tsr-translator-prod-streamer-auth",
                          "device_id.tsr-translator-prod-auth", "email.tsr-translator-prod-client-auth"})
        EXPECT_NE(std::find(targets.begin(), targets.end(), t), targets.end()) << t;
}

}  // namespace
}  // namespace tsr::package
