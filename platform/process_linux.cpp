/*
 * Starts child programs, follows them by pidfd until they are reaped, and runs named threads,
 * besides answering small questions about its own process. spawn does the allocating work (PATH
 * lookup, argument and environment arrays, stream ends) before the fork, so that become_child can
 * keep to async-signal-safe calls. A report pipe either closes on exec or carries the child's
 * errno, so spawn returns knowing whether the program was started. The Child it hands back owns
 * the pidfd, and try_wait does the reaping for wait_for, wait and the destructor. Detached
 * launches take the same path with a further fork.
 */
#include "platform/process.hpp"

#include "platform/elevated_libraries.hpp"
#include "platform/files.hpp"
#include "platform/launch_removing.hpp"
#include "platform/standard_streams.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#ifndef P_PIDFD
// The waitid id type for a pidfd, for C library headers that do not name it.
#define P_PIDFD 3
#endif

extern char** environ;

namespace tsr::platform {

// Fills whichever of descriptors 0 to 2 are closed, since a file opened later would otherwise take
// such a number and receive what the program prints. Going upward matters: with the lower numbers
// already filled, the lowest free one is the one at hand.
void reserve_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free number: this one.
        int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // A different number means this one was taken in the meantime, so the extra descriptor
        // goes.
        if (null != -1 && null != fd) ::close(null);
    }
}

bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    // With "a", nul, "b", nul (4 bytes) the starts are 0 and 2; start then equals the size, so the
    // last nul adds no empty argument.
    while (start < raw.size()) {
        std::size_t nul = raw.find('\0', start);
        if (nul == std::string::npos) nul = raw.size();
        args.emplace_back(raw, start, nul - start);
        start = nul + 1;
    }
    return args;
}

uid_t effective_uid() { return ::geteuid(); }

pid_t current_process_id() { return ::getpid(); }

SysResult<unsigned> usable_processor_count() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // The 0 stands for the calling thread. On a machine of 8 processors where it is bound to two
    // of them, the count is 2.
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return std::unexpected(last_error("sched_getaffinity"));
    return static_cast<unsigned>(CPU_COUNT(&cpus));
}

SysResult<void> start_new_session() {
    // Fails with EPERM when the process already leads a process group.
    if (::setsid() < 0) return std::unexpected(last_error("setsid"));
    return {};
}

std::filesystem::path current_folder() {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::filesystem::path() : p;
}

std::optional<std::filesystem::path> current_executable_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

namespace {

// The program to execute: a name without a slash is looked up in PATH here,
// before the fork, since the child may only make async-signal-safe calls.
std::optional<std::string> resolve_program(const std::string& name, const std::map<std::string, std::optional<std::string>>& env) {
    // A name with a slash is taken as it stands; whether it can be run shows only at execve.
    if (name.find('/') != std::string::npos) return name;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    if (auto it = env.find("PATH"); it != env.end()) {
        // A PATH set for the child wins over the caller's. One that is removed for the child
        // leaves the built-in list in use, not the caller's PATH.
        if (it->second) path = *it->second;
    } else if (const char* p = std::getenv("PATH")) {
        path = p;
    }
    std::size_t start = 0;
    // The bound includes the size so that an empty last entry counts: "/bin:" has size 5, gives
    // "/bin", then starts again at 5 and gives the empty entry, searched as the current folder.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> child_environment(const std::optional<std::vector<std::string>>& whole,
                                           const std::map<std::string, std::optional<std::string>>& changes) {
    // Passed on untouched, which keeps order, duplicates and entries without an equals sign. Going
    // through the map below sorts by name and drops the other two.
    if (whole && changes.empty()) return *whole;
    std::vector<std::string> base;
    if (whole) {
        base = *whole;
    } else {
        for (char** e = environ; *e; ++e) base.emplace_back(*e);
    }
    std::map<std::string, std::string> env;
    for (const auto& entry : base) {
        std::string_view kv = entry;
        auto eq = kv.find('=');
        // emplace keeps the first of two entries with the same name. The split is at the first
        // equals sign, so "A=b=c" is A with the value "b=c".
        if (eq != std::string_view::npos) env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    for (const auto& [k, v] : changes) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// The child's end of one standard stream, and for a pipe the parent's end.
struct StreamEnds {
    UniqueFd child;
    UniqueFd parent;
};

// Opens what the child will see as one standard stream. An empty child end tells become_child to
// leave that stream as inherited.
SysResult<StreamEnds> open_stream(const Stdio& s, bool for_input) {
    StreamEnds ends;
    switch (s.kind) {
        case Stdio::Kind::Inherit: break;
        case Stdio::Kind::Null: {
            // A device: the file layer opens regular files only.
            const int fd = ::open("/dev/null", (for_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (fd < 0) return std::unexpected(last_error("open /dev/null"));
            ends.child = UniqueFd(fd);
            break;
        }
        case Stdio::Kind::File: {
            ends.child = TSR_TRY(open_file(s.file, for_input ? OpenFor::Read : OpenFor::Truncate));
            break;
        }
        case Stdio::Kind::Pipe: {
            auto [r, w] = TSR_TRY(make_pipe());
            // The child reads its input and writes its output, so the two ends swap roles with the
            // direction.
            ends.child = std::move(for_input ? r : w);
            ends.parent = std::move(for_input ? w : r);
            break;
        }
        case Stdio::Kind::Descriptor: {
            if (s.fd < 0) break;
            // A copy of our own, so the caller's stays the caller's.
            const int fd = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 3);
            if (fd < 0) return std::unexpected(last_error("fcntl"));
            ends.child = UniqueFd(fd);
            break;
        }
    }
    return ends;
}

// For a child that has ended: exit(3) sets code to 3, while an end by SIGKILL sets signal to 9 and
// leaves code empty. Exactly one of the two is set.
ExitStatus status_from(const siginfo_t& info) {
    ExitStatus s;
    if (info.si_code == CLD_EXITED)
        s.code = info.si_status;
    else
        s.signal = info.si_status;
    return s;
}

// The child after fork: only async-signal-safe calls until execve.
// For a detached program: the session of its own and the forks that leave
// it to init; returns in the process that goes on to exec.
void leave_to_init(const SpawnOptions& o, const char* remove_file, const char* remove_folder, int report) {
    auto fail = [report](int err) {
        (void)!::write(report, &err, sizeof err);
        ::_exit(1);
    };
    ::setsid();
    // The second fork also means that the program does not lead the new session, so opening a
    // terminal does not make that its controlling one.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) fail(errno);
    // The process spawn knows ends here, which orphans the grandchild; spawn's caller reaps it
    // through the returned handle.
    if (grandchild > 0) ::_exit(0);
    if (!o.remove_after_exit) return;
    // The grandchild watches: the program is its child, and once that has
    // ended the file goes.
    const pid_t run = ::fork();
    if (run < 0) fail(errno);
    // Only the watcher goes on below. It has to close its copy of the report pipe, or spawn's read
    // would see no end of input until the program itself had ended.
    if (run == 0) return;
    ::close(report);
    // An interrupted wait is taken up again; otherwise the file would be removed while the program
    // still runs.
    while (::waitpid(run, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::unlink(remove_file);
    ::rmdir(remove_folder);
    ::_exit(0);
}

// Runs in the forked child and turns it into the program. The order of the steps counts: streams
// are placed before the other descriptors are closed, and a changed identity comes before the
// working folder. A failing step that goes through `fail` sends its errno to spawn.
[[noreturn]] void become_child(const SpawnOptions& o, const char* program, char* const* argv, char* const* envp,
                               const int fds[3], pid_t parent, int report, const char* remove_file,
                               const char* remove_folder) {
    auto fail = [report](int err) {
        (void)!::write(report, &err, sizeof err);
        ::_exit(127);
    };
    if (o.detached) leave_to_init(o, remove_file, remove_folder, report);
    if (o.parent_death_signal) {
        if (::prctl(PR_SET_PDEATHSIG, *o.parent_death_signal) != 0) fail(errno);
        // A parent that ended between the fork and the prctl call would send no signal, so a
        // changed parent id is checked for after the request is in place.
        if (::getppid() != parent) ::_exit(1);
    }
    if (o.new_process_group && ::setpgid(0, 0) != 0) fail(errno);
    // Standard streams first: dup2 clears close-on-exec on the copy.
    for (int i = 0; i < 3; ++i) {
        if (fds[i] < 0) continue;
        // The source already has the right number, and dup2 onto itself would do nothing and leave
        // close-on-exec set, so the flag is cleared by hand.
        if (fds[i] == i) {
            int flags = ::fcntl(i, F_GETFD);
            if (flags < 0 || ::fcntl(i, F_SETFD, flags & ~FD_CLOEXEC) != 0) fail(errno);
        } else if (::dup2(fds[i], i) < 0) {
            fail(errno);
        }
    }
    // Every other descriptor goes, but the report pipe, which closes on exec
    // (and with `keep_inheritable` those the caller left inheritable).
    if (!o.keep_inheritable) {
        // With the report pipe at 7 this closes 3 to 6, and the next call closes 8 and up. At 3
        // there is nothing below it to close.
        if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
        ::close_range(static_cast<unsigned>(report) + 1, ~0u, 0);
    }
    if (o.identity) {
        const auto& id = *o.identity;
        // The user id goes last: once it is given up, the process may no longer have the right to
        // change its groups.
        if (::setgroups(id.groups.size(), id.groups.data()) != 0 || ::setresgid(id.gid, id.gid, id.gid) != 0 ||
            ::setresuid(id.uid, id.uid, id.uid) != 0)
            fail(errno);
        // Entered after the ids change, so the new user's own rights decide. A `cwd` in the
        // options is applied later and wins.
        if (::chdir(id.home.c_str()) != 0) (void)::chdir("/");
    }
    if (o.cwd && ::chdir(o.cwd->c_str()) != 0) fail(errno);
    // execve resets caught signals by itself but leaves ignored ones ignored, hence the explicit
    // default. The calls for SIGKILL and SIGSTOP fail without effect.
    if (o.default_signals) {
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    }
    // The signal mask survives execve, so it is emptied here whether or not `default_signals` is
    // set.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    // Reached only when execve failed, as it does not return otherwise.
    fail(errno);
    ::_exit(127);
}

}  // namespace

// The pidfd moves over with the pid, so the emptied handle has no child left to kill in its
// destructor.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      group_leader_(o.group_leader_),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      status_(std::move(o.status_)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The child held so far is ended and reaped before its pidfd is overwritten. The test for
        // self-assignment keeps this from killing the very child being assigned.
        kill_and_reap();
        pid_ = std::exchange(o.pid_, -1);
        pidfd_ = std::move(o.pidfd_);
        group_leader_ = o.group_leader_;
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
        status_ = std::move(o.status_);
    }
    return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() {
    in_.reset();
    out_.reset();
    err_.reset();
    // Nothing is left to end after a reaping, a release or a move. Otherwise SIGKILL, which a
    // program cannot catch or ignore, is sent to the child alone, not its group, and wait collects
    // it.
    if (!pidfd_ || status_) return;
    (void)signal(SIGKILL);
    (void)wait();
}

// Without the pidfd, signal does nothing and try_wait fails with ECHILD, and the destructor leaves
// the child alone.
void Child::release() {
    in_.reset();
    out_.reset();
    err_.reset();
    pidfd_.reset();
    pid_ = -1;
}

SysResult<void> Child::signal(int sig, bool group) {
    if (!pidfd_ || status_) return {};
    // The group exists by the time a caller holds the handle: the child calls setpgid before
    // execve, and spawn returns only after that. ESRCH counts as success here and below, since the
    // target has already ended.
    if (group && group_leader_) {
        // The group id is the leader's pid, which cannot be reused before it
        // is reaped here.
        if (::kill(-pid_, sig) != 0 && errno != ESRCH) return std::unexpected(last_error("kill"));
        return {};
    }
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0 && errno != ESRCH)
        return std::unexpected(last_error("pidfd_send_signal"));
    return {};
}

SysResult<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return status_;
    if (!pidfd_) return std::unexpected(SystemError{"waitid", ECHILD});
    // Zeroed because with WNOHANG a child still running also makes waitid return 0; an si_pid of 0
    // is what tells that case apart.
    siginfo_t info{};
    for (;;) {
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) == 0) break;
        if (errno != EINTR) return std::unexpected(last_error("waitid"));
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    status_ = status_from(info);
    // The child is reaped, so the pidfd has no more use. Later calls answer from status_.
    pidfd_.reset();
    return status_;
}

SysResult<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
    // A fixed deadline keeps interruptions from extending the wait: with a limit of 500 ms and a
    // signal after 200, the next poll gets about 300. A limit of 0 still checks once.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto done = TSR_TRY(try_wait());
        if (done) return done;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::optional<ExitStatus>{};
        pollfd p{pidfd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::unexpected(last_error("poll"));
    }
}

SysResult<ExitStatus> Child::wait() {
    for (;;) {
        // Waits in slices of a day, as poll takes its timeout as an int of milliseconds:
        // 86,400,000 fits.
        auto done = TSR_TRY(wait_for(std::chrono::hours(24)));
        if (done) return *done;
    }
}

SysResult<Child> spawn(const SpawnOptions& o) {
    if (o.argv.empty()) return std::unexpected(SystemError{"execve", EINVAL});
    auto program = resolve_program(o.argv[0], o.env);
    if (!program) return std::unexpected(SystemError{"execve", ENOENT});

    // execve takes pointers to writable strings, so they point into copies. Neither `args` nor
    // `env` may change after this, or the pointers would dangle.
    std::vector<std::string> args = o.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(o.environment, o.env);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    StreamEnds in = TSR_TRY(open_stream(o.in, true));
    StreamEnds out = TSR_TRY(open_stream(o.out, false));
    StreamEnds err;
    // Opening the file twice would give two write positions, each stream overwriting the other's
    // text; one descriptor shares a single position. The paths are compared as written.
    const bool err_shares_out = o.err.kind == Stdio::Kind::File && o.out.kind == Stdio::Kind::File && o.err.file == o.out.file;
    if (!err_shares_out) err = TSR_TRY(open_stream(o.err, false));
    const int fds[3] = {in.child.get(), out.child.get(), err_shares_out ? out.child.get() : err.child.get()};

    // The child writes its errno here when it cannot exec; end of input means it did.
    auto [report_r, report_w] = TSR_TRY(make_pipe());

    // Built before forking: the watcher may not allocate.
    const std::string remove_file = o.remove_after_exit ? o.remove_after_exit->string() : std::string();
    const std::string remove_folder = o.remove_after_exit ? o.remove_after_exit->parent_path().string() : std::string();

    // Taken before the fork, for the child to compare with its getppid.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(last_error("fork"));
    if (pid == 0)
        become_child(o, program->c_str(), argv.data(), envp.data(), fds, parent, report_w.get(), remove_file.c_str(),
                     remove_folder.c_str());

    Child child;
    child.pid_ = pid;
    child.group_leader_ = o.new_process_group;
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    // Saved at once, because the calls that follow may change errno.
    const SystemError open_error = last_error("pidfd_open");
    // The parent's own write end must go before the read, which would otherwise never reach the
    // end of input.
    report_w.reset();
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report_r.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (pidfd < 0) {
        // Not ours to hold: reap it by pid, which is still safe as it is unreaped.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(open_error);
    }
    child.pidfd_ = UniqueFd(static_cast<int>(pidfd));
    // A whole errno arrived, so the program never started: the failed child is reaped here and the
    // caller gets no handle.
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        (void)child.wait();
        return std::unexpected(SystemError{"execve", child_errno});
    }
    // Until now an early return closed these ends. The child's ends close when spawn returns, so a
    // reader of the output pipe can see its end once the child is done.
    child.in_ = std::move(in.parent);
    child.out_ = std::move(out.parent);
    child.err_ = std::move(err.parent);
    return child;
}

namespace {

SysResult<void> start_detached(const std::vector<std::string>& argv, const std::filesystem::path* remove_after) {
    SpawnOptions o;
    o.argv = argv;
    // It outlives this process, and with it the private copies named for
    // this process's libraries.
    std::vector<std::string> env;
    // Copied into strings because given_environment takes the list as a whole; a null environ
    // gives an empty one.
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    o.environment = given_environment(std::move(env));
    o.in = Stdio::null();
    o.out = Stdio::null();
    o.err = Stdio::inherit();
    o.keep_inheritable = true;
    o.detached = true;
    if (remove_after) o.remove_after_exit = *remove_after;
    // The report pipe passes through the forks, so a program that cannot be run fails here. The
    // wait then reaps only the short-lived process between.
    Child between = TSR_TRY(spawn(o));
    (void)between.wait();
    return {};
}

}  // namespace

SysResult<void> launch_detached(const std::vector<std::string>& argv) { return start_detached(argv, nullptr); }

SysResult<void> launch_detached_removing(const std::vector<std::string>& argv, const std::filesystem::path& file) {
    return start_detached(argv, &file);
}

SysResult<Captured> run_captured(std::vector<std::string> argv) {
    SpawnOptions o;
    o.argv = std::move(argv);
    o.out = Stdio::pipe();
    Child child = TSR_TRY(spawn(o));
    Captured c;
    // Read before waiting: a child that fills the pipe blocks in its write, and waiting first
    // would then never end. The read ends once every holder of the write end has closed it, the
    // child's own children included.
    c.out = TSR_TRY(read_to_end(child.stdout_pipe().get()));
    c.status = TSR_TRY(child.wait());
    return c;
}

// ---- threads ------------------------------------------------------------------

namespace {
// A longer name would be refused whole with ERANGE, so it is cut: "capture-renderer" (16 bytes)
// loses its last letter. The copy also supplies the closing nul that a string_view need not have.
void name_pthread(pthread_t thread, std::string_view name) {
    // Linux thread names hold 15 bytes.
    const std::string cut(name.substr(0, 15));
    ::pthread_setname_np(thread, cut.c_str());
}
}  // namespace

void name_current_thread(std::string_view name) { name_pthread(::pthread_self(), name); }

// The thread must not yet be joined or detached, as its native handle names no thread after that.
void name_thread(std::thread& thread, std::string_view name) { name_pthread(thread.native_handle(), name); }

// Clearing started_ in the source leaves exactly one object that will join the thread.
NamedThread::NamedThread(NamedThread&& o) noexcept
    : handle_(std::exchange(o.handle_, 0)), started_(std::exchange(o.started_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& o) noexcept {
    if (this != &o) {
        // Blocks until the thread held so far has ended, since dropping its handle would leave it
        // unjoined.
        join();
        handle_ = std::exchange(o.handle_, 0);
        started_ = std::exchange(o.started_, false);
    }
    return *this;
}

NamedThread::~NamedThread() { join(); }

void NamedThread::join() {
    if (!started_) return;
    // Cleared first, so that a second join, or the destructor after it, does nothing; a thread may
    // be joined only once.
    started_ = false;
    ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

void NamedThread::detach() {
    if (!started_) return;
    started_ = false;
    ::pthread_detach(static_cast<pthread_t>(handle_));
}

SysResult<NamedThread> NamedThread::start(std::string name, std::function<void()> fn, std::size_t stack_bytes) {
    // What the new thread needs, on the heap because start may return before the thread has read
    // it.
    struct Start {
        std::string name;
        std::function<void()> fn;
    };
    auto start = std::make_unique<Start>(Start{std::move(name), std::move(fn)});
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    // A size of 0 keeps the system's default.
    if (stack_bytes) ::pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread;
    const int rc = ::pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            // The thread takes ownership and frees the block when `fn` returns.
            std::unique_ptr<Start> s(static_cast<Start*>(p));
            if (!s->name.empty()) name_current_thread(s->name);
            s->fn();
            return nullptr;
        },
        start.get());
    ::pthread_attr_destroy(&attr);
    // pthread_create returns its error number and does not set errno. No thread took the block, so
    // the unique_ptr frees it.
    if (rc != 0) return std::unexpected(SystemError{"pthread_create", rc});
    // The thread owns the block now and may already have freed it; release gives up the pointer
    // without touching what it points to.
    start.release();
    NamedThread t;
    t.handle_ = static_cast<unsigned long>(thread);
    t.started_ = true;
    return t;
}

}  // namespace tsr::platform
