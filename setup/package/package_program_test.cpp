// The package program built from a small payload, run as a separate process
// into private roots, and its uninstaller after it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/credential_vault.hpp"
#include "setup/package/desktop_entry.hpp"
#include "setup/package/names.hpp"
#include "setup/package/testing/test_package.hpp"
#include "setup/package/uninstall.hpp"
#include "tests/support/wait.hpp"

namespace tsr::package {
namespace {

using namespace testing;
using platform::RegistryRoot;
using platform::RegistryValue;
using platform::RegistryView;

std::string read(const fs::path& p) { return platform::read_whole_file(p, 64 << 20).value_or("<missing>"); }

// gtest makes a new fixture for each test, so each starts with its own roots and a package built
// in their tmp folder. Tests that loop over a case table take a fresh TestRoots per case, so no
// case sees what another one wrote.
class PackageProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        package = make_test_package(roots.root / "tmp");
        ASSERT_FALSE(package.empty()) << "the test package could not be built";
    }

    // A map passed as extra replaces the default one completely; a caller that still wants the
    // audio step to report done has to name TSR_FAKE_VB again.
    RunOutcome install(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {{"TSR_FAKE_VB", "done"}}) {
        return run_program(package, args, roots.environment(extra));
    }
    // The folder option must stay last or the parser ignores it. /WEBVIEWATTEMPTED leaves out the
    // runtime check, which would otherwise appear as a further recorded start.
    RunOutcome silent_install(const std::map<std::string, std::string>& extra = {{"TSR_FAKE_VB", "done"}}) {
        return install({"/S", "/WEBVIEWATTEMPTED", "/D=" + roots.install_dir().string()}, extra);
    }

    TestRoots roots;
    fs::path package;
};

TEST_F(PackageProgram, SilentInstallWritesFilesRegistryAndBothDesktopEntries) {
    auto r = silent_install();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "") << "a silent run writes nothing on standard output";
    const fs::path dir = roots.install_dir();
    for (const char* f : {"tessarin-client", "tessarin-subtitle", "uninstall", "app_icon.png",
                          "_up_/THIRD_PARTY_NOTICES.txt", "resources/fonts/inter/Inter.ttf"})
        EXPECT_TRUE(fs::is_regular_file(dir / f)) << f;
    EXPECT_EQ(read(dir / "audio-setup.status"), "done");
    EXPECT_FALSE(fs::exists(dir / "tessarin-client.tsr-new"));

    auto reg = roots.registry();
    // The folder is recorded here without quotes, while the paths in the uninstall entry below
    // carry them; code that reads both has to allow for that.
    EXPECT_EQ(reg->read_text(RegistryRoot::LocalMachine, kInstallKey, ""), dir.string());
    const std::pair<const char*, RegistryValue> expected[] = {
        {"MainBinaryName", RegistryValue::string("tessarin-client")},
        {"DisplayName", RegistryValue::string("岚音桥")},
        {"DisplayIcon", RegistryValue::string("\"" + (dir / "tessarin-client").string() + "\"")},
        {"DisplayVersion", RegistryValue::string("3.7.0")},
        {"Publisher", RegistryValue::string("Tessarin")},
        {"InstallLocation", RegistryValue::string("\"" + dir.string() + "\"")},
        {"UninstallString", RegistryValue::string("\"" + (dir / "uninstall").string() + "\"")},
        {"NoModify", RegistryValue::dword(1)},
        {"NoRepair", RegistryValue::dword(1)},
    };
    for (const auto& [name, value] : expected) {
        auto got = reg->get_value(RegistryRoot::LocalMachine, RegistryView::View64, kUninstallKey, name);
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(*got, value) << name;
    }
    auto size = reg->get_value(RegistryRoot::LocalMachine, RegistryView::View64, kUninstallKey, "EstimatedSize");
    ASSERT_TRUE(size);
    const auto kib = std::get<std::uint32_t>(size->data);
    // The expected size is in KiB and comes from two separate divisions, each dropping its
    // remainder: payload and uninstaller of 2047 bytes each would give 1 + 1 = 2, whereas dividing
    // their sum, 4094, would give 3. The payload part counts two programs of the fake client's
    // size and the bytes of the small files.
    EXPECT_EQ(kib, (2 * fs::file_size(fake_client_program()) + 3000 + 3 * 20) / 1024 + fs::file_size(dir / "uninstall") / 1024);

    for (const fs::path& entry : {roots.root / "apps" / "岚音桥.desktop", roots.root / "desktop" / "岚音桥.desktop"}) {
        auto text = platform::read_whole_file(entry, 64 << 20);
        ASSERT_TRUE(text) << entry;
        EXPECT_EQ(desktop_entry_target(*text), (dir / "tessarin-client").string());
        EXPECT_NE(text->find("StartupWMClass=games.tessarin.client"), std::string::npos);
    }
    EXPECT_EQ(fs::status(roots.root / "desktop" / "岚音桥.desktop").permissions() & fs::perms::all,
              fs::perms(0755));
    // The clean-up ran as a package mode and tidied after itself.
    const fs::path migration = roots.root / "data" / "tessarin-translator" / "migration";
    EXPECT_TRUE(fs::is_directory(migration));
    EXPECT_TRUE(fs::is_empty(migration));
    auto starts = roots.recorded();
    // The client was started once, for the audio step. A runtime check or a restart would have
    // added a start.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], std::vector<std::string>{"--setup-vb-cable"});
}

// Each case begins with an earlier install whose program was called old-client. The run has to
// remove that program, point an existing Start-menu entry at the new one, and create an entry only
// where none was found and neither /NS nor /UPDATE is given.
TEST_F(PackageProgram, ShortcutRefreshRetargetsOrCreates) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        bool earlier_entry;  // a Start-menu entry for the earlier program name
        bool new_start_menu_entry;
    };
    const Case cases[] = {
        {"earlier entry retargeted", {}, true, false},
        {"/NS creates none", {"/NS"}, false, false},
        {"/UPDATE creates none", {"/UPDATE"}, false, false},
        {"plain run creates one", {}, false, true},
    };
    for (const auto& c : cases) {
        TestRoots fresh;
        const fs::path dir = fresh.install_dir();
        const fs::path old_entry = fresh.root / "apps" / "岚音桥" / "岚音桥.desktop";
        fs::create_directories(dir);
        std::ofstream(dir / "old-client") << "x";
        // This value is what names old-client as the installed program; the file alone would be
        // just another file in the folder.
        ASSERT_TRUE(fresh.registry()->set_value(RegistryRoot::LocalMachine, RegistryView::View64, kUninstallKey,
                                                "MainBinaryName", RegistryValue::string("old-client")));
        if (c.earlier_entry) {
            fs::create_directories(old_entry.parent_path());
            // The extra line is added to what desktop_entry_text returns. Finding it again later
            // shows that the entry was edited and not written anew.
            std::ofstream(old_entry) << desktop_entry_text(dir / "old-client", "") << "X-Kept=yes\n";
        }
        std::vector<std::string> args = {"/S", "/WEBVIEWATTEMPTED"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.push_back("/D=" + dir.string());
        auto r = run_program(package, args, fresh.environment({{"TSR_FAKE_VB", "done"}}));
        ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
        EXPECT_FALSE(fs::exists(dir / "old-client")) << c.name << ": the earlier program goes";
        if (c.earlier_entry) {
            const std::string text = read(old_entry);
            EXPECT_EQ(desktop_entry_target(text), (dir / "tessarin-client").string()) << c.name;
            EXPECT_NE(text.find("X-Kept=yes"), std::string::npos) << c.name;
        }
        EXPECT_EQ(fs::exists(fresh.root / "apps" / "岚音桥.desktop"), c.new_start_menu_entry) << c.name;
        EXPECT_TRUE(fs::exists(fresh.root / "desktop" / "岚音桥.desktop")) << c.name << ": the public entry is always written";
    }
}

// Checks how the audio step's result turns into the status file and the exit code. Of these
// results only a failed own driver ends the run with a code other than 0; skipped and
// reboot_required count as success.
TEST_F(PackageProgram, AudioStepOutcomes) {
    struct Case {
        const char* name;
        bool own_driver;
        std::map<std::string, std::string> env;
        int code;
        std::string status;
        std::string setup_flag;
    };
    // 3010 does not fit an 8-bit exit status: 3010 - 11 * 256 = 194 is what the package receives,
    // and it equals kRebootRequiredStatus.
    const Case cases[] = {
        {"cable skipped", false, {{"TSR_FAKE_VB", "skipped"}}, 0, "skipped", "--setup-vb-cable"},
        {"own driver done", true, {{"TSR_FAKE_OWN", "0"}}, 0, "done", "--setup-tessarin-audio"},
        {"own driver 3010 seen as 194", true, {{"TSR_FAKE_OWN", "3010"}}, 0, "reboot_required", "--setup-tessarin-audio"},
        {"own driver failed", true, {{"TSR_FAKE_OWN", "1"}}, 1, "failed:driver_install_failed", "--setup-tessarin-audio"},
    };
    for (const auto& c : cases) {
        TestRoots fresh;
        const fs::path dir = fresh.install_dir();
        // Putting the file of kOwnDriverInf in the install folder beforehand is what makes the run
        // choose --setup-tessarin-audio over --setup-vb-cable.
        if (c.own_driver) {
            fs::create_directories(dir / "resources/tessarin-audio");
            std::ofstream(dir / "resources/tessarin-audio/DerorodeVevaz.inf") << "[Version]\n";
        }
        auto r = run_program(package, {"/S", "/WEBVIEWATTEMPTED", "/D=" + dir.string()}, fresh.environment(c.env));
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
        EXPECT_EQ(read(dir / "audio-setup.status"), c.status) << c.name;
        ASSERT_FALSE(fresh.recorded().empty()) << c.name;
        EXPECT_EQ(fresh.recorded().back(), std::vector<std::string>{c.setup_flag}) << c.name;
        // A failed driver set-up quits with what was already written in place.
        EXPECT_TRUE(fs::exists(dir / "uninstall")) << c.name;
    }
}

// /WEBVIEWATTEMPTED is left out here, so the runtime check runs, and before the audio step. Its
// fake exit code of 1 does not stop the install, which still ends with 0.
TEST_F(PackageProgram, RuntimeCheckRunsUnlessAlreadyAttempted) {
    auto r = install({"/S", "/D=" + roots.install_dir().string()}, {{"TSR_FAKE_VB", "done"}, {"TSR_FAKE_RUNTIME_EXIT", "1"}});
    ASSERT_EQ(r.code, 0) << r.err;
    auto starts = roots.recorded();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], std::vector<std::string>{"--ensure-webview2"});
    // The tmp folder also holds the test package, so the check looks for a name prefix and not for
    // an empty folder.
    for (const auto& e : fs::directory_iterator(roots.root / "tmp"))
        EXPECT_FALSE(e.path().filename().string().starts_with("tessarin-package-")) << "left behind: " << e.path();
}

TEST_F(PackageProgram, OpusTestFolderIsRefused) {
    const fs::path dir = roots.install_dir();
    fs::create_directories(dir);
    std::ofstream(dir / "tessarin-opus-test") << "x";
    auto r = silent_install();
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("请选择独立的正式安装目录。"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "tessarin-client"));
    EXPECT_TRUE(roots.registry()->read_text(RegistryRoot::LocalMachine, kInstallKey, "").empty());
}

TEST_F(PackageProgram, RunningClientIsStoppedInASilentRun) {
    ASSERT_EQ(silent_install().code, 0);
    platform::ChildSpec spec{roots.install_dir() / "tessarin-client", {"--stay"}, roots.environment(), -1, -1};
    auto running = platform::spawn_child(spec);
    ASSERT_TRUE(running);
    auto r = silent_install();
    EXPECT_EQ(r.code, 0) << r.err;
    auto code = running->wait();
    ASSERT_TRUE(code);
    // 128 + 15 = 143 marks an end by SIGTERM. A client that left by itself would give another
    // code, so this shows that the install stopped it.
    EXPECT_EQ(*code, 128 + SIGTERM);
}

TEST_F(PackageProgram, UnwritableFileStopsSilentRunWithCode3) {
    const fs::path dir = roots.install_dir();
    // This turns Inter.ttf into a folder with content, so no file can be written or renamed over
    // it. Such an obstacle also works for root, whom permission bits would not stop.
    fs::create_directories(dir / "resources/fonts/inter/Inter.ttf/in-the-way");
    auto r = silent_install();
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find("无法写入文件："), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // This relies on the payload holding the font before the subtitle program.
    EXPECT_FALSE(fs::exists(dir / "tessarin-subtitle")) << "the run went on after the failed file";
}

TEST_F(PackageProgram, RestartHandsTheArgsToTheClientUnchanged) {
    // Blanks, quotes and an empty argument would not survive joining into one command line and
    // splitting at blanks again, and /UPDATE must not be taken for an option of the package.
    const std::vector<std::string> pass = {"a b", "\"quoted\"", "", "/UPDATE", "'x'"};
    std::vector<std::string> args = {"/S", "/WEBVIEWATTEMPTED", "/R", "/ARGS"};
    args.insert(args.end(), pass.begin(), pass.end());
    // The folder follows the client's arguments, yet starts[1] equals pass without it, because the
    // parser cuts it off before it looks for /ARGS.
    args.push_back("/D=" + roots.install_dir().string());
    auto r = install(args);
    ASSERT_EQ(r.code, 0) << r.err;
    // The client is started without waiting for it.
    std::vector<std::vector<std::string>> starts;
    (void)tsr::testing::wait_until([&] { return (starts = roots.recorded()).size() >= 2; });
    // The result of the wait is dropped; after a timeout starts holds the last list read, and this
    // check reports the missing start.
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1], pass);
    EXPECT_EQ(read(roots.install_dir() / "audio-setup.status"), "done") << "/UPDATE after /ARGS is not an option";
}

TEST_F(PackageProgram, DamagedPayloadWritesNothing) {
    auto bytes = platform::read_whole_file(package, 64 << 20);
    ASSERT_TRUE(bytes);
    // The changed byte lies in the middle of the payload, so the package still runs and finds its
    // payload but the digest no longer fits. XOR with a non-zero value is certain to change the
    // byte.
    auto ref = read_payload_ref(package);
    ASSERT_TRUE(ref);
    (*bytes)[ref->offset + ref->length / 2] ^= 0x5a;
    // The file is replaced as a whole, and the chmod after it makes the new file executable, which
    // run_program needs to start it.
    ASSERT_TRUE(platform::replace_file_atomically(package, *bytes, "tmp"));
    ::chmod(package.c_str(), 0755);
    auto r = silent_install();
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("安装包已损坏"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(roots.install_dir()));
    EXPECT_TRUE(fs::is_empty(roots.root / "reg-m"));
}

// The manifest says what a package holds before anything of it is written,
// and the package holds nothing else: a listing that does not match it is
// damaged, refused as the digest failure is, before the first file.
TEST_F(PackageProgram, ListingMustMatchTheManifestBeforeAnythingIsWritten) {
    Manifest manifest{std::string(kVersion), 8, {"tessarin-client", "notes.txt"}};
    const PayloadFile head{std::string(kManifestEntry), manifest.to_json(), false};
    const PayloadFile client{"tessarin-client", *platform::read_whole_file(fake_client_program(), 64 << 20), true};
    const PayloadFile notes{"notes.txt", "notices\n", false};
    const PayloadFile climbing{"../notes.txt", "notices\n", false};
    const PayloadFile extra{"extra.txt", "more\n", false};
    struct Case {
        const char* name;
        std::vector<PayloadFile> files;
        const char* error;
    } cases[] = {
        {"manifest second", {client, head, notes}, "payload does not start with its manifest"},
        {"no manifest", {client, notes}, "payload does not start with its manifest"},
        {"a second manifest", {head, client, head, notes}, "payload holds a second manifest"},
        {"a path out of the folder", {head, client, climbing}, "payload holds an unsafe path: ../notes.txt"},
        {"a file the manifest does not name", {head, client, notes, extra}, "extra.txt"},
        {"a file of the manifest missing", {head, client}, "lacks notes.txt"},
    };
    for (const auto& c : cases) {
        TestRoots fresh;
        const fs::path shaped = make_package_of(fresh.root / "tmp", c.files);
        ASSERT_FALSE(shaped.empty()) << c.name;
        auto r = run_program(shaped, {"/S", "/WEBVIEWATTEMPTED", "/D=" + fresh.install_dir().string()},
                             fresh.environment({{"TSR_FAKE_VB", "done"}}));
        EXPECT_EQ(r.code, 2) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("安装包已损坏（完整性校验失败），请重新下载。"), std::string::npos) << c.name << ": " << r.err;
        // The general text is the same for all cases; the detail shows that the intended check
        // refused the package. The case with ../notes.txt also lacks notes.txt, so the path has to
        // be judged before missing files are reported.
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
        EXPECT_FALSE(fs::exists(fresh.install_dir())) << c.name;
        // ../notes.txt would land here, beside the install folder.
        EXPECT_FALSE(fs::exists(fresh.install_dir().parent_path() / "notes.txt")) << c.name;
        EXPECT_EQ(fresh.registry()->read_text(RegistryRoot::LocalMachine, kInstallKey, ""), "") << c.name;
    }
    // The same files with the manifest first install.
    TestRoots fresh;
    const fs::path good = make_package_of(fresh.root / "tmp", {head, client, notes});
    auto r = run_program(good, {"/S", "/WEBVIEWATTEMPTED", "/D=" + fresh.install_dir().string()},
                         fresh.environment({{"TSR_FAKE_VB", "done"}}));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read(fresh.install_dir() / "notes.txt"), "notices\n");
}

TEST_F(PackageProgram, SilentUninstallInPlaceKeepsUserDataAndItsOwnFile) {
    ASSERT_EQ(silent_install().code, 0);
    const fs::path dir = roots.install_dir();
    auto reg = roots.registry();
    // The two user values set here fare differently: the language survives a plain uninstall, the
    // Run value does not.
    ASSERT_TRUE(reg->set_value(RegistryRoot::CurrentUser, RegistryView::View64, kInstallKey, kLanguageValue,
                               RegistryValue::string("2052")));
    ASSERT_TRUE(reg->set_value(RegistryRoot::CurrentUser, RegistryView::View64, kRunKey, "岚音桥",
                               RegistryValue::string("x")));
    std::ofstream(dir / "user-file.txt") << "mine";
    auto r = run_program(dir / "uninstall", {"/S", "_?=" + dir.string()}, roots.environment());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "tessarin-client"));
    EXPECT_FALSE(fs::exists(dir / "resources"));
    EXPECT_FALSE(fs::exists(dir / "audio-setup.status"));
    EXPECT_TRUE(fs::exists(dir / "uninstall")) << "in place, the caller removes the uninstaller";
    EXPECT_TRUE(fs::exists(dir / "user-file.txt"));
    EXPECT_FALSE(fs::exists(roots.root / "apps" / "岚音桥.desktop"));
    EXPECT_FALSE(fs::exists(roots.root / "desktop" / "岚音桥.desktop"));
    EXPECT_FALSE(reg->get_value(RegistryRoot::LocalMachine, RegistryView::View64, kUninstallKey, "DisplayName"));
    // The recorded folder outlives a plain uninstall; it goes when the removal of user data is
    // chosen, as in the last test.
    EXPECT_EQ(reg->read_text(RegistryRoot::LocalMachine, kInstallKey, ""), dir.string());
    EXPECT_EQ(reg->read_text(RegistryRoot::CurrentUser, kInstallKey, kLanguageValue), "2052");
    EXPECT_FALSE(reg->get_value(RegistryRoot::CurrentUser, RegistryView::View64, kRunKey, "岚音桥"));
}

// Whatever keeps an installed file in place, the uninstall says it failed
// and keeps what a second uninstall needs; once the file can go, it can.
TEST_F(PackageProgram, UninstallThatLeavesAFileFailsAndKeepsTheEntry) {
    struct Case {
        const char* name;
        const char* held;  // below the install folder; "" for the folder itself
        bool immutable;    // else a folder with content stands where the file was
        const char* left;  // a file that must still be there
    };
    const Case cases[] = {
        {"immutable client", "tessarin-client", true, "tessarin-client"},
        {"immutable install folder", "", true, "tessarin-client"},
        {"a folder in the font's place", "resources/fonts/inter/Inter.ttf", false, "resources/fonts/inter/Inter.ttf/x"},
    };
    for (const auto& c : cases) {
        TestRoots fresh;
        auto r = run_program(package, {"/S", "/WEBVIEWATTEMPTED", "/D=" + fresh.install_dir().string()},
                             fresh.environment({{"TSR_FAKE_VB", "done"}}));
        ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
        const fs::path dir = fresh.install_dir();
        // *c.held is the first character, which is zero for "". Joining "" to dir would add a
        // trailing separator, so dir is used as it is.
        const fs::path held = *c.held ? dir / c.held : dir;
        if (c.immutable) {
            // Setting the attribute needs rights and a file system that supports it. Where it
            // fails the case is passed over with a note, so a passing test does not prove that the
            // case was tried.
            if (!set_immutable(held, true)) {
                std::cerr << c.name << ": no immutable attribute on this file system, case not run\n";
                continue;
            }
        } else {
            // A folder with content can be removed neither as a file nor as an empty folder, so it
            // blocks the uninstall without special rights.
            fs::remove(held);
            fs::create_directories(held);
            std::ofstream(held / "x") << "in the way";
        }
        r = run_program(dir / "uninstall", {"/S", "_?=" + dir.string()}, fresh.environment());
        // Lifted before the first check, so that a failed one cannot leave behind a file that
        // nobody may delete, and so that the second uninstall can succeed.
        if (c.immutable) set_immutable(held, false);
        EXPECT_EQ(r.code, kExitAborted) << c.name;
        EXPECT_NE(r.err.find(std::string(text::kUninstallIncomplete)), std::string::npos) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find((dir / (*c.held ? c.held : "tessarin-client")).string()), std::string::npos)
            << c.name << ": the file left is named: " << r.err;
        EXPECT_TRUE(fs::exists(dir / c.left)) << c.name;
        auto reg = fresh.registry();
        EXPECT_EQ(reg->read_text(RegistryRoot::LocalMachine, kUninstallKey, "DisplayName"), "岚音桥")
            << c.name << ": the entry stays for a second uninstall";
        EXPECT_TRUE(fs::exists(fresh.root / "desktop" / "岚音桥.desktop")) << c.name;

        if (!c.immutable) fs::remove_all(held);
        // By now the font is gone altogether in the third case, and the run still ends with 0: a
        // listed file that is missing counts as removed.
        r = run_program(dir / "uninstall", {"/S", "_?=" + dir.string()}, fresh.environment());
        EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
        EXPECT_FALSE(fs::exists(dir / "tessarin-client")) << c.name;
        EXPECT_FALSE(reg->get_value(RegistryRoot::LocalMachine, RegistryView::View64, kUninstallKey, "DisplayName"))
            << c.name;
    }
}

// With /UPDATE the uninstall entry goes while shortcuts and the Run value stay. The second run,
// without it, checks that a shortcut is matched by its target and not by its file name alone.
TEST_F(PackageProgram, UpdateUninstallKeepsShortcutsAndRunValue) {
    ASSERT_EQ(silent_install().code, 0);
    const fs::path dir = roots.install_dir();
    auto reg = roots.registry();
    ASSERT_TRUE(reg->set_value(RegistryRoot::CurrentUser, RegistryView::View64, kRunKey, "岚音桥",
                               RegistryValue::string("x")));
    // A shortcut of that name that points elsewhere is never removed.
    std::ofstream(roots.root / "apps" / "岚音桥.desktop", std::ios::trunc) << desktop_entry_text("/elsewhere/app", "");
    auto r = run_program(dir / "uninstall", {"/S", "/UPDATE", "_?=" + dir.string()}, roots.environment());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(roots.root / "desktop" / "岚音桥.desktop"));
    EXPECT_TRUE(fs::exists(roots.root / "apps" / "岚音桥.desktop"));
    EXPECT_TRUE(reg->get_value(RegistryRoot::CurrentUser, RegistryView::View64, kRunKey, "岚音桥"));
    EXPECT_FALSE(reg->get_value(RegistryRoot::LocalMachine, RegistryView::View64, kUninstallKey, "DisplayName"));

    r = run_program(dir / "uninstall", {"/S", "_?=" + dir.string()}, roots.environment());
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(roots.root / "apps" / "岚音桥.desktop")) << "it points elsewhere";
}

// The box for removing user data belongs to a visible run, so this test calls run_uninstall_steps
// directly with the box set instead of starting the program.
TEST_F(PackageProgram, TickedDataRemovalTakesTheClientsFoldersAndSecrets) {
    ASSERT_EQ(silent_install().code, 0);
    const fs::path dir = roots.install_dir();
    // The steps run in this process, in the roots' folders.
    struct RootsInEnvironment {
        const TestRoots& roots;
        explicit RootsInEnvironment(const TestRoots& r) : roots(r) {
            for (const auto& [k, v] : roots.env) ::setenv(k.c_str(), v.c_str(), 1);
        }
        // Runs on every way out of the test, a failed ASSERT included, so later tests in this
        // process do not see these folders.
        ~RootsInEnvironment() {
            for (const auto& [k, v] : roots.env) ::unsetenv(k.c_str());
        }
    } in_env(roots);
    const fs::path local = roots.root / "local", roaming = roots.root / "roaming";
    for (const fs::path& f : {local / "games.tessarin.client", roaming / "games.tessarin.client",
                             local / "tsr-translator-prod-client" / "logs", local / "tsr-translator-prod-streamer"})
        fs::create_directories(f);
    std::ofstream(local / "unrelated.txt") << "stays";
    auto vault = platform::make_secret_service_vault();
    const std::string target = "tokens.tsr-translator-prod-client-auth";
    const platform::Blob blob = {'{', '}'};
    // Where no secret service answers, the write fails and the check of the vault at the end is
    // passed over; the rest of the test runs all the same.
    const bool have_keyring = vault->write(target, blob).has_value();

    auto reg = roots.registry();
    ASSERT_TRUE(reg->set_value(RegistryRoot::CurrentUser, RegistryView::View64, kInstallKey, kLanguageValue,
                               RegistryValue::string("2052")));
    auto ctx = system_run_context(*reg);
    // The steps run inside the test program, so self and self_image_size are pointed at the
    // installed uninstaller; its program part ends where the payload begins.
    ctx.self = dir / "uninstall";
    ctx.self_image_size = read_payload_ref(ctx.self)->offset;
    struct QuietHost final : RunHost {
        void detail(std::string_view) override {}
        bool confirm(std::string_view) override { return true; }
        void error(std::string_view) override {}
        FileErrorAnswer file_error(std::string_view) override { return FileErrorAnswer::Abort; }
    } host;
    UninstallOptions options;  // a visible run: the box can be ticked
    // The uninstaller's payload is the manifest itself as JSON, which tells the steps what was
    // installed.
    auto list = read_payload_bytes(ctx.self, *read_payload_ref(ctx.self));
    UninstallRun run{options, dir, *Manifest::from_json(*list), true, ctx, host};
    EXPECT_EQ(run_uninstall_steps(run), 0);

    for (const fs::path& f : {local / "games.tessarin.client", roaming / "games.tessarin.client",
                             local / "tsr-translator-prod-client", local / "tsr-translator-prod-streamer"})
        EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_TRUE(fs::exists(local / "unrelated.txt"));
    EXPECT_TRUE(reg->read_text(RegistryRoot::LocalMachine, kInstallKey, "").empty());
    // The parent key has to go too, below both roots, and not only kInstallKey inside it.
    EXPECT_FALSE(reg->subkeys(RegistryRoot::LocalMachine, RegistryView::View64, kTessarinKey));
    EXPECT_FALSE(reg->subkeys(RegistryRoot::CurrentUser, RegistryView::View64, kTessarinKey));
    if (have_keyring) {
        // NoEntry tells a deleted secret from a vault that could not be reached, which would also
        // make the read fail.
        auto left = vault->read(target);
        ASSERT_FALSE(left);
        EXPECT_EQ(left.error().kind, platform::VaultErrorKind::NoEntry);
    }
    // Not in place: the uninstaller went with the rest.
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace tsr::package
