#pragma once
// Processes: what a program knows about its own process, and starting a
// child with chosen standard streams. A child is held by a pidfd from its
// start to its reaping, so waiting and signalling never reach a process that
// reused its pid.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/fd.hpp"
#include "platform/system_error.hpp"

namespace tsr::platform {

// The program name first, then every argument, byte for byte.
std::vector<std::string> process_arguments();

// nullopt when the system does not tell.
std::optional<std::filesystem::path> current_executable_path();

// The process's working folder; empty when the system does not tell.
std::filesystem::path current_folder();

// The user whose rights this process has (0 for the administrator).
uid_t effective_uid();

// This process's own id, as the process table lists it.
pid_t current_process_id();

// How many processors the scheduler may run this process's threads on.
SysResult<unsigned> usable_processor_count();

// Makes this process the leader of a session of its own, so that ending the
// session or process group it was started in does not end it.
SysResult<void> start_new_session();

// Where a child's standard stream goes.
struct Stdio {
    enum class Kind { Inherit, Null, Pipe, File, Descriptor };
    Kind kind = Kind::Inherit;
    std::filesystem::path file;  // Kind::File: created or emptied
    int fd = -1;                 // Kind::Descriptor: the caller's, left open

    static Stdio inherit() { return {}; }
    static Stdio null() { return {Kind::Null, {}}; }
    static Stdio pipe() { return {Kind::Pipe, {}}; }
    static Stdio to_file(std::filesystem::path p) { return {Kind::File, std::move(p)}; }
    static Stdio descriptor(int fd) { return {Kind::Descriptor, {}, fd}; }
};

struct SpawnOptions {
    // argv[0] is a path, or a name looked up in PATH.
    std::vector<std::string> argv;
    // The whole environment, entries in their order; the caller's when absent.
    std::optional<std::vector<std::string>> environment;
    // Applied over that environment; nullopt removes the variable.
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::filesystem::path> cwd;
    Stdio in = Stdio::null();
    Stdio out = Stdio::inherit();
    Stdio err = Stdio::inherit();  // the same file as `out` shares its descriptor
    // Sent to the child when this thread's process ends (SIGKILL, SIGTERM).
    std::optional<int> parent_death_signal;
    // The child leads a process group of its own.
    bool new_process_group = false;
    // Every signal the caller ignores or blocks is the default again in the
    // child; else ignored signals stay ignored across the exec.
    bool default_signals = false;
    // Descriptors the caller left inheritable (no close-on-exec) stay open
    // in the child; else only the standard streams do.
    bool keep_inheritable = false;
    // The program outlives this process and is never its child: a second
    // fork in a session of its own leaves it to init. The handle follows
    // only the fork between, which has ended once `spawn` returns.
    bool detached = false;
    // With `detached`: once the program has ended, a watcher between removes
    // this file and then its folder when that is empty.
    std::optional<std::filesystem::path> remove_after_exit;
    // Another user's rights for the child (groups first, then the group and
    // user ids), starting in `home` (or "/" when it cannot be entered).
    struct Identity {
        uid_t uid = 0;
        gid_t gid = 0;
        std::vector<gid_t> groups;
        std::filesystem::path home;
    };
    std::optional<Identity> identity;
};

struct ExitStatus {
    std::optional<int> code;    // set when it exited
    std::optional<int> signal;  // set when a signal ended it
    bool success() const { return code == 0; }
};

// A started child. Every descriptor but the chosen standard streams is
// closed in it. The destructor kills and reaps a child still running.
class Child {
  public:
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // For logs and for finding its windows; not a handle.
    pid_t pid() const { return pid_; }
    // Readable once the child has ended, for a poll or an event loop to
    // watch; -1 once reaped or released.
    int pidfd() const { return pidfd_.get(); }

    // The parent's ends of the streams chosen as Stdio::pipe().
    UniqueFd& stdin_pipe() { return in_; }
    UniqueFd& stdout_pipe() { return out_; }
    UniqueFd& stderr_pipe() { return err_; }

    // Signals the child (or, with `group`, its process group when it leads
    // one). Does nothing once it was reaped.
    SysResult<void> signal(int sig, bool group = false);

    // Reaps the child if it has ended; nullopt while it runs.
    SysResult<std::optional<ExitStatus>> try_wait();
    // Waits at most `limit`; nullopt when it still runs then.
    SysResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
    SysResult<ExitStatus> wait();

    // Set once reaped.
    const std::optional<ExitStatus>& status() const { return status_; }

    // Leaves a running child to run on: this handle gives it up, its pipes
    // close, and nothing ends it.
    void release();

  private:
    friend SysResult<Child> spawn(const SpawnOptions& options);
    Child() = default;
    void kill_and_reap();

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    bool group_leader_ = false;
    UniqueFd in_, out_, err_;
    std::optional<ExitStatus> status_;
};

// Starts the child: the one way the programs start one. An argv[0] that
// cannot be run fails with "execve" and the errno the child saw.
SysResult<Child> spawn(const SpawnOptions& options);

// Runs `argv` with standard output captured and waits for it.
struct Captured {
    ExitStatus status;
    std::string out;
};
SysResult<Captured> run_captured(std::vector<std::string> argv);

// Starts a program that outlives this process and is never its child (a
// second fork leaves it to init). Fails when the program cannot be run.
SysResult<void> launch_detached(const std::vector<std::string>& argv);

// Names the calling thread for debuggers and process lists (at most 15
// bytes shown).
void name_current_thread(std::string_view name);
// Names a started thread from outside it, so that the name is in place once
// this returns.
void name_thread(std::thread& thread, std::string_view name);

// Starts a thread with a name (at most 15 bytes shown; none when empty) and,
// when given, its own stack size, and runs `fn` on it. The thread is joined
// by `join`, or left to end by itself after `detach`.
class NamedThread {
  public:
    NamedThread() = default;
    NamedThread(NamedThread&& o) noexcept;
    NamedThread& operator=(NamedThread&& o) noexcept;
    ~NamedThread();  // joins
    bool joinable() const { return started_; }
    void join();
    void detach();

    static SysResult<NamedThread> start(std::string name, std::function<void()> fn, std::size_t stack_bytes = 0);

  private:
    unsigned long handle_ = 0;
    bool started_ = false;
};

}  // namespace tsr::platform
