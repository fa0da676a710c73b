#include "tests/support/pulse_fixture.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

extern char** environ;

#include "platform/audio_endpoints.hpp"
#include "tests/support/wait.hpp"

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

namespace {

std::string read_log(const fs::path& file) {
    FILE* f = std::fopen(file.c_str(), "r");
    if (!f) return "(no log)";
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text.empty() ? "(empty log)" : text;
}

// Ends `pid` with SIGTERM, or SIGKILL when it does not end in time.
void end_server(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

}  // namespace

void PulseFixture::start(const std::vector<std::string>& extra) {
    // A server that ends at start on a loaded machine is started again; the
    // failure then carries every attempt's log.
    constexpr int kAttempts = 3;
    std::string failures;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const fs::path log = dir_ / ("pulse-" + std::to_string(attempt) + ".log");
        std::string why = launch(extra, log);
        if (why.empty()) return;
        failures += "attempt " + std::to_string(attempt) + ": " + why + "\n--- " + log.string() + "\n" + read_log(log) + "\n";
    }
    FAIL() << "the test's pulseaudio did not start\n" << failures;
}

std::string PulseFixture::launch(const std::vector<std::string>& extra, const fs::path& log) {
    // No pid file: the server is known by its pid here, and a stale file left
    // by a killed server would stop the next start. No shared memory: this
    // server aborts now and then on a block a closing client had shared
    // (memblock_replace_import); audio over the socket does not go there.
    std::vector<std::string> args{"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit",
                                  "--use-pid-file=no", "--disable-shm=yes",
                                  "--load=module-native-protocol-unix auth-anonymous=1",
                                  "--log-target=file:" + log.string()};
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
    const pid_t pid = ::fork();
    if (pid < 0) return std::string("fork failed: ") + std::strerror(errno);
    if (pid == 0) {
        // The server must not outlive a test that crashed.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    bool ended = false;
    const bool answered = wait_until([&] {
        if (::waitpid(pid, &status, WNOHANG) == pid) return ended = true;
        return pa::system_host().open().has_value();
    });
    if (answered && !ended) {
        pid_ = pid;
        return {};
    }
    if (!ended) {
        end_server(pid);
        return "it did not answer";
    }
    if (WIFEXITED(status)) return "it ended at start with code " + std::to_string(WEXITSTATUS(status));
    return "it ended at start on signal " + std::to_string(WTERMSIG(status));
}

void PulseFixture::stop() {
    if (pid_ <= 0) return;
    end_server(pid_);
    pid_ = -1;
}

void PulseFixture::kill_server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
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
