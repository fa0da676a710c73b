#include "platform/install_mutex.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/installer_process.hpp"
#include "platform/atomic_file.hpp"
#include "tests/support/wait.hpp"

namespace tsr::platform {
namespace {

namespace fs = std::filesystem;

class InstallGuards : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tsr-lock-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ::setenv("TESSARIN_PROGRAMDATA", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("TESSARIN_PROGRAMDATA");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Another process takes the lock and holds it until told to end; its pid.
    pid_t holder(int ready_fd) {
        pid_t pid = ::fork();
        if (pid == 0) {
            auto a = acquire_audio_install_mutex();
            char c = a.acquired() ? 'y' : 'n';
            (void)::write(ready_fd, &c, 1);
            ::pause();
            ::_exit(0);
        }
        return pid;
    }
    fs::path dir_;
};

TEST_F(InstallGuards, TheOwningThreadMayTakeItAgainOthersAreBusy) {
    auto first = acquire_audio_install_mutex();
    ASSERT_TRUE(first.acquired());
    {
        auto second = acquire_audio_install_mutex();
        EXPECT_TRUE(second.acquired());
        bool other_busy = false;
        std::thread([&] { other_busy = acquire_audio_install_mutex().busy(); }).join();
        EXPECT_TRUE(other_busy);
    }
    // One hold left: still busy for another thread until it goes too.
    bool busy_after_one = false;
    std::thread([&] { busy_after_one = acquire_audio_install_mutex().busy(); }).join();
    EXPECT_TRUE(busy_after_one);
    first = InstallMutexAttempt{InstallMutexBusy{}};
    bool free_after_both = false;
    std::thread([&] { free_after_both = acquire_audio_install_mutex().acquired(); }).join();
    EXPECT_TRUE(free_after_both);
}

TEST_F(InstallGuards, AnotherProcessHoldsItUntilItEnds) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    pid_t pid = holder(p[1]);
    char c = 0;
    ASSERT_EQ(::read(p[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_TRUE(acquire_audio_install_mutex().busy());
    // Killed without releasing: the next attempt gets it.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(acquire_audio_install_mutex().acquired());
    ::close(p[0]);
    ::close(p[1]);
}

TEST_F(InstallGuards, AWatchedProgramLeavesItsExitCode) {
    // The watcher must not inherit the lock a repair flow holds while it starts a program.
    auto held = acquire_audio_install_mutex();
    ASSERT_TRUE(held.acquired());
    ::setenv("TESSARIN_TEST_ADMIN", "1", 1);
    // The program ends when the test lets it, not after a while of its own: a
    // test held up for that while (a loaded machine) saw it already ended.
    const fs::path go = dir_ / "go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    auto pid = run_elevated_watched("/bin/sh", "-c \"read line < go; exit 3\"", dir_, false);
    // Taken once the program runs, as the callers do.
    const std::uint64_t started = unix_time_ms();
    ::unsetenv("TESSARIN_TEST_ADMIN");
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_EQ(poll_installer_process(*pid, started).value().kind, InstallerPoll::Kind::Running);
    held = InstallMutexAttempt{InstallMutexBusy{}};
    bool free_while_running = false;
    std::thread([&] { free_while_running = acquire_audio_install_mutex().acquired(); }).join();
    EXPECT_TRUE(free_while_running);
    EXPECT_EQ(poll_installer_process(*pid, started).value().kind, InstallerPoll::Kind::Running);
    // Opening the pipe's other end lets the program read its end and go.
    int writer = -1;
    ASSERT_TRUE(tsr::testing::wait_until([&] { return (writer = ::open(go.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
        << "the program never opened its pipe";
    ::close(writer);
    InstallerPoll last;
    (void)tsr::testing::wait_until([&] {
        last = poll_installer_process(*pid, started).value();
        return last.kind != InstallerPoll::Kind::Running;
    });
    EXPECT_EQ(last, (InstallerPoll{InstallerPoll::Kind::Exited, 3}));
    // The same id with a start far from the record's is someone else's.
    EXPECT_EQ(poll_installer_process(*pid, started + 60000).value().kind, InstallerPoll::Kind::Gone);
    // A live process started after the recorded time reused the id.
    EXPECT_EQ(poll_installer_process(static_cast<std::uint32_t>(::getpid()), 1000).value().kind,
              InstallerPoll::Kind::Gone);

    auto missing = run_elevated_watched(dir_ / "no-such-program", "", dir_, false);
    EXPECT_FALSE(missing);
    EXPECT_EQ(split_parameters(R"(/add-driver "C:\a b\x.inf" /install)"),
              (std::vector<std::string>{"/add-driver", "C:\\a b\\x.inf", "/install"}));
}

TEST_F(InstallGuards, TheScanFindsAProgramByItsFullName) {
    // Longer than the 15 bytes the kernel keeps as a process's command name.
    const fs::path program = dir_ / "VBCABLE_Setup_x64.exe";
    fs::copy_file("/bin/sleep", program);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(program.c_str(), "VBCABLE_Setup_x64.exe", "5", nullptr);
        ::_exit(127);
    }
    ASSERT_TRUE(tsr::testing::wait_until([&] {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program;
    })) << "the program never started";
    const std::string_view upper[] = {"vbcable_setup_X64.EXE"};
    const std::string_view longer[] = {"VBCABLE_Setup_x64.exe2"};
    EXPECT_TRUE(process_image_running(upper).value());
    EXPECT_FALSE(process_image_running(longer).value());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace tsr::platform
