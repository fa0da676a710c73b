#include "runtime/repair_worker.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "runtime/repair_progress.hpp"

namespace tsr {
namespace {

namespace fs = std::filesystem;

// The signature below verifies only against this key, so key, signature and installer text have to
// be replaced together.
constexpr std::string_view kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQ0QxODkzQkJFMjg5MjhBNApSV1NrS0luaXU1TVl6Y3o4Q3EyVG5nSWtYeU9lc"
    "zVvcVJzRzM0ZGRMTUYwTkFxZDZDM0xCTzRlSAo=";
// The installer below, signed by minisign with the test key.
constexpr std::string_view kInstallerSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUSkKIniu5MYzQUSSvLgMD3qujVMFEnREHqc/1NyKqFWZYkixBPzKVwrrmXhOqqcd5RYGJbj0BATFDNhzAE2SZkKPUj71wS0XgM=\n"
    "trusted comment: file:runtime-installer\n"
    "QwOVl+tQhwEKvmJ+Fr2X2/GqlI5UKg9+XruMwvG1NbXIjZOZKP1uZFQDdvezowmyqZsvUT6OCkW4rXWKwRA1CA==\n";

// Records its arguments; padded so the download takes several chunks.
std::string installer() {
    // The signature covers these exact bytes, so any edit here needs a new signature. The shell
    // leaves at "exit 0" and never reaches the padding.
    return "#!/bin/sh\necho \"$@\" > \"$TSR_RUNTIME_INSTALLER_LOG\"\nexit 0\n" + std::string(150000, '#') + "\n";
}

// A file that cannot be opened reads as empty text, so tests that care about absence ask
// fs::exists instead.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed before the permissions are set, and they replace the mode
// outright, so the umask has no influence on the result.
void write(const fs::path& p, std::string_view text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}

class RepairWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart; remove_all clears
        // what an earlier process with the same id may have left.
        root_ = fs::temp_directory_path() / ("tsr-worker-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "site");
        dir_ = root_ / "tessarin-runtime-abc123";
        fs::create_directories(dir_);
        o_.directory = dir_;
        o_.lock_file = root_ / "update.lock";
        // The tool folder lies directly in root_, which is the condition for the worker to remove
        // it in the detach test.
        o_.temp_root = root_;
        o_.pubkey_base64 = std::string(kKey);
        o_.download_url = "file://" + (root_ / "site" / "installer").string();
        write(root_ / "site" / "installer", installer());
        write(root_ / "site" / "installer.minisig", kInstallerSignature);
        ::setenv("TSR_RUNTIME_INSTALLER_LOG", (root_ / "installer-args").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Expects each complete line to parse as an event.
    std::vector<std::string> phases() {
        std::vector<std::string> out;
        std::string text = read(dir_ / kRuntimeEventsFile);
        for (auto line : complete_lines(text)) out.push_back(parse_runtime_event(line)->phase);
        return out;
    }
    std::vector<RuntimeEvent> events() {
        std::vector<RuntimeEvent> out;
        std::string text = read(dir_ / kRuntimeEventsFile);
        for (auto line : complete_lines(text)) out.push_back(*parse_runtime_event(line));
        return out;
    }

    fs::path root_, dir_;
    RepairWorkerOptions o_;
};

TEST_F(RepairWorker, ScriptedUpdaterRunsUpdateThenInstall) {
    // The updater must be root's own; elsewhere it would go through pkexec.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const fs::path updater = root_ / "updater";
    // The script appends, so both calls leave a line in the log. It answers "update" with 0 and
    // "install" with 3, which tells the two exit codes apart.
    write(updater,
          "#!/bin/sh\necho \"$@\" >> '" + (root_ / "updater-args").string() + "'\n[ \"$1\" = install ] && exit 3\nexit 0\n",
          fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    o_.updater = updater.string();
    EXPECT_EQ(run_repair_worker(o_), 0);
    EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "installing", "finished"}));
    // A failing install still ends in "finished"; the 3 travels in the event's code while the
    // worker itself returns 0.
    EXPECT_EQ(events().back().code, 3);
    EXPECT_EQ(read(root_ / "updater-args"), "update\ninstall --yes --reinstall libwebkit2gtk-4.1-0\n");
    EXPECT_TRUE(fs::exists(dir_));  // no "detach": the window removes the folder

    // An updater that others could change is not run.
    fs::remove(dir_ / kRuntimeEventsFile);
    // Mode 0777 lets group and others write to the same script that ran above. The events file was
    // deleted first so that phases() shows this second run alone.
    fs::permissions(updater, fs::perms::all);
    run_repair_worker(o_);
    EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "signature_failed"}));
}

TEST_F(RepairWorker, DownloadIsVerifiedThenRun) {
    o_.updater = "none";
    run_repair_worker(o_);
    auto e = events();
    // Six is the shortest full run: checking, download at 0 bytes, download at full size,
    // verifying, installing, finished. More than six means progress was also reported in between.
    ASSERT_GE(e.size(), 6u);
    EXPECT_EQ(e[0].phase, "checking");
    EXPECT_EQ(e[1].phase, "download");
    EXPECT_EQ(e[1].bytes, 0u);
    EXPECT_GT(e.size(), 6u) << "several chunks";
    // Counted from the end because the number of download events in the middle depends on the
    // chunk size.
    EXPECT_EQ(e[e.size() - 4].phase, "download");
    EXPECT_EQ(e[e.size() - 4].bytes, installer().size());
    EXPECT_EQ(e[e.size() - 4].total, static_cast<std::int64_t>(installer().size()));
    EXPECT_EQ(e[e.size() - 3].phase, "verifying");
    EXPECT_EQ(e[e.size() - 2].phase, "installing");
    EXPECT_EQ(e.back().phase, "finished");
    EXPECT_EQ(e.back().code, 0);
    EXPECT_EQ(read(root_ / "installer-args"), "--silent --install\n");
    EXPECT_FALSE(fs::exists(dir_ / "runtime-installer"));
}

TEST_F(RepairWorker, ChangedDownloadIsNeitherRunNorKept) {
    o_.updater = "none";
    std::string changed = installer();
    // Byte 200 lies in the padding behind "exit 0": the script would still run normally and its
    // length is unchanged, so the size or a failed start cannot reveal the change.
    changed[200] = '!';
    write(root_ / "site" / "installer", changed);
    run_repair_worker(o_);
    EXPECT_EQ(phases().back(), "signature_failed");
    // The script creates this log as its first action, so its absence shows that it was not
    // started.
    EXPECT_FALSE(fs::exists(root_ / "installer-args"));
    EXPECT_FALSE(fs::exists(dir_ / "runtime-installer"));
}

TEST_F(RepairWorker, DetachStopsTheDownloadAndTheWorkerRemovesTheFolder) {
    o_.updater = "none";
    // Written before the worker starts, so the request is already there at its first look. The
    // events file goes away with the folder, which is why no phases are compared here.
    write(dir_ / kRuntimeDetachFile, kRuntimeDetachText);
    run_repair_worker(o_);
    EXPECT_FALSE(fs::exists(dir_));
    EXPECT_FALSE(fs::exists(root_ / "installer-args"));
}

TEST_F(RepairWorker, SecondWorkerReportsBusy) {
    int fd = ::open(o_.lock_file.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // An flock lock belongs to the open file description, so it also blocks a second open of the
    // file within this same process.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    o_.updater = "none";
    run_repair_worker(o_);
    ::close(fd);
    // "busy" stands alone: the lock is tried before "checking" is reported.
    EXPECT_EQ(phases(), (std::vector<std::string>{"busy"}));
}

}  // namespace
}  // namespace tsr
