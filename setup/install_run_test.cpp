/*
 * Checks the progress curve, the folder lookup and whole install runs. The pure functions are
 * tested with fixed values; the lookup uses a fake registry and, when run as root, real folders
 * with changed owners and modes. Install runs start real shell scripts that stand in for the
 * package and the old uninstaller, so their arguments, exit codes and files can be read back
 * afterwards. The InstallRun fixture holds the folder tree, registry, environment and captured
 * events for these runs.
 */
#include "common/result.hpp"
#include "setup/install_run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "common/json.hpp"
#include "setup/install_dir.hpp"

namespace tsr::setup {
namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;
using platform::RegistryValue;
using platform::RegistryView;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The wanted values follow t / (t + 9) * 0.92: at 9 s, 9 / 18 * 0.92 is 0.46; at 900 s the curve
// is past 0.91, so the 0.85 cap applies until the audio step begins.
TEST(InstallProgress, TimeSizeAndAudioStep) {
    struct Case {
        double t, x;
        bool audio;
        double want;
    };
    const Case cases[] = {
        {0, 0, false, 0},                      // an update starts at nothing
        {0, 0.3, false, 0.3},                  // a fresh install at its size
        {9, 0, false, 0.46},
        {9, NAN, false, 0.46},                 // an unknown size follows the time
        {900, 0, false, 0.85},                 // never past 0.85 before the audio step
        {900.5, 2.0, false, 0.85},
        {0, 0, true, 0.88},                    // during it, at least 0.88
        {900, 0, true, 900 / 909.0 * 0.92},
        {1e9, 0, true, 0.92 * 1e9 / (1e9 + 9)},
    };
    for (const auto& c : cases) EXPECT_NEAR(install_progress(c.t, c.x, c.audio), std::min(c.want, 0.96), 1e-9) << c.t;
    EXPECT_EQ(parse_expected_size("163976602"), 163976602u);
    EXPECT_EQ(parse_expected_size("16397660x"), 120000000u);
}

TEST(InstallDir, RecordedFolderAndComparison) {
    platform::FakeRegistry reg;
    ::setenv("TESSARIN_PROGRAMFILES", "/srv/apps", 1);
    EXPECT_EQ(find_install_dir(reg), fs::path("/srv/apps/tessarin-translator"));
    // A number under the machine root falls through to the user's string.
    (void)reg.set_value(RegistryRoot::LocalMachine, RegistryView::View64, kInstallKey, "", RegistryValue::dword(7));
    (void)reg.set_value(RegistryRoot::CurrentUser, RegistryView::View64, kInstallKey, "",
                        RegistryValue::string("/home/u/apps/tessarin-translator/"));
    EXPECT_EQ(find_install_dir(reg), fs::path("/home/u/apps/tessarin-translator/"));
    // A folder only the user names, and that they could change, is not one to update or remove.
    EXPECT_EQ(find_install_dir_to_change(reg), fs::path("/srv/apps/tessarin-translator"));
    (void)reg.set_value(RegistryRoot::LocalMachine, RegistryView::View64, kInstallKey, "", RegistryValue::string(""));
    // The machine's empty string names no folder, so the user's record is still the one shown.
    EXPECT_EQ(find_install_dir(reg), fs::path("/home/u/apps/tessarin-translator/"));
    ::unsetenv("TESSARIN_PROGRAMFILES");

    EXPECT_TRUE(same_install_path("/opt/x/", "/opt/x"));
}

TEST(InstallDir, UserRecordCountsForChangesOnlyWhenRootGuardsIt) {
    // Giving a folder to another user and having folders owned by root both need root; without it
    // the test is skipped, not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "root owns the guarded folders";
    std::string t = (fs::temp_directory_path() / "tsr-guarded-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    const fs::path root = t;
    ::chmod(root.c_str(), 0755);
    ::setenv("TESSARIN_PROGRAMFILES", "/srv/apps", 1);
    // `make` shapes the folder and `counts` says whether the user's record may then be used for
    // changes. Plain function pointers suffice because the lambdas capture nothing.
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
        bool counts;
    };
    const Case cases[] = {
        {"root's folder", [](const fs::path& d) { fs::create_directories(d); }, true},
        {"writable by others",
         [](const fs::path& d) {
             fs::create_directories(d);
             ::chmod(d.c_str(), 0777);
         },
         false},
        {"below a folder others may write",
         [](const fs::path& d) {
             // The folder itself stays guarded; only its parent is opened, without the sticky bit,
             // so others could swap the folder for another.
             fs::create_directories(d);
             ::chmod(d.parent_path().c_str(), 0777);
         },
         false},
        {"a link to root's folder",
         [](const fs::path& d) {
             // The link's destination would pass by itself; the link is what gets refused.
             fs::create_directories(d.parent_path() / "real");
             fs::create_directory_symlink(d.parent_path() / "real", d);
         },
         false},
        {"another user's folder",
         [](const fs::path& d) {
             fs::create_directories(d);
             (void)::chown(d.c_str(), 4321, 4321);
         },
         false},
        {"missing", [](const fs::path&) {}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own numbered tree, so an opened or re-owned folder cannot spoil the
        // next result.
        const fs::path dir = root / std::to_string(n++) / "apps" / "tessarin-translator";
        // Only the parent is made, leaving the last component free for a link or for nothing at
        // all.
        fs::create_directories(dir.parent_path());
        c.make(dir);
        platform::FakeRegistry reg;
        (void)reg.set_value(RegistryRoot::CurrentUser, RegistryView::View64, kInstallKey, "",
                            RegistryValue::string(dir.string()));
        // The display lookup takes the user's record in all six cases; only the lookup for changes
        // turns to the default.
        EXPECT_EQ(find_install_dir(reg), dir) << c.name;
        EXPECT_EQ(find_install_dir_to_change(reg), c.counts ? dir : fs::path("/srv/apps/tessarin-translator")) << c.name;
    }
    ::unsetenv("TESSARIN_PROGRAMFILES");
    fs::remove_all(root);
}

TEST(InstallDir, PathComparison) {
    EXPECT_TRUE(same_install_path("/opt/x/", "/opt/x"));
    EXPECT_TRUE(same_install_path("/", "//"));
    EXPECT_FALSE(same_install_path("/opt/X", "/opt/x"));
    EXPECT_FALSE(same_install_path("/opt/./x", "/opt/x"));
}

// A stand-in package: records its arguments, waits, marks the audio step,
// installs the client into the folder of "/D=" (or the recorded one) and
// ends with a scripted code.
constexpr std::string_view kPackage = R"(#!/bin/sh
printf '%s\n' "$@" > "$TSR_PKG_ARGS"
dir="$TSR_PKG_RECORDED"
for a in "$@"; do case "$a" in /D=*) dir="${a#/D=}";; esac; done
mkdir -p "$dir"
sleep "${TSR_PKG_DELAY:-0}"
[ -n "$TSR_PKG_AUDIO" ] && printf running > "$dir/audio-setup.status" && sleep 1
[ -z "$TSR_PKG_NO_CLIENT" ] && printf client > "$dir/tessarin-client"
exit "${TSR_PKG_CODE:-0}"
)";

class InstallRun : public ::testing::Test {
  protected:
    // Also called by hand for each case of FailuresBeforeAndAfterThePackage, so it must undo what
    // a case changed. `reg_`, the flags and `waiting_after` are not reset here and carry over
    // within a test.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("tsr-install-run-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "tmp");
        ::chmod((root_ / "tmp").c_str(), 0755);
        ::setenv("TESSARIN_TEMP", (root_ / "tmp").c_str(), 1);
        ::setenv("TESSARIN_PROGRAMDATA", (root_ / "data").c_str(), 1);
        ::setenv("TESSARIN_PROGRAMFILES", (root_ / "opt").c_str(), 1);
        ::setenv("TSR_PKG_ARGS", (root_ / "args").c_str(), 1);
        ::setenv("TSR_PKG_RECORDED", (root_ / "opt/tessarin-translator").c_str(), 1);
        for (auto v : {"TSR_PKG_DELAY", "TSR_PKG_AUDIO", "TSR_PKG_NO_CLIENT", "TSR_PKG_CODE"}) ::unsetenv(v);
        running_in_.reset();
        running_error_.clear();
        env_.registry = &reg_;
        env_.expected_size_text = "163976602";
        env_.poll = std::chrono::milliseconds(20);
        env_.write_package = [](const fs::path& out) -> tsr::Result<void> {
            // The temporary stream closes at the end of this statement, before the script is run;
            // Linux refuses to execute a file still open for writing.
            std::ofstream(out) << kPackage;
            fs::permissions(out, fs::perms::owner_all);
            return {};
        };
        env_.processes_running = [this](const fs::path& dir) -> tsr::Result<bool> {
            // The error is given only for `error_dir_`, so a test can let the recorded folder pass
            // and have the target fail.
            if (!running_error_.empty() && same_install_path(dir, error_dir_)) return std::unexpected(running_error_);
            return running_in_ && same_install_path(dir, *running_in_);
        };
        sink_ = [this](std::string_view e, const json& p) { events_.push_back(install_event_line(e, p)); };
    }
    void TearDown() override {
        fs::remove_all(root_);
        for (auto v : {"TESSARIN_TEMP", "TESSARIN_PROGRAMDATA", "TESSARIN_PROGRAMFILES"}) ::unsetenv(v);
    }

    void record(const fs::path& dir) {
        (void)reg_.set_value(RegistryRoot::LocalMachine, RegistryView::View64, kInstallKey, "",
                             RegistryValue::string(dir.string()));
    }
    // The script notes its arguments, removes the client only for code 0, and exits with the given
    // code. The folder is also recorded under the machine root, so run_install takes it as the
    // previous installation.
    void install_old(const fs::path& dir, int uninstall_code) {
        fs::create_directories(dir);
        std::ofstream(dir / "tessarin-client") << "old";
        std::ofstream(dir / "uninstall") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (root_ / "uninstall-args").string()
                                         << "'\n[ " << uninstall_code << " = 0 ] && rm -f '"
                                         << (dir / "tessarin-client").string() << "'\nexit " << uninstall_code << "\n";
        fs::permissions(dir / "uninstall", fs::perms::owner_all);
        record(dir);
    }
    std::vector<std::string> args() {
        std::vector<std::string> out;
        std::stringstream ss(read(root_ / "args"));
        for (std::string l; std::getline(ss, l);) out.push_back(l);
        return out;
    }
    bool no_private_folders() {
        for (const auto& e : fs::directory_iterator(root_ / "tmp"))
            if (e.path().filename().string().starts_with("tessarin-install-")) return false;
        return true;
    }
    std::string last() { return events_.empty() ? "" : events_.back(); }

    fs::path root_;
    platform::FakeRegistry reg_;
    InstallEnvironment env_;
    InstallEventSink sink_;
    std::vector<std::string> events_;
    std::optional<fs::path> running_in_;
    std::string running_error_;
    fs::path error_dir_;
};

TEST_F(InstallRun, FreshInstallPassesTheFolderLast) {
    // Nothing is recorded and the default folder holds no client, so this is a first install and
    // /D= must name the target.
    const fs::path target = root_ / "apps" / "tessarin-translator";
    EXPECT_TRUE(run_install(target, sink_, env_));
    EXPECT_EQ(args(), (std::vector<std::string>{"/S", "/WEBVIEWATTEMPTED", "/D=" + target.string()}));
    EXPECT_EQ(last(), "{\"event\":\"install-done\",\"payload\":{\"code\":0,\"ok\":true}}\n");
    for (const auto& e : events_) EXPECT_NE(e, "{\"event\":\"install-progress\",\"payload\":0.03}\n");
    EXPECT_TRUE(no_private_folders());
    EXPECT_FALSE(install_lock().load());
}

TEST_F(InstallRun, ReinstallGivesNoFolderAndMoveRemovesTheOldOne) {
    const fs::path old = root_ / "opt" / "tessarin-translator";
    install_old(old, 0);
    // The added slash must not turn a reinstall into a move: the paths still match, so no /D= is
    // passed and the uninstaller is not run.
    EXPECT_TRUE(run_install(old.string() + "/", sink_, env_));
    EXPECT_EQ(args(), (std::vector<std::string>{"/S", "/WEBVIEWATTEMPTED"}));
    EXPECT_FALSE(fs::exists(root_ / "uninstall-args"));

    events_.clear();
    const fs::path target = root_ / "new" / "tessarin-translator";
    EXPECT_TRUE(run_install(target, sink_, env_));
    EXPECT_EQ(events_.front(), "{\"event\":\"install-progress\",\"payload\":0.03}\n");
    EXPECT_EQ(read(root_ / "uninstall-args"), "/S\n_?=" + old.string() + "\n");
    EXPECT_EQ(args().back(), "/D=" + target.string());
    EXPECT_FALSE(fs::exists(old)) << "the in-place uninstaller and the empty folder are gone";
}

TEST_F(InstallRun, FailuresBeforeAndAfterThePackage) {
    const fs::path target = root_ / "t" / "tessarin-translator";
    // Each case changes one thing through `arrange`; `want_done` is the payload of the final
    // event, and `package_ran` tells whether the script got far enough to note its arguments.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string want_done;
        bool package_ran;
    };
    const Case cases[] = {
        {"uninstaller exit 2", [&] { install_old(root_ / "old1", 2); },
         "{\"code\":2,\"ok\":false}", false},
        {"package exit 5", [&] { ::setenv("TSR_PKG_CODE", "5", 1); }, "{\"code\":5,\"ok\":false}", true},
        {"no client after exit 0", [&] { ::setenv("TSR_PKG_NO_CLIENT", "1", 1); }, "{\"code\":0,\"ok\":false}", true},
        {"package cannot start",
         [&] {
             env_.write_package = [](const fs::path& out) -> tsr::Result<void> {
                 // The file gets no execute permission, so the start itself fails and the code is
                 // -2 rather than an exit status.
                 std::ofstream(out) << "not a program";
                 return {};
             };
         },
         "{\"code\":-2,\"ok\":false}", false},
        {"client running", [&] { running_in_ = find_install_dir(reg_); },
         "{\"code\":\"岚音桥正在运行，请关闭软件后继续安装。\",\"ok\":false}", false},
        // The target's own check fails; a failing check of the recorded
        // folder counts as a running client instead.
        {"process check fails",
         [&] {
             running_error_ = "无法核对运行中的客户端位置。";
             error_dir_ = target;
         },
         "{\"code\":\"无法核对运行中的客户端位置。\",\"ok\":false}", false},
        {"lock held", [&] { install_lock().store(true); },
         "{\"code\":\"安装正在进行中，请勿重复启动。\",\"ok\":false}", false},
    };
    for (const auto& c : cases) {
        // The registry keeps the record made by the first case, but that folder went with the
        // tree, so later cases find no old client there.
        SetUp();
        c.arrange();
        events_.clear();
        EXPECT_FALSE(run_install(target, sink_, env_)) << c.name;
        EXPECT_EQ(last(), "{\"event\":\"install-done\",\"payload\":" + c.want_done + "}\n") << c.name;
        EXPECT_EQ(fs::exists(root_ / "args"), c.package_ran) << c.name;
        EXPECT_TRUE(no_private_folders()) << c.name;
        // A refused run must not free a lock it never got. Giving it back is then the test's own
        // job, done just below so that the next run can start.
        if (std::string(c.name) == "lock held") {
            EXPECT_TRUE(install_lock().load()) << "the holder keeps it";
        }
        install_lock().store(false);
        TearDown();
    }
}

TEST_F(InstallRun, AudioStepWaitingNoticeAndUpdate) {
    const fs::path target = root_ / "opt" / "tessarin-translator";
    // The folder exists but holds no client, so this still counts as a fresh install.
    fs::create_directories(target);
    std::ofstream(target / "audio-setup.status") << "done";  // left over: must not count
    ::setenv("TSR_PKG_AUDIO", "1", 1);
    EXPECT_TRUE(run_install(target, sink_, env_));
    std::size_t audio = 0, waiting = 0, after_waiting = 0;
    bool seen_audio = false;
    for (const auto& e : events_) {
        auto p = json::parse(e);
        // The script sleeps for 1 s after writing the status file, long enough for the 20 ms polls
        // to see it.
        if (p["event"] == "install-audio-step") ++audio, seen_audio = true;
        if (p["event"] == "install-waiting") ++waiting;
        if (p["event"] == "install-progress") {
            if (waiting) ++after_waiting;
            double v = p["payload"].get<double>();
            if (seen_audio) {
                EXPECT_GE(v, 0.88);
            } else {
                EXPECT_LE(v, 0.85);
            }
        }
    }
    EXPECT_EQ(audio, 1u);
    EXPECT_EQ(waiting, 0u);

    // Past the waiting time: one notice, then no more progress.
    ::unsetenv("TSR_PKG_AUDIO");
    ::setenv("TSR_PKG_DELAY", "1", 1);
    // The package takes at least 1 s, so the 300 ms limit passes while it still runs, leaving time
    // in which a stray progress event would show up.
    env_.waiting_after = std::chrono::milliseconds(300);
    events_.clear();
    EXPECT_TRUE(run_install(target, sink_, env_));
    waiting = after_waiting = 0;
    for (const auto& e : events_) {
        auto p = json::parse(e);
        if (p["event"] == "install-waiting") ++waiting;
        if (p["event"] == "install-progress" && waiting) ++after_waiting;
    }
    EXPECT_EQ(waiting, 1u);
    EXPECT_EQ(after_waiting, 0u);
    env_.waiting_after = std::chrono::milliseconds(900000);

    // An update passes the flags one by one and no folder; the recorded
    // folder must hold the client.
    ::unsetenv("TSR_PKG_DELAY");
    ::unsetenv("TSR_PKG_AUDIO");
    // An update is accepted only for the folder find_install_dir_to_change gives, so the target is
    // recorded first. The client is already there from the runs above.
    record(target);
    env_.flags = UpdateFlags{{"--minimized", "a b"}, true, true, true};
    EXPECT_TRUE(run_install(target, sink_, env_));
    // "a b" arrives as one argument, so the quoting in build_update_args and the splitting in
    // split_command_line must match.
    EXPECT_EQ(args(), (std::vector<std::string>{"/S", "/WEBVIEWATTEMPTED", "/UPDATE", "/NS", "/R", "/ARGS",
                                                "--minimized", "a b"}));
    events_.clear();
    // The folder is not the recorded one, so the run ends before the package is written, with a
    // message in place of a number.
    EXPECT_FALSE(run_install(root_ / "elsewhere", sink_, env_));
    EXPECT_EQ(last(), "{\"event\":\"install-done\",\"payload\":{\"code\":\"未找到原安装位置，请手动运行安装包。\",\"ok\":false}}\n");
}

}  // namespace
}  // namespace tsr::setup
