#include "platform/process.hpp"

#include <poll.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/launch_removing.hpp"
#include "tests/support/wait.hpp"

namespace tsr::platform {
namespace {

using namespace std::chrono_literals;

SpawnOptions shell(std::string script) {
    SpawnOptions o;
    o.argv = {"sh", "-c", std::move(script)};
    o.out = Stdio::pipe();
    return o;
}

std::string output_of(Child& child) {
    auto out = read_to_end(child.stdout_pipe().get());
    EXPECT_TRUE(out) << out.error().text();
    return out.value_or("");
}

TEST(Spawn, TheChildHasOnlyItsChosenStreams) {
    // A descriptor this process leaves open across exec, as libraries do.
    const int leaked = ::dup(2);
    ASSERT_GE(leaked, 3);
    const std::string probe = "/proc/$$/fd/" + std::to_string(leaked);
    auto child = spawn(shell("test -e " + probe + " && echo open || echo closed; test -e /proc/$$/fd/1 && echo out"));
    ::close(leaked);
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_EQ(output_of(*child), "closed\nout\n");
    EXPECT_TRUE(child->wait()->success());
}

TEST(Spawn, PipesBothWaysAndTheEnvironmentChanges) {
    SpawnOptions o = shell("cat; printf \" $TSR_PROBE ${HOME:-nohome}\"");
    o.in = Stdio::pipe();
    o.env["TSR_PROBE"] = "set";
    o.env["HOME"] = std::nullopt;
    auto child = spawn(o);
    ASSERT_TRUE(child) << child.error().text();
    ASSERT_TRUE(write_all(child->stdin_pipe().get(), "hello"));
    child->stdin_pipe().reset();
    EXPECT_EQ(output_of(*child), "hello set nohome");
}

TEST(Spawn, ProgramsThatCannotRunAreTypedErrors) {
    for (const char* program : {"/nonexistent/tsr-program", "tsr-no-such-program-anywhere"}) {
        SpawnOptions o;
        o.argv = {program};
        auto child = spawn(o);
        ASSERT_FALSE(child) << program;
        EXPECT_EQ(child.error().call, "execve");
        EXPECT_EQ(child.error().code, ENOENT);
    }
    SpawnOptions o;
    o.argv = {"/"};
    auto dir = spawn(o);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().code, EACCES) << dir.error().text();
}

TEST(Spawn, ExitCodesSignalsAndWaitingWithALimit) {
    auto exits = spawn(shell("exit 7"));
    ASSERT_TRUE(exits);
    auto status = exits->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 7);
    EXPECT_FALSE(status->success());

    SpawnOptions o = shell("sleep 30 & wait");
    o.new_process_group = true;
    auto sleeper = spawn(o);
    ASSERT_TRUE(sleeper);
    auto early = sleeper->wait_for(20ms);
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    // The whole group goes: the pipe's last writer (the backgrounded sleep) too.
    ASSERT_TRUE(sleeper->signal(SIGTERM, true));
    auto ended = sleeper->wait_for(10s);
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->signal, SIGTERM);
    EXPECT_EQ(output_of(*sleeper), "");
    // Reaped: signalling again reaches nobody, whoever has the pid now.
    EXPECT_TRUE(sleeper->signal(SIGKILL));
}

TEST(Spawn, AReleasedChildRunsOn) {
    pid_t pid = -1;
    {
        auto child = spawn(shell("sleep 30"));
        ASSERT_TRUE(child) << child.error().text();
        pid = child->pid();
        child->release();
        ASSERT_TRUE(child->signal(SIGKILL));  // reaches no one now
    }
    // Still there after its handle is gone, and still this process's child.
    EXPECT_EQ(::kill(pid, 0), 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
}

// The child's end can be watched, not polled for: its pidfd turns readable.
TEST(Spawn, ThePidfdTurnsReadableWhenTheChildEnds) {
    SpawnOptions o = shell("read line");
    o.in = Stdio::pipe();
    auto child = spawn(o);
    ASSERT_TRUE(child) << child.error().text();
    pollfd p{child->pidfd(), POLLIN, 0};
    ASSERT_GE(p.fd, 0);
    EXPECT_EQ(::poll(&p, 1, 0), 0);  // still running
    child->stdin_pipe().reset();     // its read ends
    EXPECT_EQ(::poll(&p, 1, 60'000), 1);
    EXPECT_EQ(child->wait()->code, 1);
    EXPECT_EQ(child->pidfd(), -1);
}

// A followed program keeps the whole environment it was given, entry by
// entry, the caller's inheritable descriptors, and default signals.
TEST(FollowedChild, TheSpecsEnvironmentDescriptorsAndSignals) {
    auto [r, w] = make_pipe().value();
    const int kept = ::dup(2);  // inheritable
    ASSERT_GE(kept, 3);
    ::signal(SIGUSR1, SIG_IGN);
    ChildSpec spec{"/bin/sh",
                   {"-c", "echo \"$B $A\"; test -e /proc/$$/fd/" + std::to_string(kept) +
                              " && echo kept; grep ^SigIgn /proc/$$/status"},
                   std::vector<std::string>{"B=2", "PATH=/usr/bin:/bin", "A=1"},
                   w.get(),
                   -1};
    auto child = spawn_child(spec);
    ::signal(SIGUSR1, SIG_DFL);
    ::close(kept);
    ASSERT_TRUE(child) << child.error();
    w.reset();
    const std::string out = read_to_end(r.get()).value_or("");
    EXPECT_EQ(child->wait(), 0);
    EXPECT_TRUE(out.starts_with("2 1\nkept\n")) << out;
    // The ignored SIGUSR1 is back at its default. The mask is not checked
    // whole: a signal the C library keeps for itself, ignored by whatever
    // started this test, cannot be reset by any spawn.
    const auto at = out.find("SigIgn:\t");
    ASSERT_NE(at, std::string::npos) << out;
    const unsigned long long ignored = std::stoull(out.substr(at + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGUSR1 - 1)), 0u) << out;
    EXPECT_EQ(spawn_child({"/no/such/program", {}, std::nullopt, -1, -1}).error(),
              "posix_spawn: No such file or directory");
}

// A detached program is not this process's child; the removing start takes
// its file, and then the empty folder, once the program has ended.
TEST(LaunchDetached, RunsOutsideThisProcessAndTheCopyGoesAfterItsRun) {
    auto folder = make_fresh_folder(std::filesystem::temp_directory_path(), "tsr-detached-").value();
    const auto copy = folder / "program";
    const auto ran = std::filesystem::temp_directory_path() / ("tsr-detached-ran-" + std::to_string(::getpid()));
    ASSERT_TRUE(copy_file("/usr/bin/dash", copy, 0755));
    ASSERT_TRUE(launch_detached_removing({copy.string(), "-c", "echo $PPID > " + ran.string()}, copy));
    ASSERT_TRUE(tsr::testing::wait_until([&] { return !file_exists(folder); }));
    const std::string parent = read_file(ran, 64).value_or("");
    EXPECT_NE(parent, std::to_string(::getpid()) + "\n");
    (void)remove_file(ran);
    EXPECT_EQ(launch_detached({"/no/such/program"}).error().code, ENOENT);
    // Nothing left to reap here.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(NamedThread, RunsWithItsNameCutToFifteenBytes) {
    std::string seen;
    auto t = NamedThread::start("send-diagnostics", [&] {
        char name[32] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        seen = name;
    });
    ASSERT_TRUE(t);
    t->join();
    EXPECT_EQ(seen, "send-diagnostic");
}

TEST(NamedThread, AStartedThreadNamedFromOutsideHasItsNameAtOnce) {
    std::atomic<bool> go{false};
    std::thread t([&] {
        while (!go.load()) std::this_thread::yield();
    });
    name_thread(t, "renderer-spawner");
    char name[32] = {};
    ::pthread_getname_np(t.native_handle(), name, sizeof name);
    go = true;
    t.join();
    EXPECT_STREQ(name, "renderer-spawne");
}

TEST(Processors, CountsTheProcessorsTheThreadMayRunOn) {
    auto all = usable_processor_count();
    ASSERT_TRUE(all) << all.error().text();
    EXPECT_GE(*all, 1u);
    EXPECT_LE(*all, std::thread::hardware_concurrency());
    // Pinned to one processor, a thread counts one.
    std::optional<SysResult<unsigned>> pinned;
    std::thread t([&] {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
        int first = 0;
        while (!CPU_ISSET(first, &cpus)) ++first;
        CPU_ZERO(&cpus);
        CPU_SET(first, &cpus);
        ASSERT_EQ(::sched_setaffinity(0, sizeof cpus, &cpus), 0);
        pinned = usable_processor_count();
    });
    t.join();
    ASSERT_TRUE(pinned && *pinned);
    EXPECT_EQ(**pinned, 1u);
}

}  // namespace
}  // namespace tsr::platform
