// The package and its uninstaller as visible runs under the test display:
// the wizard's window and the uninstaller's confirmation page open, and
// Cancel there leaves everything as it was.
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "setup/package/names.hpp"
#include "setup/package/testing/test_package.hpp"
#include "tests/support/wait.hpp"

namespace tsr::package {
namespace {

using namespace testing;

std::string xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    auto r = run_program("/usr/bin/xdotool", args, env);
    return r.out;
}

// The id of a visible window with that exact title, once there is one.
std::string wait_for_window(const std::string& title) {
    std::string out;
    (void)tsr::testing::wait_until(
        [&] { return !(out = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"})).empty(); },
        tsr::testing::kPatience, std::chrono::milliseconds(200));
    return out.substr(0, out.find('\n'));
}

// Presses Cancel through its access key; the exit code, or nullopt when the
// program did not end (it is then ended here).
std::optional<int> cancel_and_wait(platform::FollowedChild& child, const std::string& window) {
    xdotool({"windowfocus", "--sync", window});
    xdotool({"key", "--clearmodifiers", "alt+c"});
    std::optional<int> code;
    if (tsr::testing::wait_until([&] { return (code = child.try_wait()).has_value(); })) return code;
    ::kill(child.pid(), SIGKILL);
    (void)child.wait();
    return std::nullopt;
}

class PackageWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test display (scripts/test-env)";
        package = make_test_package(roots.root / "tmp");
        ASSERT_FALSE(package.empty());
    }
    TestRoots roots;
    fs::path package;
};

TEST_F(PackageWindow, WizardOpensOnItsWelcomePageAndCancelInstallsNothing) {
    platform::ChildSpec spec{package, {"/WEBVIEWATTEMPTED"}, roots.environment(), -1, -1};
    auto child = platform::spawn_child(spec);
    ASSERT_TRUE(child);
    const std::string window = wait_for_window("岚音桥 3.7.0 安装");
    ASSERT_FALSE(window.empty()) << "no wizard window";
    auto code = cancel_and_wait(*child, window);
    if (code) {
        EXPECT_EQ(*code, kExitFailed) << "cancelled by the user";
    }
    EXPECT_FALSE(fs::exists(roots.install_dir() / "tessarin-client"));
}

TEST_F(PackageWindow, UninstallerOpensOnItsConfirmationPage) {
    auto installed = run_program(package, {"/S", "/WEBVIEWATTEMPTED", "/D=" + roots.install_dir().string()},
                                 roots.environment({{"TSR_FAKE_VB", "done"}}));
    ASSERT_EQ(installed.code, 0) << installed.err;
    ASSERT_TRUE(roots.registry()->set_value(platform::RegistryRoot::CurrentUser, platform::RegistryView::View64,
                                            kInstallKey, kLanguageValue, platform::RegistryValue::string("2052")));
    const fs::path dir = roots.install_dir();
    platform::ChildSpec spec{dir / "uninstall", {"_?=" + dir.string()}, roots.environment(), -1, -1};
    auto child = platform::spawn_child(spec);
    ASSERT_TRUE(child);
    const std::string window = wait_for_window("岚音桥 3.7.0 卸载");
    ASSERT_FALSE(window.empty()) << "no uninstaller window";
    auto code = cancel_and_wait(*child, window);
    if (code) {
        EXPECT_EQ(*code, kExitFailed);
    }
    EXPECT_TRUE(fs::exists(dir / "tessarin-client")) << "nothing is removed before the confirmation";
}

}  // namespace
}  // namespace tsr::package
