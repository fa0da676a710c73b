#include "platform/fatal_signal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tsr::platform {
namespace {

namespace fs = std::filesystem;

// A child that logs its fatal signals to `file` and then takes a SIGSEGV;
// how it ended, or nullopt when it still ran after 10 s.
std::optional<int> crash_logging_to(const fs::path& file) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (!log_fatal_signals_to(file, "test-crash")) ::_exit(3);
        ::raise(SIGSEGV);
        ::_exit(4);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

// The crash line goes to a regular file; a pipe left at the name neither
// gets it nor holds the crashing process up.
TEST(FatalSignal, ALineForAFileAndNoWaitOnAPipe) {
    const fs::path dir = fs::temp_directory_path() / ("tsr-fatal-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    EXPECT_EQ(crash_logging_to(dir / "crash.log"), SIGSEGV);
    std::ifstream in(dir / "crash.log");
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.find(" test-crash " + std::to_string(SIGSEGV)), std::string::npos) << line;

    ASSERT_EQ(::mkfifo((dir / "pipe.log").c_str(), 0600), 0);
    EXPECT_EQ(crash_logging_to(dir / "pipe.log"), SIGSEGV) << "the crash waited for a reader of the pipe";
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tsr::platform
