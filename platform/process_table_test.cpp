/*
 * Copies /bin/sleep into a fresh temporary folder, runs the copy, and asks
 * processes_running_program about a table of paths, checking whether the child's pid is in each
 * answer. The real path matches, also when spelled with a ".", while links to it and a missing
 * name do not. The child is killed and reaped before the folder goes.
 */
#include "platform/process_table.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "tests/support/wait.hpp"

namespace tsr::platform {
namespace {

namespace fs = std::filesystem;

bool runs(const std::vector<pid_t>& pids, pid_t pid) { return std::ranges::find(pids, pid) != pids.end(); }

// A program of the test's own, running from a folder of its own, and the
// names that lead to it by links.
TEST(ProgramsRunning, OnlyTheFileItselfRunsTheProgramNeverALinkToIt) {
    const fs::path root = fs::temp_directory_path() / ("tsr-running-" + std::to_string(::getpid()));
    // copy_file refuses an existing target, so leftovers under the same pid must go first.
    fs::remove_all(root);
    const fs::path program = root / "elsewhere" / "daemon";
    const fs::path install = root / "install";
    fs::create_directories(program.parent_path());
    fs::create_directories(install);
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
    fs::create_symlink(program, install / "tessarin-client");
    fs::create_symlink(install / "tessarin-client", install / "link-to-link");
    // A relative link resolves from its own folder, so this one leads from install to
    // root/elsewhere/daemon.
    fs::create_symlink("../elsewhere/daemon", install / "relative");

    SpawnOptions o;
    o.argv = {program.string(), "60"};
    auto child = spawn(o);
    ASSERT_TRUE(child) << child.error().text();
    const pid_t pid = child->pid();
    // Without this wait, the false rows below could pass merely because the process was not found
    // yet.
    ASSERT_TRUE(tsr::testing::wait_until([&] { return runs(processes_running_program(program), pid); }))
        << "the program's own file names its process";

    const struct {
        fs::path name;
        bool runs;
    } cases[] = {
        {program, true},
        {root / "elsewhere" / "." / "daemon", true},
        {install / "tessarin-client", false},
        {install / "link-to-link", false},
        {install / "relative", false},
        {install / "missing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(runs(processes_running_program(c.name), pid), c.runs) << c.name;

    ASSERT_TRUE(child->signal(SIGKILL));
    (void)child->wait();
    fs::remove_all(root);
}

}  // namespace
}  // namespace tsr::platform
