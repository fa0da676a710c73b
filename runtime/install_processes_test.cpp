/*
 * Tests the process search and stop in two ways. The fixture runs real copies of sleep under
 * chosen names in a temporary folder tree, which exercises /proc, pidfds and SIGKILL for real. The
 * table test replaces the system with a scripted ProcessSource, so errno values that are hard to
 * provoke can be returned at each step of the search. A small test in between pins the error text
 * format.
 */
#include "common/result.hpp"
#include "runtime/install_processes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/process.hpp"
#include "tests/support/wait.hpp"

namespace tsr {
namespace {

namespace fs = std::filesystem;

class InstallProcesses : public ::testing::Test {
  protected:
    // The pid in the name keeps test processes that run at the same time apart, and remove_all
    // clears what an earlier run with the same pid left.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("tsr-install-procs-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(dir_ = root_ / "tessarin-translator");
        fs::create_directories(dir_ / "sub");
        fs::create_directories(root_ / "other");
    }
    void TearDown() override {
        // The children go first, as their programs run from the folder removed next.
        children_.clear();
        fs::remove_all(root_);
    }
    // A copy of sleep under a family name, running from `folder`.
    platform::Child& run_copy(const fs::path& folder, const std::string& name) {
        // The file name becomes both the comm and the end of the exe path, the two things the
        // search matches. The returned reference lasts only until the next call, since push_back
        // may move the vector's elements; callers take the pid at once.
        fs::copy_file("/bin/sleep", folder / name, fs::copy_options::overwrite_existing);
        platform::SpawnOptions o;
        o.argv = {(folder / name).string(), "30"};
        auto c = platform::spawn(o);
        EXPECT_TRUE(c.has_value());
        children_.push_back(std::move(*c));
        // Until the exec has happened, /proc shows the test's own program.
        (void)tsr::testing::wait_until([&] {
            std::error_code ec;
            return fs::read_symlink("/proc/" + std::to_string(children_.back().pid()) + "/exe", ec) == folder / name;
        });
        return children_.back();
    }
    // Searches without the signal check and keeps only the pids; the pidfds close when the result
    // goes out of scope.
    std::vector<pid_t> found(const fs::path& dir) {
        std::vector<pid_t> out;
        auto r = find_install_processes(dir, false);
        EXPECT_TRUE(r.has_value());
        if (r)
            for (auto& p : *r) out.push_back(p.pid);
        return out;
    }

    fs::path root_, dir_;
    std::vector<platform::Child> children_;
};

// Five processes cover the rules: two that match, one in a subfolder, one in a sibling folder and
// one with a longer name. Only the first two may be found and killed.
TEST_F(InstallProcesses, FoundInTheFolderOnlyAndStopped) {
    EXPECT_EQ(install_processes_running(dir_), false);
    EXPECT_TRUE(stop_install_processes(dir_)) << "nothing to stop";
    pid_t in = run_copy(dir_, "TESSARIN-CLIENT").pid();  // the name rule ignores ASCII case
    pid_t renderer = run_copy(dir_, "tessarin-subtitle").pid();
    pid_t sub = run_copy(dir_ / "sub", "tessarin-client").pid();
    pid_t other = run_copy(root_ / "other", "tessarin-client").pid();
    // Its comm is cut to "tessarin-client", so it passes the first filter and must fall at the
    // full name.
    pid_t stranger = run_copy(dir_, "tessarin-clientx").pid();

    auto f = found(dir_);
    // Sorted on both sides, so the test does not depend on the order of the /proc walk.
    std::sort(f.begin(), f.end());
    std::vector<pid_t> want{in, renderer};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(f, want);
    // The same folder by another path: a trailing "/" and a link.
    fs::create_directory_symlink(dir_, root_ / "link");
    EXPECT_EQ(found(root_ / "link/").size(), 2u);

    EXPECT_TRUE(stop_install_processes(dir_));
    // Asked before try_wait collects the children, so a killed child that has not been reaped must
    // not count as running.
    EXPECT_EQ(install_processes_running(dir_), false);
    for (auto& c : children_) {
        auto st = c.try_wait();
        ASSERT_TRUE(st.has_value());
        // The outer result says whether the query worked, the inner optional whether the child has
        // ended. The three bystanders must still be running.
        const bool stopped = st->has_value();
        EXPECT_EQ(stopped, c.pid() == in || c.pid() == renderer) << c.pid();
    }
    (void)sub, (void)other, (void)stranger;
}

TEST(InstallProcessText, ErrnoInHexadecimal) {
    EXPECT_EQ(process_error_text(13), std::string(std::strerror(13)) + " (0x0000000D)");
    EXPECT_EQ(process_error_text(EPERM), std::string(std::strerror(EPERM)) + " (0x00000001)");
}

// One client process, scripted: what opening it, reading its program and
// signalling it answer.
struct ScriptedProcess {
    // The cases below fill these fields by position, so {0, "", EIO, 0, true} is a path read that
    // fails with EIO on a process that has ended; reordering the fields would change the cases.
    int open_error = 0;
    std::string image;    // the program's path, unless
    int image_error = 0;  // reading it fails so
    int signal_error = 0;
    bool has_ended = false;
};

// Each function holds its own copy of the script, so the source stays usable after the argument is
// gone.
ProcessSource scripted(const ScriptedProcess& p, int list_error = 0) {
    ProcessSource s;
    s.list = [list_error]() -> tsr::Result<std::vector<ProcessSource::Entry>, int> {
        if (list_error) return std::unexpected(list_error);
        // Neither pid is the test's own, which the search skips. Both entries share one script, so
        // if "bash" got past the name filter it would be counted as well and the expected 1 would
        // become 2.
        return std::vector<ProcessSource::Entry>{{::getpid() + 100000, "tessarin-client"}, {::getpid() + 100001, "bash"}};
    };
    s.open = [p](pid_t) -> tsr::Result<platform::UniqueFd, int> {
        if (p.open_error) return std::unexpected(p.open_error);
        // A real descriptor gives UniqueFd something to own and close; the scripted signal and
        // ended ignore its number.
        return platform::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    };
    s.image = [p](pid_t) -> tsr::Result<std::string, int> {
        if (p.image_error) return std::unexpected(p.image_error);
        return p.image;
    };
    s.signal = [p](int, int) { return p.signal_error; };
    s.ended = [p](int, int) { return p.has_ended; };
    return s;
}

TEST(InstallProcessSearch, ErrorsOfTheSearch) {
    const fs::path dir = fs::temp_directory_path();
    // Built on the canonical folder to equal the search's resolved target. The file itself need
    // not exist, because the search uses only its name and parent folder.
    const std::string exe = (fs::canonical(dir) / "tessarin-client").string();
    const std::string inspect(kCannotInspectClient), locate(kCannotLocateClient);
    const std::string denied = std::string(std::strerror(EACCES)) + " (0x0000000D)";
    const std::string not_permitted = std::string(std::strerror(EPERM)) + " (0x00000001)";
    struct Case {
        const char* what;
        ScriptedProcess process;
        bool terminate;
        tsr::Result<std::size_t> want;  // processes found, or the error text
    };
    // The two EIO rows differ only in has_ended, which decides between an error and a skipped
    // process. The last two rows give the same EPERM with and without terminate, showing that the
    // signal check runs only when stopping is meant.
    const std::vector<Case> cases{
        {"running from the folder", {0, exe}, false, 1u},
        {"its program deleted while it runs", {0, exe + " (deleted)"}, false, 1u},
        {"ended before it could be opened", {ESRCH, exe}, false, 0u},
        {"cannot be opened", {EACCES, exe}, false, std::unexpected(inspect)},
        {"ended before its program was read", {0, "", ESRCH}, false, 0u},
        {"gone from /proc", {0, "", ENOENT}, false, 0u},
        {"another user's: program hidden", {0, "", EACCES}, false, std::unexpected(inspect)},
        {"program not permitted", {0, "", EPERM}, false, std::unexpected(inspect)},
        {"program unreadable, still running", {0, "", EIO}, false, std::unexpected(locate)},
        {"program unreadable, has ended", {0, "", EIO, 0, true}, false, 0u},
        {"may be signalled", {0, exe}, true, 1u},
        {"ended before the signal check", {0, exe, 0, ESRCH}, true, 0u},
        {"may not be signalled", {0, exe, 0, EPERM}, true, std::unexpected(not_permitted)},
        {"not signalled when only looked for", {0, exe, 0, EPERM}, false, 1u},
    };
    for (const auto& c : cases) {
        auto r = find_install_processes(dir, c.terminate, scripted(c.process));
        // A wanted value is compared as a count, a wanted error as the exact text.
        if (c.want) {
            ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
            EXPECT_EQ(r->size(), *c.want) << c.what;
        } else {
            ASSERT_FALSE(r.has_value()) << c.what;
            EXPECT_EQ(r.error(), c.want.error()) << c.what;
        }
    }
    // Here the listing itself fails, before any process is looked at.
    auto unlisted = find_install_processes(dir, false, scripted({0, exe}, EACCES));
    ASSERT_FALSE(unlisted.has_value());
    EXPECT_EQ(unlisted.error(), denied) << "the system text when /proc cannot be read";
    // A search that fails counts as running and stops nothing.
    EXPECT_FALSE(install_processes_running(dir, scripted({EACCES, exe})).has_value());
    // The first search already fails, so the 10 ms wait is never reached.
    EXPECT_FALSE(stop_install_processes(dir, std::chrono::milliseconds(10), scripted({EACCES, exe})));
}

}  // namespace
}  // namespace tsr
