// The package and its uninstaller, run as root for an unprivileged desktop
// user (uid 65534, named by SUDO_UID or by TESSARIN_DESKTOP_USER), write into
// that user's folders: the desktop entry on the user's desktop, the older
// copies removed from it, the user registry root, and the user data that a
// ticked "删除应用程序数据" removes. The user can plant anything there. For
// each kind of plant, at the names the runs touch and at the folders that
// hold them, a silent install and a ticked uninstall leave root's files as
// they were, make nothing in root's folders, end in time with the exit codes
// of an ordinary run, and what they make for the user is the user's.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "setup/package/names.hpp"
#include "setup/package/testing/test_package.hpp"
#include "tests/support/plants.hpp"
#include "tests/support/wait.hpp"

// Last: Xlib defines macros that clash with other headers' names.
#include "tests/package/wizard_screen.hpp"

#ifndef TSR_STORAGE_ID
#define TSR_STORAGE_ID "tsr-translator-prod"
#endif

namespace tsr::package {
namespace {

using namespace testing;
using tsr::testing::Plant;
using tsr::testing::plant_name;
using namespace std::chrono_literals;
using platform::RegistryRoot;

constexpr uid_t kUser = 65534;

std::optional<std::string> why_not_run() {
    if (::geteuid() != 0) return "the package runs as root";
    if (!::getpwuid(kUser)) return "no account with uid 65534";
    if (!std::getenv("DISPLAY")) return "needs the test display (scripts/test-env)";
    return std::nullopt;
}

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct FileFacts {
    uid_t owner = 0;
    mode_t mode = 0;
    std::string bytes;
    bool operator==(const FileFacts&) const = default;
};

void PrintTo(const FileFacts& f, std::ostream* os) {
    *os << "uid " << f.owner << ", mode " << std::oct << f.mode << std::dec << ", " << f.bytes.size() << " bytes";
}

// Owner, mode and bytes of everything in a root-owned folder, by name.
std::map<std::string, FileFacts> folder_facts(const fs::path& folder) {
    std::map<std::string, FileFacts> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        struct stat st{};
        if (::lstat(e.path().c_str(), &st) != 0) continue;
        out[e.path().filename().string()] = {st.st_uid, st.st_mode, S_ISREG(st.st_mode) ? bytes_of(e.path()) : ""};
    }
    return out;
}


// The machine's folders of TestRoots, and the desktop user's folders beside
// them: desktop, public desktop, local and roaming data, the registry root
// below the roaming one. The user's data, older desktop entries and keys are
// there before the install, as a user who had the client would have them.
struct DesktopUserHome {
    TestRoots roots;
    gid_t gid = ::getpwuid(kUser)->pw_gid;
    fs::path user = roots.root / "user";
    fs::path desktop = user / "desktop";
    fs::path public_desktop = user / "public-desktop";
    fs::path local = user / "local";
    fs::path roaming = user / "roaming";
    fs::path registry = roaming / "tessarin" / "registry";
    fs::path run_key = registry / "Software" / "Microsoft" / "Windows" / "CurrentVersion" / "Run";
    fs::path product_key = registry / "Software" / "Tessarin" / std::string(kProductName);
    fs::path root_only = roots.root / "root-only";
    fs::path secret = root_only / "secret";
    std::vector<fs::path> data_folders{local / std::string(kAppId), roaming / std::string(kAppId),
                                       local / (std::string(TSR_STORAGE_ID) + "-client"),
                                       local / (std::string(TSR_STORAGE_ID) + "-streamer")};

    DesktopUserHome() {
        // The user reaches its folders, and the staged helpers, through here.
        ::chmod(roots.root.c_str(), 0755);
        fs::create_directories(root_only);
        std::ofstream(secret) << "root's own, not the user's\n" << std::string(4096, 's');
        ::chmod(secret.c_str(), 0640);
        for (const fs::path& p : {desktop, public_desktop, local, roaming}) fs::create_directories(p);
        for (const fs::path& d : data_folders) user_file(d / "settings.json", "{}");
        user_file(desktop / std::string(kShortcutFile), "[Desktop Entry]\nExec=/old/tessarin-client\n");
        user_file(desktop / std::string(kOldShortcutFile), "[Desktop Entry]\nExec=/old/tsr-translator\n");
        user_file(run_key / "values.json", R"({"岚音桥":{"type":"REG_SZ","data":"/old/tessarin-client"}})");
        fs::create_directories(product_key);
        chown_user_tree();
        roots.env["TESSARIN_DESKTOP"] = desktop.string();
        roots.env["TESSARIN_PUBLIC_DESKTOP"] = public_desktop.string();
        roots.env["TESSARIN_LOCALAPPDATA"] = local.string();
        roots.env["TESSARIN_ROAMINGAPPDATA"] = roaming.string();
        // The registry's user root is the desktop user's own, below roaming.
        roots.env.erase("TESSARIN_REGISTRY_USER");
    }

    void user_file(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }

    void chown_user_tree() {
        (void)::lchown(user.c_str(), kUser, gid);
        for (const auto& e : fs::recursive_directory_iterator(user))
            (void)::lchown(e.path().c_str(), kUser, gid);
    }

    // Replaces whatever is at `at` by a plant of the user's.
    void plant(const fs::path& at, Plant kind) {
        std::error_code ec;
        fs::remove_all(at, ec);
        fs::create_directories(at.parent_path());
        switch (kind) {
            case Plant::LinkToRootFile: fs::create_symlink(secret, at); break;
            case Plant::DanglingIntoRootFolder:
                fs::create_symlink(root_only / ("made-" + at.filename().string()), at);
                break;
            case Plant::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at; break;
            case Plant::LinkToDevZero: fs::create_symlink("/dev/zero", at); break;
            case Plant::LinkToRootFolder: fs::create_symlink(root_only, at); break;
            case Plant::Oversized: FAIL() << "the installer reads no user file whole"; break;
        }
        chown_user_tree();
    }
};

// Names the runs touch; then the folders that hold them.
std::vector<fs::path> names_touched(const DesktopUserHome& h) {
    std::vector<fs::path> n{h.public_desktop / std::string(kShortcutFile),
                            h.public_desktop / (std::string(kShortcutFile) + ".tsr-new"),
                            h.desktop / std::string(kShortcutFile),
                            h.desktop / std::string(kOldShortcutFile),
                            h.registry / ".lock",
                            h.run_key / "values.json",
                            h.run_key / "values.json.tmp",
                            h.registry / "Software" / "Tessarin"};
    n.insert(n.end(), h.data_folders.begin(), h.data_folders.end());
    return n;
}

std::vector<fs::path> folders_holding(const DesktopUserHome& h) {
    return {h.public_desktop, h.desktop, h.local, h.registry};
}

struct Ended {
    std::optional<int> code;
    std::chrono::milliseconds took{};
    std::string err;
};

// A run that does not end within the suite's patience has hung: it is
// killed and reported as such.
Ended wait_for(platform::FollowedChild& child, std::chrono::steady_clock::time_point t0, const fs::path& err_file) {
    Ended e;
    if (!tsr::testing::wait_until([&] { return (e.code = child.try_wait()).has_value(); }, tsr::testing::kPatience,
                                  20ms)) {
        ::kill(child.pid(), SIGKILL);
        (void)child.wait();
    }
    e.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    e.err = bytes_of(err_file);
    return e;
}

platform::FollowedChild start(DesktopUserHome& h, const fs::path& program, std::vector<std::string> args,
                              const std::map<std::string, std::string>& naming, const fs::path& err_file) {
    std::map<std::string, std::string> extra = naming;
    extra["TSR_FAKE_VB"] = "done";
    const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::ChildSpec spec{program, std::move(args), h.roots.environment(extra), -1, fd};
    auto child = platform::spawn_child(spec);
    ::close(fd);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    return child ? std::move(*child) : platform::FollowedChild();
}

Ended install(DesktopUserHome& h, const fs::path& package, const std::map<std::string, std::string>& naming) {
    const fs::path err = h.roots.root / "install.err";
    const auto t0 = std::chrono::steady_clock::now();
    auto child = start(h, package, {"/S", "/WEBVIEWATTEMPTED", "/D=" + h.roots.install_dir().string()}, naming, err);
    return wait_for(child, t0, err);
}

// The uninstaller's own window, walked with the keyboard: the language page
// (no language is recorded after a silent install), then the confirmation
// page with "删除应用程序数据" ticked, then the finish page.
Ended uninstall_with_data(DesktopUserHome& h, const std::map<std::string, std::string>& naming) {
    const fs::path dir = h.roots.install_dir();
    const fs::path err = h.roots.root / "uninstall.err";
    const auto t0 = std::chrono::steady_clock::now();
    auto child = start(h, dir / std::string(kUninstallerFile), {"_?=" + dir.string()}, naming, err);
    const std::string title = "岚音桥 3.7.0 卸载";
    Screen screen;
    // The window the search found: a second search could miss it while it
    // is drawn again, and the run would wait out its patience unanswered.
    std::vector<std::string> found;
    const bool shown = screen && tsr::testing::wait_until([&] {
        if (child.try_wait()) return true;
        found = visible_windows(title);
        return !found.empty();
    });
    std::string window;
    if (shown && !found.empty()) {
        window = found.front();
        auto keys = [&](std::vector<std::string> names) {
            xdotool({"windowfocus", "--sync", window});
            for (auto& k : names) xdotool({"key", "--clearmodifiers", k});
        };
        auto last = screen.settled(window, {});
        keys({"Return"});
        last = screen.settled(window, last);
        // Back from the focused button to the box, and tick it.
        keys({"shift+Tab", "space"});
        last = screen.settled(window, last);
        keys({"Return"});
        // Enter closes the finish page once the steps are over.
        (void)tsr::testing::wait_until(
            [&] {
                if (child.try_wait()) return true;
                keys({"Return"});
                return false;
            },
            tsr::testing::kPatience, 1s);
    }
    Ended ended = wait_for(child, t0, err);
    if (window.empty()) ended.err = "(no window \"" + title + "\" was seen)\n" + ended.err;
    return ended;
}

bool is_plant_of(const fs::path& p, Plant kind) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return false;
    return kind == Plant::Fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode);
}

// What a run made for the user: a regular file of the user's own.
::testing::AssertionResult users_file(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return ::testing::AssertionFailure() << p << " is not there";
    if (!S_ISREG(st.st_mode)) return ::testing::AssertionFailure() << p << " is not a regular file";
    if (st.st_uid != kUser) return ::testing::AssertionFailure() << p << " belongs to uid " << st.st_uid;
    return ::testing::AssertionSuccess();
}

std::map<std::string, std::string> naming_for(int i) {
    if (i % 2 == 0) return {{"SUDO_UID", std::to_string(kUser)}};
    return {{"TESSARIN_DESKTOP_USER", ::getpwuid(kUser)->pw_name}};
}

TEST(DesktopUserFiles, AnInstallAndATickedUninstallDoForTheUserWhatTheyAreFor) {
    if (auto why = why_not_run()) GTEST_SKIP() << *why;
    for (int n = 0; n < 2; ++n) {
        const auto naming = naming_for(n);
        SCOPED_TRACE(naming.begin()->first);
        DesktopUserHome h;
        const fs::path package = make_test_package(h.roots.root / "tmp");
        ASSERT_FALSE(package.empty());
        const Ended installed = install(h, package, naming);
        ASSERT_EQ(installed.code, 0) << installed.err;
        const fs::path entry = h.public_desktop / std::string(kShortcutFile);
        EXPECT_TRUE(users_file(entry));
        EXPECT_NE(bytes_of(entry).find((h.roots.install_dir() / std::string(kClientFile)).string()), std::string::npos);
        for (const fs::path& old : {h.desktop / std::string(kShortcutFile), h.desktop / std::string(kOldShortcutFile)})
            EXPECT_FALSE(fs::exists(fs::symlink_status(old))) << old << " is an older copy";

        const Ended removed = uninstall_with_data(h, naming);
        ASSERT_EQ(removed.code, 0) << removed.err;
        EXPECT_TRUE(h.roots.registry()->read_text(RegistryRoot::LocalMachine, kInstallKey, "").empty())
            << "the data box was not ticked";
        for (const fs::path& d : h.data_folders) EXPECT_FALSE(fs::exists(fs::symlink_status(d))) << d;
        EXPECT_FALSE(fs::exists(h.registry / "Software" / "Tessarin")) << "the user's empty product key stays";
        EXPECT_TRUE(users_file(h.run_key / "values.json"));
        EXPECT_EQ(bytes_of(h.run_key / "values.json").find(std::string(kProductName)), std::string::npos)
            << "the Run value stays";
        EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
        std::printf("%s, no plants: install %lld ms, uninstall %lld ms\n", naming.begin()->first.c_str(),
                    static_cast<long long>(installed.took.count()), static_cast<long long>(removed.took.count()));
    }
}

enum class PlantedAt { Names, Folders };

// Every kind of plant at the names the runs touch, or at the folders that
// hold them; the naming variable alternates from one kind to the next.
void install_and_uninstall_over_plants(PlantedAt where) {
    const bool names = where == PlantedAt::Names;
    int run = names ? 0 : 1;
    for (Plant kind : {Plant::LinkToRootFile, Plant::DanglingIntoRootFolder, Plant::Fifo, Plant::LinkToDevZero,
                       Plant::LinkToRootFolder}) {
        const auto naming = naming_for(run++);
        SCOPED_TRACE(std::string(plant_name(kind)) + ", named by " + naming.begin()->first);
        DesktopUserHome h;
        const fs::path package = make_test_package(h.roots.root / "tmp");
        ASSERT_FALSE(package.empty());
        const std::vector<fs::path> at = names ? names_touched(h) : folders_holding(h);
        for (const fs::path& p : at) h.plant(p, kind);
        const auto root_before = folder_facts(h.root_only);

        // Both runs carry on past what they cannot do for the user.
        const Ended installed = install(h, package, naming);
        EXPECT_EQ(installed.code, 0) << installed.err;
        EXPECT_EQ(folder_facts(h.root_only), root_before) << "the install changed root's folder";
        if (names) {
            // The entry replaces the plant at its name, as the user's.
            EXPECT_TRUE(users_file(h.public_desktop / std::string(kShortcutFile)));
            EXPECT_FALSE(fs::exists(fs::symlink_status(h.public_desktop / (std::string(kShortcutFile) + ".tsr-new"))));
        }
        const Ended removed = uninstall_with_data(h, naming);
        EXPECT_EQ(removed.code, 0) << removed.err;
        EXPECT_TRUE(h.roots.registry()->read_text(RegistryRoot::LocalMachine, kInstallKey, "").empty())
            << "the data box was not ticked";
        EXPECT_EQ(folder_facts(h.root_only), root_before) << "the uninstall changed root's folder";
        std::printf("%s, %s: install %lld ms, uninstall %lld ms\n%s%s", plant_name(kind),
                    names ? "names" : "folders", static_cast<long long>(installed.took.count()),
                    static_cast<long long>(removed.took.count()), installed.err.c_str(), removed.err.c_str());

        if (names) {
            // The data names are removed as the user's, never followed;
            // older copies that are links go, a FIFO stays (the clean-up
            // says it was incomplete).
            for (const fs::path& d : h.data_folders) EXPECT_FALSE(fs::exists(fs::symlink_status(d))) << d;
            for (const fs::path& old :
                 {h.desktop / std::string(kShortcutFile), h.desktop / std::string(kOldShortcutFile)})
                EXPECT_EQ(fs::exists(fs::symlink_status(old)), kind == Plant::Fifo) << old;
        } else {
            // The plants at the folders are still what the user made.
            for (const fs::path& p : at) EXPECT_TRUE(is_plant_of(p, kind)) << p;
        }
    }
}

TEST(DesktopUserFiles, PlantsAtTheNamesTheRunsTouchLeaveRootsFilesAlone) {
    if (auto why = why_not_run()) GTEST_SKIP() << *why;
    install_and_uninstall_over_plants(PlantedAt::Names);
}

TEST(DesktopUserFiles, PlantsAtTheFoldersThatHoldThemLeaveRootsFilesAlone) {
    if (auto why = why_not_run()) GTEST_SKIP() << *why;
    install_and_uninstall_over_plants(PlantedAt::Folders);
}

}  // namespace
}  // namespace tsr::package
