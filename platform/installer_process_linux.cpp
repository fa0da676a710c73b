/*
 * Starts a program through two forks and later finds out how it went from its process id.
 * run_elevated_watched builds the arguments and environment, and the second fork becomes the
 * watcher, which answers over a pipe: "p" and the id, "x" and an errno, or "e". The watcher then
 * keeps a record file that poll_installer_process consults when /proc no longer settles the
 * matter. An id can be reused, so it is matched together with a start time, within 2000 ms. The
 * code after the forks works on stack buffers and strings prepared beforehand.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/json.hpp"
#include <algorithm>
#include "common/result.hpp"
#include "platform/atomic_file.hpp"
#include "platform/elevated_libraries.hpp"
#include "platform/elevation.hpp"
#include "platform/installer_process.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespace so that it names
// the C library's variable.
extern char** environ;

namespace tsr::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> records_dir() {
    auto base = known_folder(KnownFolder::ProgramData);
    if (!base) return std::nullopt;
    return *base / "tessarin" / "processes";
}

// Unix milliseconds at which the process started, or nullopt when there is
// no such process (or it cannot be read); `zombie` says it has ended.
std::optional<std::uint64_t> process_start_ms(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return std::nullopt;
    // The name may hold blanks and brackets: fields start after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Skips the bracket and the blank, so the first field read is number 3 and the start time is
    // number 22.
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    for (int i = 3; i <= 22 && rest >> field; ++i)
        if (i == 22) start_ticks = std::strtoull(field.c_str(), nullptr, 10);
    std::ifstream procstat("/proc/stat");
    unsigned long long btime = 0;
    while (std::getline(procstat, line))
        if (line.starts_with("btime ")) btime = std::strtoull(line.c_str() + 6, nullptr, 10);
    const long tck = ::sysconf(_SC_CLK_TCK);
    // Ticks count from boot: btime 1700000000 and 12345 ticks at 100 a second give 1700000123450.
    // As btime is in whole seconds, the result can be off by about a second.
    return btime * 1000ull + start_ticks * 1000ull / static_cast<unsigned long long>(tck > 0 ? tck : 100);
}

// Digits of `v` into `out`; for the watcher, which must not allocate.
char* put_number(char* out, unsigned long long v) {
    char tmp[24];
    int n = 0;
    // Digits come out lowest first and are copied back in reverse: 305 is stored as 5, 0, 3. The
    // loop runs at least once, so 0 gives one digit. No terminator is written; the caller goes on
    // from the returned end.
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) *out++ = tmp[--n];
    return out;
}

// Goes on after a short or interrupted write, and gives up silently on other errors, as the
// watcher has nobody to tell.
void write_all(int fd, const char* p, std::size_t n) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// {"pid":N,"started_unix_ms":N,"watcher":N[,"exit_code":N]}, written beside
// and renamed; for the watcher, which must not allocate.
void write_record(const char* dir, pid_t pid, std::uint64_t started_ms, pid_t watcher_pid, long long code) {
    // The folder is cut at 4000 bytes, which leaves room for the slash, the digits and the
    // endings. With 20 digits to each number the text is 131 bytes long, so it fits as well.
    char path[4096], tmp[4100], text[200];
    char* p = path;
    for (const char* s = dir; *s && p < path + 4000; ++s) *p++ = *s;
    *p++ = '/';
    p = put_number(p, static_cast<unsigned long long>(pid));
    // Six bytes, because the terminator must be copied too: put_number leaves none and strcat
    // below needs one.
    std::memcpy(p, ".json", 6);
    std::memcpy(tmp, path, sizeof path);
    std::strcat(tmp, ".tmp");
    char* t = text;
    auto put = [&t](const char* s) {
        while (*s) *t++ = *s++;
    };
    put("{\"pid\":");
    t = put_number(t, static_cast<unsigned long long>(pid));
    put(",\"started_unix_ms\":");
    t = put_number(t, started_ms);
    put(",\"watcher\":");
    t = put_number(t, static_cast<unsigned long long>(watcher_pid));
    // A negative code means the program has not ended. The field is then left out, and the poll
    // goes on to look at the watcher.
    if (code >= 0) {
        put(",\"exit_code\":");
        t = put_number(t, static_cast<unsigned long long>(code));
    }
    put("}");
    // Writing the final path directly would let a poll read it between the truncation and the
    // write.
    int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    write_all(fd, text, static_cast<std::size_t>(t - text));
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp, path);
}

// Runs in a copy of the client in which only the forking thread exists. If another thread held the
// allocator's lock at the fork, it would stay locked here, so an allocation could hang.
[[noreturn]] void watcher(int report_fd, char* const* argv, char* const* envp, const char* cwd, const char* dir,
                          std::uint64_t started_ms) {
    int exec_pipe[2];
    // Close-on-exec makes this pipe tell how execve went: success closes the child's end and the
    // read below meets the end of file, while a failure sends an errno first.
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
        write_all(report_fd, "e", 1);
        ::_exit(1);
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        write_all(report_fd, "e", 1);
        ::_exit(1);
    }
    if (pid == 0) {
        ::close(exec_pipe[0]);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // An empty folder keeps the current one. A folder that cannot be entered is reported in
        // the same way as a program that cannot be started.
        if (cwd[0] && ::chdir(cwd) != 0) {
            int err = errno;
            write_all(exec_pipe[1], reinterpret_cast<const char*>(&err), sizeof err);
            ::_exit(127);
        }
        ::execve(argv[0], argv, envp);
        int err = errno;
        write_all(exec_pipe[1], reinterpret_cast<const char*>(&err), sizeof err);
        ::_exit(127);
    }
    ::close(exec_pipe[1]);
    int err = 0;
    ssize_t got;
    while ((got = ::read(exec_pipe[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof err)) {
        ::waitpid(pid, nullptr, 0);
        // A missing program, errno 2, is sent as "x2".
        char buf[32] = "x";
        char* end = put_number(buf + 1, static_cast<unsigned long long>(err));
        write_all(report_fd, buf, static_cast<std::size_t>(end - buf));
        ::_exit(1);
    }
    char buf[32] = "p";
    char* end = put_number(buf + 1, static_cast<unsigned long long>(pid));
    write_all(report_fd, buf, static_cast<std::size_t>(end - buf));
    ::close(report_fd);

    // A record without a code first: while it names a live watcher, the
    // program counts as running even in the moment between its end and the
    // code being written.
    write_record(dir, pid, started_ms, ::getpid(), -1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal gets 128 plus its number, as in a shell: signal 9 gives 137.
    long long code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    write_record(dir, pid, started_ms, ::getpid(), code);
    ::_exit(0);
}

// Compares ASCII letters without case and independently of the locale. The sizes are compared
// first, so std::equal does not read past the end of file.
bool names_match(std::string_view file, std::span<const std::string_view> names) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (auto n : names)
        if (n.size() == file.size() &&
            std::equal(n.begin(), n.end(), file.begin(), [&](char a, char b) { return lower(a) == lower(b); }))
            return true;
    return false;
}

}  // namespace

// The flag have tells an empty quoted argument from plain blanks, so a "" b gives three arguments.
// Quotes may start inside an argument: x"b c"d becomes xb cd. There is no escape for a quote, and
// an unclosed one runs to the end of the text.
std::vector<std::string> split_parameters(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    bool in_quotes = false, have = false;
    for (char c : text) {
        if (c == '"') {
            in_quotes = !in_quotes;
            have = true;
        } else if ((c == ' ' || c == '\t') && !in_quotes) {
            if (have) out.push_back(std::move(cur));
            cur.clear();
            have = false;
        } else {
            cur += c;
            have = true;
        }
    }
    if (have) out.push_back(std::move(cur));
    return out;
}

// Returns once the program has been started or has failed to start; it does not wait for its end.
tsr::Result<std::uint32_t> run_elevated_watched(const fs::path& program, std::string_view parameters,
                                                               const fs::path& working_folder, bool show) {
    auto dir = records_dir();
    if (!dir) return std::unexpected(std::string("ProgramData folder unavailable"));
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected("create " + dir->string() + ": " + ec.message());

    // Everything the watcher needs is built before the fork.
    std::vector<std::string> args;
    std::vector<std::string> env;
    // An inherited value is dropped, since getenv finds the first of two entries and would hide
    // the one added below.
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("TESSARIN_SHOW_WINDOW=")) env.emplace_back(*e);
    env.push_back(std::string("TESSARIN_SHOW_WINDOW=") + (show ? "1" : "0"));
    // The installer outlives the client, and with it the private copies
    // named for the client's libraries.
    env = given_environment(std::move(env));
    if (is_user_an_admin()) {
        args.push_back(program.string());
    } else {
        // pkexec gives its program a minimal environment, so the variables travel as arguments to
        // env, which sets them and then runs the program.
        args = {"/usr/bin/pkexec", "/usr/bin/env"};
        for (auto& pair : session_environment([](const char* name) { return std::getenv(name); }))
            args.push_back(std::move(pair));
        args.push_back(std::string("TESSARIN_SHOW_WINDOW=") + (show ? "1" : "0"));
        args.push_back(program.string());
    }
    for (auto& a : split_parameters(parameters)) args.push_back(std::move(a));
    std::vector<char*> argv, envp;
    // The pointers are taken once both lists are complete. Adding a string afterwards could move
    // the others and leave these dangling.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = working_folder.string();
    const std::string dir_text = dir->string();
    // Taken before the forks and stored in the record. A caller's own time has to lie within 2000
    // ms of it for the record to count.
    const std::uint64_t started = unix_time_ms();

    int report[2];
    // Close-on-exec keeps the write end out of the started program. Otherwise the read below would
    // last until that program ended.
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    const pid_t first = ::fork();
    if (first < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(std::string("fork: ") + std::strerror(err));
    }
    if (first == 0) {
        ::close(report[0]);
        ::setsid();
        // No descriptor of the client's (its locks least of all) stays open.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != report[1]) ::close(fd);
        // The process in between exits at once, so the watcher is adopted by the system and the
        // client has no long-lived child to reap. Not leading its session, the watcher cannot gain
        // a controlling terminal either.
        const pid_t second = ::fork();
        if (second != 0) ::_exit(second < 0 ? 1 : 0);
        ::signal(SIGHUP, SIG_IGN);
        watcher(report[1], argv.data(), envp.data(), cwd.c_str(), dir_text.c_str(), started);
    }
    ::close(report[1]);
    while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::string reply;
    char buf[64];
    ssize_t n;
    // Reads to the end of the pipe, which comes when the watcher closes its end or exits, so a
    // reply in pieces is put together.
    while ((n = ::read(report[0], buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(report[0]);
    // The reply "p4242" gives 4242. A lone "e" or an empty reply falls through to the general
    // message.
    if (reply.size() > 1 && reply[0] == 'p') return static_cast<std::uint32_t>(std::strtoul(reply.c_str() + 1, nullptr, 10));
    if (reply.size() > 1 && reply[0] == 'x') return std::unexpected(std::string(std::strerror(std::atoi(reply.c_str() + 1))));
    return std::unexpected(std::string("安装程序没有返回进程句柄"));
}

tsr::Result<InstallerPoll> poll_installer_process(std::uint32_t pid,
                                                                 std::optional<std::uint64_t> started_unix_ms) {
    if (pid == 0) return InstallerPoll{};
    if (auto start = process_start_ms(pid)) {
        // Without a start time, a live process with this id is enough. With one, a process that
        // began over 2000 ms later is taken for another program, and the record decides.
        if (!started_unix_ms || *start <= *started_unix_ms + 2000) return InstallerPoll{InstallerPoll::Kind::Running, 0};
    }
    auto dir = records_dir();
    if (!dir) return InstallerPoll{};
    // A record is one small object.
    auto text = read_whole_file(*dir / (std::to_string(pid) + ".json"), 64 * 1024);
    if (!text) return InstallerPoll{};
    auto j = read_json(*text);
    if (!j || !j->is_object()) return InstallerPoll{};
    auto rec_started = json_u64(j->value("started_unix_ms", json()));
    if (!rec_started) return InstallerPoll{};
    // A record of an earlier program that had the same id says nothing.
    if (started_unix_ms) {
        const std::uint64_t a = *rec_started, b = *started_unix_ms;
        // Both values are unsigned, so the smaller is taken from the larger; the plain difference
        // could wrap to a huge number.
        if ((a > b ? a - b : b - a) > 2000) return InstallerPoll{};
    }
    if (auto code = json_u32(j->value("exit_code", json()))) return InstallerPoll{InstallerPoll::Kind::Exited, *code};
    auto watcher = json_u32(j->value("watcher", json()));
    // Signal 0 sends nothing and only asks whether the process exists. EPERM means that it does,
    // under another user.
    if (watcher && *watcher != 0 && (::kill(static_cast<pid_t>(*watcher), 0) == 0 || errno == EPERM)) return InstallerPoll{InstallerPoll::Kind::Running, 0};
    return InstallerPoll{};
}

tsr::Result<bool> process_image_running(std::span<const std::string_view> names) {
    std::error_code ec;
    fs::directory_iterator it("/proc", ec), end;
    if (ec) return std::unexpected("/proc: " + ec.message());
    for (; it != end; it.increment(ec)) {
        if (ec) return std::unexpected("/proc: " + ec.message());
        const std::string name = it->path().filename().string();
        // Only entries made of digits are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code rec;
        // A separate error code, so that a process which has just ended, or belongs to another
        // user, is skipped without ending the scan.
        fs::path exe = fs::read_symlink(it->path() / "exe", rec);
        if (rec) continue;
        std::string file = exe.filename().string();
        // A program replaced while it runs reads as "name (deleted)".
        if (file.ends_with(" (deleted)")) file.resize(file.size() - 10);
        if (names_match(file, names)) return true;
    }
    return false;
}

std::uint64_t unix_time_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    // The rest is cut, not rounded: 12 s and 345678901 ns give 12345.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

std::uint64_t current_boot_marker() {
    timespec now{}, up{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    ::clock_gettime(CLOCK_BOOTTIME, &up);
    if (now.tv_sec < 0 || up.tv_sec > now.tv_sec) return 0;
    // CLOCK_BOOTTIME also counts time spent suspended, so sleep does not move the marker.
    // Fractions are dropped before subtracting, so two calls in one boot can differ by a second:
    // 100.2 and 50.9 give 50, but 100.4 and 51.1 give 49. Setting the wall clock moves it too.
    return static_cast<std::uint64_t>(now.tv_sec - up.tv_sec);
}

tsr::Result<void> run_reboot_command() {
    std::vector<std::string> argv{"systemctl", "reboot"};
    // A variable that is set but empty keeps the default command.
    if (const char* c = std::getenv("TESSARIN_REBOOT_COMMAND"); c && *c) argv = split_parameters(c);
    SpawnOptions o;
    o.argv = std::move(argv);
    auto child = spawn(o);
    if (!child) return std::unexpected(child.error().text());
    auto status = child->wait();
    if (!status) return std::unexpected(status.error().text());
    if (!status->success()) {
        // A command ended by signal 15 is reported as 143.
        const int code = status->code ? *status->code : 128 + status->signal.value_or(0);
        return std::unexpected("exit code: " + std::to_string(code));
    }
    return {};
}

}  // namespace tsr::platform
