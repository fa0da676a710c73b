/*
 * Prepares a path, a label and an identity in static storage, so that a handler for fatal signals
 * can append its line without allocating. log_fatal_signals_to fills the slot not in use,
 * publishes its index through g_current and installs the handler. on_fatal_signal reads the
 * published slot, writes the line and raises the signal again under its default action. Calls to
 * log_fatal_signals_to must not overlap, since two at once would pick the same slot.
 */
#include "platform/fatal_signal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/session_user.hpp"

namespace tsr::platform {

namespace {

struct Target {
    char path[4096];
    char label[64];
    // In the served user's folders the line is written as that user.
    bool as_user;
    uid_t uid;
    gid_t gid;
};

// Two slots so a handler never reads one that is being rewritten.
Target g_targets[2];
std::atomic<int> g_current{-1};

// Digits come out lowest first and are copied back in reverse: 305 is stored as 5, 0, 3 and
// appended as "305". The do-while lets zero print as "0".
void append_digits(char* line, std::size_t& n, unsigned long long v) {
    char digits[24];
    int d = 0;
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (d) line[n++] = digits[--d];
}

// Only async-signal-safe calls here: no allocation, no locks.
void on_fatal_signal(int sig) {
    const int slot = g_current.load();
    if (slot >= 0) {
        const Target& t = g_targets[slot];
        // A raw system call changes the calling thread only, while glibc's setgroups would make
        // the other threads follow by signalling them.
        if (t.as_user) {
            // Raw calls, safe here; the process ends right after.
            ::syscall(SYS_setgroups, 1, &t.gid);
            ::syscall(SYS_setfsgid, t.gid);
            ::syscall(SYS_setfsuid, t.uid);
        }
        // Never blocked by a pipe planted at the name: only a regular file
        // gets the line.
        int fd = ::open(t.path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        // Opening a pipe that has no reader fails at once, but one with a reader opens, so the
        // type is checked before writing.
        struct stat st {};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
        }
        if (fd >= 0) {
            // Large enough: 20 digits, 63 label characters, 10 signal digits, two spaces and the
            // newline make 96.
            char line[128];
            std::size_t n = 0;
            timespec ts{};
            ::clock_gettime(CLOCK_REALTIME, &ts);
            append_digits(line, n, ts.tv_sec < 0 ? 0 : static_cast<unsigned long long>(ts.tv_sec));
            line[n++] = ' ';
            for (const char* q = t.label; *q; ++q) line[n++] = *q;
            line[n++] = ' ';
            append_digits(line, n, static_cast<unsigned long long>(sig));
            line[n++] = '\n';
            const char* p = line;
            while (n > 0) {
                ssize_t w = ::write(fd, p, n);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) break;
                p += w;
                n -= static_cast<std::size_t>(w);
            }
            ::close(fd);
        }
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

bool log_fatal_signals_to(const std::filesystem::path& file, std::string_view label) {
    const std::string path = file.string();
    // Equal sizes are refused too, as the ending zero needs a byte: 4095 and 63 characters are the
    // most. An earlier target stays in force.
    if (path.size() >= sizeof g_targets[0].path || label.size() >= sizeof g_targets[0].label) return false;
    // Both -1 (nothing set yet) and 1 lead to slot 0; 0 leads to slot 1.
    const int next = g_current.load() == 0 ? 1 : 0;
    std::memcpy(g_targets[next].path, path.c_str(), path.size() + 1);
    std::memcpy(g_targets[next].label, label.data(), label.size());
    g_targets[next].label[label.size()] = '\0';
    const auto& user = served_user();
    g_targets[next].as_user = user && in_user_folders(file);
    g_targets[next].uid = user ? user->uid : 0;
    g_targets[next].gid = user ? user->gid : 0;
    // Stored only once the slot is complete, so a handler that sees the index sees finished
    // contents.
    g_current.store(next);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        struct sigaction sa {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        // The default action returns as the handler is entered. The signal itself stays blocked
        // until the handler returns, and the raised one then ends the process.
        sa.sa_flags = SA_RESETHAND;
        ::sigaction(sig, &sa, nullptr);
    }
    return true;
}

}  // namespace tsr::platform
