#include "tests/support/pulse_fixture.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string_view>
#include <vector>

extern char** environ;

#include "platform/audio_endpoints.hpp"

namespace tsr::testing {

namespace fs = std::filesystem;
namespace pa = platform::audio;

void PulseFixture::SetUp() {
    std::string pattern = (fs::temp_directory_path() / "tsr-pulse-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    fs::create_directories(dir_ / "programdata");
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "run" / "pulse" / "native").string()).c_str(), 1);
    ::setenv("TESSARIN_PROGRAMDATA", (dir_ / "programdata").c_str(), 1);
    start();
}

void PulseFixture::TearDown() {
    stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void PulseFixture::start(const std::vector<std::string>& extra) {
    const std::string log = "--log-target=file:" + (dir_ / "pulse.log").string();
    std::vector<std::string> args{"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit",
                                  "--load=module-native-protocol-unix auth-anonymous=1", log};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Off the session bus: a server there already owns the sound server's
    // bus name, and a second one that cannot take it ends at start.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.emplace_back(*e);
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The server must not outlive a test that crashed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        if (pa::system_host().open()) return;
        int status = 0;
        ASSERT_NE(::waitpid(pid_, &status, WNOHANG), pid_) << "pulseaudio ended at start; see " << (dir_ / "pulse.log");
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "pulseaudio did not answer";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PulseFixture::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 250 && ::waitpid(pid_, &status, WNOHANG) != pid_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (i == 249) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    pid_ = -1;
}

void PulseFixture::restart() {
    stop();
    start();
}

void PulseFixture::start_with_dropins(const fs::path& folder) {
    stop();
    const fs::path script = dir_ / "startup.pa";
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, ".include %s\n", folder.c_str());
    std::fclose(f);
    start({"--file=" + script.string()});
}

pa::VirtualPair PulseFixture::pair(pa::VirtualPairKind kind) {
    auto p = pa::create_virtual_pair(kind);
    EXPECT_TRUE(p) << p.error().text;
    return p ? *p : pa::VirtualPair{};
}

pa::VirtualPair PulseFixture::plain_sink(const std::string& name, const std::string& description, std::uint32_t channels,
                                         std::uint32_t rate) {
    auto p = pa::create_plain_sink(name, description, channels, rate);
    EXPECT_TRUE(p) << p.error().text;
    return p ? *p : pa::VirtualPair{};
}

std::string PulseFixture::pactl(const std::string& arguments) {
    std::string out;
    FILE* f = ::popen(("pactl " + arguments + " 2>&1").c_str(), "r");
    if (!f) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
}

}  // namespace tsr::testing
