// The package's decisions on their own: folders, the maintenance page,
// desktop entries, the audio step on a manual clock, the clean-up marker.
#include <gtest/gtest.h>

#include <fstream>

#include "common/result.hpp"
#include "platform/atomic_file.hpp"
#include "setup/package/desktop_entry.hpp"
#include "setup/package/install.hpp"
#include "setup/package/maintenance.hpp"
#include "setup/package/names.hpp"
#include "setup/package/testing/test_package.hpp"

namespace tsr::package {
namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;
using platform::RegistryValue;
using platform::RegistryView;

// Both roots are POSIX paths, so the expected folders in the tests below follow from "/opt" as
// Program Files and "/var/lib" as ProgramData. No other member is set here.
Folders test_folders() {
    Folders f;
    f.program_files = "/opt";
    f.program_data = "/var/lib";
    return f;
}

// A folder directly below one of the two roots has its last part replaced, so "/opt/Rivals"
// becomes "/opt/tessarin-translator". "/opt/games/Rivals" lies one level deeper and stays. The
// product's own name is matched without regard to case and keeps its spelling, while the root is
// matched exactly, which is why "/OPT/Rivals" is left alone.
TEST(InstallFolder, NormalisationWithoutRecordedFolder) {
    struct Case {
        const char* dir;
        const char* want;
    };
    const Case cases[] = {
        {"/opt/Rivals", "/opt/tessarin-translator"},
        {"/opt/Rivals/", "/opt/tessarin-translator"},
        {"/var/lib/foo", "/var/lib/tessarin-translator"},
        {"/opt/Tessarin-Translator", "/opt/Tessarin-Translator"},
        {"/opt/games/Rivals", "/opt/games/Rivals"},
        {"/home/a/Rivals", "/home/a/Rivals"},
        {"/OPT/Rivals", "/OPT/Rivals"},  // another folder on a case-sensitive file system
    };
    // The registry starts empty, which is the "no recorded folder" state that the table needs.
    platform::FakeRegistry reg;
    for (const auto& c : cases) EXPECT_EQ(normalize_install_dir(c.dir, reg, test_folders()), fs::path(c.want)) << c.dir;

    // The recorded folder is the key's unnamed default value, hence the empty value name. It has
    // to be set after the loop, since from here on the same "/opt/Rivals" is kept as given.
    ASSERT_TRUE(reg.set_value(RegistryRoot::LocalMachine, RegistryView::View64, kInstallKey, "",
                              RegistryValue::string("/srv/t")));
    EXPECT_EQ(normalize_install_dir("/opt/Rivals", reg, test_folders()), fs::path("/opt/Rivals"))
        << "a recorded folder turns normalisation off";
}

// Walks the precedence from the weakest source to the strongest: the Program Files default, then
// the recorded folder, then the folder from the options, which wins even while "/srv/t" is
// recorded.
TEST(InstallFolder, StartUpChoice) {
    platform::FakeRegistry reg;
    PackageOptions none, with_dir;
    with_dir.install_dir = "/home/a/t";
    EXPECT_EQ(resolve_install_dir(none, reg, test_folders()), fs::path("/opt/tessarin-translator"));
    ASSERT_TRUE(reg.set_value(RegistryRoot::LocalMachine, RegistryView::View64, kInstallKey, "",
                              RegistryValue::string("/srv/t")));
    EXPECT_EQ(resolve_install_dir(none, reg, test_folders()), fs::path("/srv/t"));
    EXPECT_EQ(resolve_install_dir(with_dir, reg, test_folders()), fs::path("/home/a/t"));
    // "/srv/t" is still stored, but reading its key now fails with access denied. The choice must
    // then fall back to the default folder, just as if nothing were recorded.
    reg.fail_key(RegistryRoot::LocalMachine, kInstallKey, platform::kErrorAccessDenied);
    EXPECT_EQ(resolve_install_dir(none, reg, test_folders()), fs::path("/opt/tessarin-translator"));

    // A picked folder gets the product name appended, not swapped in: "/data/games" keeps its last
    // part. If the name is already there in another case it isn't added again, and the trailing
    // slash goes.
    EXPECT_EQ(picked_install_dir("/data/games"), fs::path("/data/games/tessarin-translator"));
    EXPECT_EQ(picked_install_dir("/data/Tessarin-Translator/"), fs::path("/data/Tessarin-Translator"));
}

// The result is seen from the first argument: 1 for newer, -1 for older, 0 for equal and 2 when
// either side can't be read as a dotted number.
TEST(Maintenance, VersionComparison) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    // "3.10.0" beats "3.7.0" because parts compare as numbers, 10 against 7, not as text. "3.7"
    // equals "3.7.0" since missing parts count as 0, and "" counts as version 0. A letter or an
    // empty part, as in "3..7", makes the pair incomparable.
    const Case cases[] = {{"3.7.0", "3.7.0", 0}, {"3.7.0", "3.6.9", 1},  {"3.7.0", "3.10.0", -1},
                          {"3.7.0", "3.7", 0},   {"3.7.0", "", 1},       {"3.7.0", "3.x", 2},
                          {"3.7.0", "3..7", 2}};
    for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// Each row goes through both the page's text and the removal decision. Choice 0 is the page's
// first option and 1 the second; their meaning swaps with the version, so choice 1 removes an
// equal version but choice 0 removes a different one. The rows hold only while kVersion is 3.7.0,
// so a version bump has to update them.
TEST(Maintenance, DecisionTable) {
    struct Case {
        const char* installed;
        bool msi;
        bool update;
        int choice;
        bool shown;
        const char* text_has;
        bool uninstalls;
    };
    const Case cases[] = {
        {"3.7.0", false, false, 1, true, "岚音桥 3.7.0 已经安装了。", true},
        {"3.7.0", false, false, 0, true, "岚音桥 3.7.0 已经安装了。", false},
        {"3.6.0", false, false, 0, true, "版本为 旧的 的", true},
        {"", false, false, 0, true, "版本为 未知 的", true},  // no version: "安装前卸载" removes it
        {"4.0.0", false, false, 0, true, "有一个更新版本的", true},
        {"3.7.0", false, true, 1, true, "已经安装了", false},  // update mode never removes its own
        {"3.6.0", true, true, 1, true, "旧的", true},         // an MSI installation always goes
        {"3.x", false, false, 0, false, "", false},
    };
    for (const auto& c : cases) {
        // Built in the order msi, key, display version, uninstall command. The key is a dummy, as
        // neither function under test reads it.
        EarlierInstall found{c.msi, "k", c.installed, "\"/opt/t/uninstall\""};
        auto page = maintenance_page(found, kVersion);
        EXPECT_EQ(page.has_value(), c.shown) << c.installed;
        if (page) {
            EXPECT_NE(page->text.find(c.text_has), std::string::npos) << page->text;
        }
        // Without a page there is no choice to judge, so the last column of the "3.x" row isn't
        // checked.
        if (c.shown) {
            EXPECT_EQ(maintenance_uninstalls(found, c.update, c.choice), c.uninstalls) << c.installed;
        }
    }
}

// One registry is filled step by step, and the order matters: first the folder value alone, then
// the package's own uninstall entry, then an MSI entry beside it.
TEST(Maintenance, DetectionAndUninstallCommand) {
    platform::FakeRegistry reg;
    EXPECT_FALSE(detect_earlier_install(reg));
    // An uninstall that kept user data leaves the folder value alone.
    ASSERT_TRUE(reg.set_value(RegistryRoot::LocalMachine, RegistryView::View64, kInstallKey, "",
                              RegistryValue::string("/opt/my t")));
    // A recorded folder without an uninstall entry doesn't count as an installation.
    EXPECT_FALSE(detect_earlier_install(reg));
    ASSERT_TRUE(reg.set_value(RegistryRoot::LocalMachine, RegistryView::View64, kUninstallKey, "UninstallString",
                              RegistryValue::string("\"/opt/my t/uninstall\"")));
    ASSERT_TRUE(reg.set_value(RegistryRoot::LocalMachine, RegistryView::View64, kUninstallKey, "DisplayVersion",
                              RegistryValue::string("3.6.0")));
    auto own = detect_earlier_install(reg);
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->msi);
    // The quoted program path stays one argument despite its space. "/P" comes from the passive
    // flag, and the recorded folder follows "_?=" unquoted, also as one argument.
    EXPECT_EQ(maintenance_uninstall_command(*own, true, "/opt/my t"),
              (std::vector<std::string>{"/opt/my t/uninstall", "/P", "_?=/opt/my t"}));

    // The MSI entry is recognised by its display name and publisher together, not by the name of
    // its key, so any subkey name would do. The publisher is in capitals to show that case is
    // ignored.
    const std::string msi_key = std::string(kUninstallRoot) + "\\{GUID}";
    for (auto [name, value] : {std::pair{"DisplayName", "岚音桥"}, std::pair{"Publisher", "TESSARIN"},
                               std::pair{"UninstallString", "MsiExec.exe /X{GUID}"}})
        ASSERT_TRUE(reg.set_value(RegistryRoot::LocalMachine, RegistryView::View64, msi_key, name,
                                  RegistryValue::string(value)));
    // The package's own entry is still in the registry, so this also proves that an MSI
    // installation takes precedence.
    auto msi = detect_earlier_install(reg);
    ASSERT_TRUE(msi);
    EXPECT_TRUE(msi->msi);
    // The passive flag and the folder are passed but must leave no trace: "/P" and "_?=" belong to
    // the package's own uninstaller.
    EXPECT_EQ(maintenance_uninstall_command(*msi, true, "/x"), (std::vector<std::string>{"MsiExec.exe", "/X{GUID}"}));

    struct Verdict {
        bool msi;
        std::optional<int> code;
        bool still;
        UninstallVerdict want;
    };
    // Exit code 0 is enough only if the client is gone as well. Code 1 is a cancelled uninstall,
    // and a run that gave no exit code counts as failed even with the client gone.
    const Verdict verdicts[] = {
        {false, 0, false, UninstallVerdict::NextPage},      {false, 0, true, UninstallVerdict::StayFailed},
        {false, 1, true, UninstallVerdict::StayCancelled},  {false, 2, true, UninstallVerdict::StayFailed},
        {false, std::nullopt, false, UninstallVerdict::StayFailed},
    };
    for (const auto& v : verdicts)
        EXPECT_EQ(judge_maintenance_uninstall({v.msi, "", "", ""}, v.code, v.still), v.want);
}

TEST(DesktopEntry, TargetsAndRetargeting) {
    struct Case {
        const char* path;
    };
    // The second path holds a space, a dollar sign, quotes and a backslash, characters that need
    // escaping in an Exec line. Reading the target back must return the very same path.
    for (const char* path : {"/opt/tessarin-translator/tessarin-client", "/opt/my games/t$x/\"q\"/a\\b/client"}) {
        const std::string entry = desktop_entry_text(path, "/opt/i.png");
        EXPECT_EQ(desktop_entry_target(entry), std::string(path)) << entry;
        EXPECT_NE(entry.find("Name=岚音桥\n"), std::string::npos);
        EXPECT_NE(entry.find("StartupWMClass=games.tessarin.client\n"), std::string::npos);
    }
    // An entry with an unquoted program and an argument: the target is the first word only.
    const std::string old = "[Desktop Entry]\nName=岚音桥\nExec=/opt/t/old-client --flag\nIcon=x\nX-Own=1\n";
    EXPECT_EQ(desktop_entry_target(old), "/opt/t/old-client");
    const std::string moved = retarget_desktop_entry(old, "/opt/t/tessarin-client");
    // Retargeting replaces the whole Exec line, so "--flag" is dropped and the new path is quoted.
    // The other lines, the user's own "X-Own" included, stay byte for byte.
    EXPECT_EQ(moved, "[Desktop Entry]\nName=岚音桥\nExec=\"/opt/t/tessarin-client\"\nIcon=x\nX-Own=1\n");
    EXPECT_EQ(desktop_entry_target("[Desktop Entry]\nName=x\n"), std::nullopt);
}

// A run context whose sleeps move a manual clock, and whose programs are
// recorded and stood in for by /bin/sh.
struct FakeRun {
    platform::ManualClock clock;
    platform::FakeRegistry registry;
    RunContext ctx;
    // Starts are recorded even when they are refused, so the size counts attempts.
    std::vector<platform::ChildSpec> started;
    std::vector<platform::ChildSpec> started_as_user;
    // Plays the child's part: its side effects are the child's work and its return value the
    // child's exit code.
    std::function<int(const platform::ChildSpec&)> behave = [](const platform::ChildSpec&) { return 0; };
    bool refuse_start = false;
    int sleeps = 0;
    // Gets the number of sleeps so far, counted from 1, after the clock has moved on.
    std::function<void(int)> on_sleep = [](int) {};

    // Details and errors go into one list in the order they arrive, so a test can check the last
    // line whichever way it was reported.
    struct Lines final : RunHost {
        std::vector<std::string> lines;
        void detail(std::string_view l) override { lines.emplace_back(l); }
        bool confirm(std::string_view) override { return true; }
        void error(std::string_view l) override { lines.emplace_back(l); }
        FileErrorAnswer file_error(std::string_view) override { return FileErrorAnswer::Abort; }
    } host;

    // The callbacks capture this object and references to its lists, so a FakeRun must stay where
    // it was built and not be copied or moved.
    explicit FakeRun(const fs::path& root) {
        ctx.registry = &registry;
        ctx.folders.program_data = root / "data";
        ctx.folders.temp = root;
        ctx.clock = &clock;
        ctx.sleep = [this](std::chrono::milliseconds d) {
            clock.advance(d);
            on_sleep(++sleeps);
        };
        auto stand_in = [this](std::vector<platform::ChildSpec>& into) {
            return [this, &into](const platform::ChildSpec& child) -> tsr::Result<platform::FollowedChild> {
                into.push_back(child);
                if (refuse_start) return std::unexpected(std::string("posix_spawn: refused"));
                // Runs to its end before the shell is started, so files it writes are in place by
                // the time the caller gets the child to wait for.
                int code = behave(child);
                platform::ChildSpec sh;
                sh.program = "/bin/sh";
                // The real exit status has eight bits: a 3010 from behave reaches the caller as
                // 3010 - 11 * 256 = 194.
                sh.args = {"-c", "exit " + std::to_string(code)};
                return platform::spawn_child(sh);
            };
        };
        ctx.spawn = stand_in(started);
        ctx.spawn_as_user = stand_in(started_as_user);
        // A real program file stands in for the package, so that its size can be taken here and
        // staging has something to copy.
        ctx.self = testing::stub_program();
        ctx.self_image_size = fs::file_size(ctx.self);
    }
};

// No driver package lies in the folder, so the step takes the cable's mode. It ends with exit code
// 0 in each row, including the timeout and the refused start: trouble with the cable doesn't fail
// the installation.
TEST(AudioStep, CableModeWaitsOnTheStatusFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& status, int sleeps)> client;
        bool refuse_start;
        int sleeps;  // rounds of 250 ms
        const char* status;
    };
    // "DONE" with a newline shows that case and surrounding white space don't matter. The eighth
    // round is 2 s in, and 180 rounds of 250 ms make the full 45 s. "running" in the third row was
    // written by the step itself, as was "skipped" after the refused start, where nothing is
    // polled.
    const Case cases[] = {
        {"done at once", [](const fs::path& s, int n) { if (n == 1) std::ofstream(s) << "DONE\n"; }, false, 1, "DONE\n"},
        {"skipped later", [](const fs::path& s, int n) { if (n == 8) std::ofstream(s) << "skipped"; }, false, 8, "skipped"},
        {"never written: 45 s", [](const fs::path&, int) {}, false, 180, "running"},
        {"other words keep waiting", [](const fs::path& s, int) { std::ofstream(s) << "failed:x"; }, false, 180, "failed:x"},
        {"not started", [](const fs::path&, int) {}, true, 0, "skipped"},
    };
    for (const auto& c : cases) {
        testing::TestRoots roots;
        FakeRun run(roots.root);
        const fs::path dir = roots.install_dir();
        fs::create_directories(dir);
        const fs::path status = dir / "audio-setup.status";
        run.refuse_start = c.refuse_start;
        // The client's writes happen between two polls, inside the fake sleep, so the count of
        // rounds is exact.
        run.on_sleep = [&](int n) { c.client(status, n); };
        auto result = run_audio_setup(dir, run.ctx, run.host);
        EXPECT_EQ(result.exit_code, 0) << c.name;
        EXPECT_EQ(run.sleeps, c.sleeps) << c.name;
        EXPECT_EQ(platform::read_whole_file(status, 64 << 20).value_or(""), c.status) << c.name;
        ASSERT_EQ(run.started.size(), 1u) << c.name;
        EXPECT_EQ(run.started[0].args, std::vector<std::string>{"--setup-vb-cable"});
        EXPECT_EQ(run.started[0].program, dir / "tessarin-client");
    }
}

TEST(AudioStep, UnwritableStatusFileStartsNoMode) {
    testing::TestRoots roots;
    FakeRun run(roots.root);
    const fs::path dir = roots.install_dir();
    // Opening a folder for writing fails, which works as a failure even for root, where file
    // permissions might not.
    fs::create_directories(dir / "audio-setup.status");  // a folder in its place
    auto result = run_audio_setup(dir, run.ctx, run.host);
    // Without a status file there would be nothing to poll, so the client isn't started, and the
    // step still reports success.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(run.started.empty());
}

// Unlike the cable's mode, a failure of the own driver ends the section with exit code 1, whether
// the mode failed or couldn't be started.
TEST(AudioStep, OwnDriverExitCodes) {
    struct Case {
        int code;
        bool refuse;
        int exit_code;
        bool reboot;
    };
    // 3010 and its eight-bit remainder 194 both mean success with a reboot pending, so the exit
    // code stays 0 and only the flag is set.
    const Case cases[] = {{0, false, 0, false}, {3010, false, 0, true}, {194, false, 0, true},
                          {1, false, 1, false}, {0, true, 1, false}};
    for (const auto& c : cases) {
        testing::TestRoots roots;
        FakeRun run(roots.root);
        const fs::path dir = roots.install_dir();
        fs::create_directories(dir / "resources/tessarin-audio");
        // The presence of this file alone selects the own driver; its content is empty.
        std::ofstream(dir / "resources/tessarin-audio/DerorodeVevaz.inf") << "";
        run.refuse_start = c.refuse;
        run.behave = [&](const platform::ChildSpec&) {
            // Checked at the moment of the start: the status must already say "running" before the
            // mode runs.
            EXPECT_EQ(platform::read_whole_file(dir / "audio-setup.status", 64 << 20).value_or(""), "running");
            return c.code;
        };
        auto result = run_audio_setup(dir, run.ctx, run.host);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.code;
        EXPECT_EQ(result.reboot_required, c.reboot) << c.code;
        EXPECT_EQ(run.sleeps, 0) << "the own driver's mode is waited for without polling";
        // The failure line has to be the last one exactly when the section fails, and must not
        // appear last on success.
        EXPECT_EQ(!run.host.lines.empty() && run.host.lines.back() == text::kOwnAudioFailed, c.exit_code != 0);
    }
}

// The outcome is read from the marker file the helper writes: "0" for done, "1" for incomplete.
// With no marker the step gives up after 120 sleeps, and a refused start is reported without
// waiting.
TEST(UserDesktopCleanup, MarkerOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> marker;  // what the clean-up writes; nullopt: nothing
        bool refuse;
        std::string_view line;
        int sleeps;
    };
    const Case cases[] = {
        {"removed", "0", false, text::kCleanupDone, 0},
        {"incomplete", "1", false, text::kCleanupIncomplete, 0},
        {"timed out", std::nullopt, false, text::kCleanupTimedOut, 120},
        {"launcher failed", std::nullopt, true, text::kCleanupLauncherFailed, 0},
    };
    for (const auto& c : cases) {
        testing::TestRoots roots;
        FakeRun run(roots.root);
        run.refuse_start = c.refuse;
        run.behave = [&](const platform::ChildSpec& child) {
            // The marker's path isn't known in advance, so it is taken from the argument after its
            // flag, as the real helper would do.
            auto at = std::find(child.args.begin(), child.args.end(), "-CompletionMarker");
            if (c.marker && at != child.args.end()) std::ofstream(*(at + 1)) << *c.marker;
            // The exit code is 0 even when no marker is written, so the timeout row shows that the
            // exit code alone doesn't count as completion.
            return 0;
        };
        run_user_desktop_cleanup(roots.root / "desktop" / "岚音桥.desktop", run.ctx, run.host);
        ASSERT_FALSE(run.host.lines.empty()) << c.name;
        // Only the start is compared, which leaves room for details after the fixed text.
        EXPECT_TRUE(run.host.lines.back().starts_with(c.line)) << c.name << ": " << run.host.lines.back();
        EXPECT_EQ(run.sleeps, c.sleeps) << c.name;
        ASSERT_EQ(run.started_as_user.size(), 1u) << c.name;
        const auto& args = run.started_as_user[0].args;
        // The mode, then two flags with one path each.
        ASSERT_EQ(args.size(), 5u);
        EXPECT_EQ(args[0], kCleanupMode);
        EXPECT_EQ(args[1], "-PublicShortcutPath");
        // The staged helper and the marker are gone; the folder stays.
        const fs::path migration = roots.root / "data" / "tessarin-translator" / "migration";
        EXPECT_TRUE(fs::is_directory(migration)) << c.name;
        EXPECT_TRUE(fs::is_empty(migration)) << c.name;
    }
}

}  // namespace
}  // namespace tsr::package
