// Every page of the package's wizard and of its uninstaller, walked with the
// keyboard in the real window at 100 % and 150 % text scale: a shot of each
// is left in page-screens/wizard-SCALE/ of the build folder. Along the way:
// one window size for every page, the picture panel on the welcome and
// finish pages, where the focus starts, Enter on a ticked box, and nothing
// from the toolkit on standard error.
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "setup/package/names.hpp"
#include "setup/package/testing/test_package.hpp"
#include "tests/support/wait.hpp"

// Last: Xlib defines macros that clash with other headers' names.
#include "tests/package/wizard_screen.hpp"

namespace tsr::package {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using platform::RegistryRoot;
using platform::RegistryValue;
using platform::RegistryView;

class WizardPages : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !screen) GTEST_SKIP() << "needs the test display (scripts/test-env)";
        package = make_test_package(roots.root / "tmp");
        ASSERT_FALSE(package.empty());
        shots = build_dir() / "page-screens" / ("wizard-" + std::string(GetParam()));
        fs::create_directories(shots);
        const fs::path reboot = roots.root / "reboot";
        std::ofstream(reboot) << "#!/bin/sh\ntouch \"$0.done\"\n";
        fs::permissions(reboot, fs::perms(0755));
        extra = {{"TSR_FAKE_VB", "done"},
                 {"TESSARIN_REBOOT_COMMAND", reboot.string()},
                 {"GDK_DPI_SCALE", std::string(GetParam()) == "150" ? "1.5" : "1"}};
    }

    // Starts a visible run; its standard error goes to a file of its own.
    void start(const fs::path& program, std::vector<std::string> args, const std::string& title) {
        err_file = roots.root / ("stderr-" + std::to_string(++runs));
        const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        platform::ChildSpec spec{program, std::move(args), roots.environment(extra), -1, fd};
        auto started = platform::spawn_child(spec);
        ::close(fd);
        ASSERT_TRUE(started);
        child.emplace(std::move(*started));
        // The window the search found: a second search could miss it.
        std::vector<std::string> found;
        ASSERT_TRUE(tsr::testing::wait_until([&] {
            found = visible_windows(title);
            return !found.empty();
        })) << "no window " << title;
        window = found.front();
        this->title = title;
        last.clear();
    }

    // The page drawn after the last key, kept as a shot; its window size.
    // A page that follows work on another thread may be drawn a while after
    // the work is seen to be over: `still_for` waits longer for it to settle.
    Geometry page(const std::string& name, std::chrono::milliseconds still_for = 300ms) {
        last = screen.settled(window, last, still_for);
        auto g = geometry(window);
        EXPECT_TRUE(g) << name;
        if (!g) return {};
        sizes.emplace_back(name, *g);
        (void)run_program(build_dir() / "tests/tsr-screen-shot",
                          {std::to_string(g->x), std::to_string(g->y), std::to_string(g->width),
                           std::to_string(g->height), (shots / (name + ".png")).string()},
                          roots.environment());
        return *g;
    }

    // A message box over the wizard: its shot, then Enter closes it.
    void message_box(const std::string& name) {
        std::string box;
        ASSERT_TRUE(tsr::testing::wait_until([&] {
            for (const auto& w : visible_windows(title))
                if (w != window) box = w;
            return !box.empty();
        })) << name;
        std::vector<unsigned long> none;
        screen.settled(box, none);
        auto g = geometry(box);
        ASSERT_TRUE(g);
        (void)run_program(build_dir() / "tests/tsr-screen-shot",
                          {std::to_string(g->x), std::to_string(g->y), std::to_string(g->width),
                           std::to_string(g->height), (shots / (name + ".png")).string()},
                          roots.environment());
        xdotool({"windowfocus", "--sync", box});
        xdotool({"key", "--clearmodifiers", "Return"});
        ASSERT_TRUE(tsr::testing::wait_until([&] { return visible_windows(title).size() == 1; })) << name;
    }

    void keys(std::vector<std::string> names) {
        xdotool({"windowfocus", "--sync", window});
        for (auto& k : names) xdotool({"key", "--clearmodifiers", k});
    }

    std::optional<int> ended() {
        std::optional<int> code;
        if (tsr::testing::wait_until([&] { return (code = child->try_wait()).has_value(); })) return code;
        ::kill(child->pid(), SIGKILL);
        (void)child->wait();
        return std::nullopt;
    }

    // Every page of the walk had one size, and nothing warned on the way.
    void check_run(const char* what) {
        for (const auto& [name, g] : sizes) {
            EXPECT_EQ(g.width, sizes.front().second.width) << what << ": " << name;
            EXPECT_EQ(g.height, sizes.front().second.height) << what << ": " << name;
        }
        const std::string err = platform::read_whole_file(err_file, 64 << 20).value_or("");
        EXPECT_EQ(err.find("Gtk-"), std::string::npos) << what << ": " << err;
        EXPECT_EQ(err.find("GLib-"), std::string::npos) << what << ": " << err;
    }

    // The picture panel's left part is drawn, not the page's plain colour.
    void picture_panel(const Geometry& g, const char* name) {
        auto px = screen.grab(g);
        ASSERT_FALSE(px.empty());
        int tinted = 0;
        for (int y = g.height / 5; y < g.height / 2; y += 4)
            for (int x = 4; x < g.width / 4; x += 4) {
                const unsigned long p = px[static_cast<std::size_t>(y * g.width + x)];
                const int r = (p >> 16) & 0xff, b = p & 0xff;
                if (b > r + 12) ++tinted;
            }
        EXPECT_GT(tinted, 20) << name << ": no picture down the left side";
    }

    void installed_before(const std::string& version, const fs::path& uninstaller) {
        auto reg = roots.registry();
        ASSERT_TRUE(reg->set_value(RegistryRoot::LocalMachine, RegistryView::View64, kInstallKey, "",
                                   RegistryValue::string(roots.install_dir().string())));
        ASSERT_TRUE(reg->set_value(RegistryRoot::LocalMachine, RegistryView::View64, kUninstallKey, "UninstallString",
                                   RegistryValue::string("\"" + uninstaller.string() + "\"")));
        ASSERT_TRUE(reg->set_value(RegistryRoot::LocalMachine, RegistryView::View64, kUninstallKey, "DisplayVersion",
                                   RegistryValue::string(version)));
    }

    // A visible run records its language once its sections are over.
    bool sections_done() const {
        return !roots.registry()->read_text(RegistryRoot::CurrentUser, kInstallKey, kLanguageValue).empty();
    }

    bool launched_client() const {
        for (const auto& start : roots.recorded())
            if (start.empty() || (start.size() == 1 && start[0].empty())) return true;
        return false;
    }

    TestRoots roots;
    Screen screen;
    fs::path package, shots, err_file;
    std::map<std::string, std::string> extra;
    std::optional<platform::FollowedChild> child;
    std::string window, title;
    std::vector<unsigned long> last;
    std::vector<std::pair<std::string, Geometry>> sizes;
    int runs = 0;
};

TEST_P(WizardPages, InstallWalk) {
    // An earlier installation without a version, whose uninstaller fails.
    const fs::path failing = roots.root / "failing-uninstall";
    std::ofstream(failing) << "#!/bin/sh\nexit 5\n";
    fs::permissions(failing, fs::perms(0755));
    installed_before("", failing);

    start(package, {"/WEBVIEWATTEMPTED"}, "岚音桥 3.7.0 安装");
    picture_panel(page("1-welcome"), "welcome");
    keys({"alt+n"});
    page("2-maintenance-unknown-version");
    // The first choice, "安装前卸载", has the focus and runs the uninstaller.
    keys({"Return"});
    message_box("3-cannot-uninstall");
    keys({"Down", "alt+n"});
    page("4-directory");
    keys({"alt+i"});
    ASSERT_TRUE(tsr::testing::wait_until([&] { return sections_done(); }));
    page("5-progress-done", 1s);
    keys({"alt+n"});
    picture_panel(page("6-finish"), "finish");
    // The launch box has the focus: space unticks it, Enter finishes.
    keys({"space", "Return"});
    EXPECT_EQ(ended(), 0);
    EXPECT_FALSE(launched_client()) << "the box was not the focus";
    check_run("install");
}

TEST_P(WizardPages, RestartFinishAndPassiveRun) {
    fs::create_directories(roots.install_dir() / "resources/tessarin-audio");
    std::ofstream(roots.install_dir() / "resources/tessarin-audio/DerorodeVevaz.inf") << "[Version]\n";
    extra["TSR_FAKE_OWN"] = "3010";
    start(package, {"/WEBVIEWATTEMPTED", "/D=" + roots.install_dir().string()}, "岚音桥 3.7.0 安装");
    keys({"alt+n"});
    page("7-directory-given");
    keys({"alt+i"});
    ASSERT_TRUE(tsr::testing::wait_until([&] { return sections_done(); }));
    page("8-progress-restart-needed", 1s);
    keys({"alt+n"});
    picture_panel(page("9-finish-restart"), "restart finish");
    // "是，立即重新启动" is ticked and has the focus: Enter restarts.
    keys({"Return"});
    EXPECT_EQ(ended(), 0);
    EXPECT_TRUE(fs::exists(roots.root / "reboot.done"));
    check_run("restart");

    // A passive run shows its progress page alone and closes by itself.
    sizes.clear();
    extra.erase("TSR_FAKE_OWN");
    start(package, {"/P", "/WEBVIEWATTEMPTED", "/D=" + roots.install_dir().string()}, "岚音桥 3.7.0 安装");
    EXPECT_EQ(ended(), 0);
    check_run("passive");
}

TEST_P(WizardPages, UninstallWalk) {
    auto r = run_program(package, {"/S", "/WEBVIEWATTEMPTED", "/D=" + roots.install_dir().string()},
                         roots.environment(extra));
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path dir = roots.install_dir();
    start(dir / "uninstall", {"_?=" + dir.string()}, "岚音桥 3.7.0 卸载");
    page("10-uninstall-language");
    keys({"Return"});
    page("11-uninstall-confirm");
    // Back from the focused button to the box, tick it, then Enter: the
    // uninstall starts with the box ticked.
    keys({"shift+Tab", "space"});
    page("12-uninstall-confirm-ticked");
    keys({"Return"});
    // The entry goes last; the finish page follows on the window's thread.
    ASSERT_TRUE(tsr::testing::wait_until([&] {
        return roots.registry()->read_text(RegistryRoot::LocalMachine, kUninstallKey, "DisplayName").empty();
    }));
    page("13-uninstall-finish", 1s);
    // Enter does nothing on the progress page, whose buttons are off while it
    // works; pressed again until the finish page takes it.
    std::optional<int> code;
    EXPECT_TRUE(tsr::testing::wait_until(
        [&] {
            if ((code = child->try_wait())) return true;
            keys({"Return"});
            return false;
        },
        tsr::testing::kPatience, 1s));
    if (!code) ::kill(child->pid(), SIGKILL), (void)child->wait();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(roots.registry()->read_text(RegistryRoot::LocalMachine, kInstallKey, "").empty())
        << "the data box was not ticked when the uninstall started";
    check_run("uninstall");
}

TEST_P(WizardPages, UninstallThatFailsShowsItsFailurePage) {
    auto r = run_program(package, {"/S", "/WEBVIEWATTEMPTED", "/D=" + roots.install_dir().string()},
                         roots.environment(extra));
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path dir = roots.install_dir();
    ASSERT_TRUE(roots.registry()->set_value(RegistryRoot::CurrentUser, RegistryView::View64, kInstallKey,
                                            kLanguageValue, RegistryValue::string("2052")));
    if (!set_immutable(dir / "tessarin-client", true)) GTEST_SKIP() << "no immutable attribute on this file system";
    start(dir / "uninstall", {"_?=" + dir.string()}, "岚音桥 3.7.0 卸载");
    page("14-uninstall-confirm-again");
    keys({"alt+u"});
    message_box("15-uninstall-files-left");
    page("16-uninstall-failed");
    keys({"alt+l"});
    const auto code = ended();
    set_immutable(dir / "tessarin-client", false);
    EXPECT_EQ(code, kExitAborted);
    EXPECT_EQ(roots.registry()->read_text(RegistryRoot::LocalMachine, kUninstallKey, "DisplayName"), "岚音桥");
    check_run("failed uninstall");
}

INSTANTIATE_TEST_SUITE_P(Scales, WizardPages, ::testing::Values("100", "150"));

}  // namespace
}  // namespace tsr::package
