/*
 * Runs the file replacement against real folders under the temporary directory, forcing a failure
 * once in the write and once in the rename. After each failure the old target must still be there
 * and the temporary file gone. A last test covers how environment variables choose a known folder.
 */
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <csignal>

#include <cstdlib>
#include <filesystem>

#include "common/json.hpp"
#include "platform/known_folders.hpp"

namespace tsr::platform {
namespace {

namespace fs = std::filesystem;

// The process id keeps parallel runs apart, and remove_all clears what an earlier run with the
// same id left.
fs::path fresh_dir(const char* name) {
    fs::path dir = fs::temp_directory_path() / (std::string("tsr-") + name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// "sub" does not exist yet, so the first call must create it; the second replaces an existing
// file.
TEST(AtomicFile, ReplacesWholeAndLeavesNoTemp) {
    auto dir = fresh_dir("atomic");
    auto target = dir / "sub" / "settings.json";
    ASSERT_TRUE(replace_file_atomically(target, "{\"a\":1}").has_value());
    ASSERT_TRUE(replace_file_atomically(target, "{\"a\":2}").has_value());
    EXPECT_EQ(read_whole_file(target, 1024).value(), "{\"a\":2}");
    EXPECT_EQ(atomic_temp_path(target).filename(), "settings.json.tmp");
    EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
    fs::remove_all(dir);
}

TEST(AtomicFile, FailedWriteKeepsTheOldFile) {
    auto dir = fresh_dir("atomic-full");
    auto target = dir / "settings.json";
    ASSERT_TRUE(replace_file_atomically(target, "old").has_value());
    // A file size limit fails the write part-way, for root as for anyone.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // SIGXFSZ would end the process by default; ignored, the write returns an error instead.
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = before;
    // Only the soft limit drops, so it can be raised again afterwards. The longer record gets at
    // most 4 bytes out before the write fails.
    tiny.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // The limit and the signal handling are process-wide, so both are put back before any
    // assertion can leave the test.
    auto r = replace_file_atomically(target, "a new record longer than the limit");
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, previous);
    ASSERT_FALSE(r.has_value());
    // The log's text names the step and the system's words; the player's
    // sentence says the same in Chinese.
    EXPECT_NE(r.error().text.find("write"), std::string::npos) << r.error().text;
    EXPECT_NE(r.error().text.find("File too large"), std::string::npos) << r.error().text;
    EXPECT_EQ(r.error().shown(), "文件太大");
    EXPECT_EQ(read_whole_file(target, 1024).value(), "old");
    EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
    fs::remove_all(dir);
}

TEST(AtomicFile, FailedRenameKeepsTheOldFileAndRemovesTemp) {
    auto dir = fresh_dir("atomic-dir");
    // The target is a non-empty folder: the rename fails after the temp was written.
    auto target = dir / "state.json";
    fs::create_directories(target / "inner");
    auto r = replace_file_atomically(target, "new");
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(fs::is_directory(target));
    // The temporary file lies beside the folder, not inside it, so a leftover would show here.
    EXPECT_FALSE(fs::exists(atomic_temp_path(target)));
    fs::remove_all(dir);
}

// An absolute override is used as given. A relative one is passed over and XDG_DATA_HOME decides.
// The variables are process-wide and are cleared at the end so later tests do not see them.
TEST(KnownFolders, OverridesAndRelativePaths) {
    ::setenv("TESSARIN_LOCALAPPDATA", "/tmp/tsr-local", 1);
    EXPECT_EQ(known_folder(KnownFolder::LocalAppData), fs::path("/tmp/tsr-local"));
    ::setenv("TESSARIN_LOCALAPPDATA", "relative/path", 1);
    ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
    EXPECT_EQ(known_folder(KnownFolder::LocalAppData), fs::path("/tmp/xdg-data"));
    ::unsetenv("TESSARIN_LOCALAPPDATA");
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace tsr::platform
