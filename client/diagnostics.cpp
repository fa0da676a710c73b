#include "client/diagnostics.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/panic.hpp"
#include "platform/clock.hpp"
#include "platform/known_folders.hpp"
#include "platform/session_user.hpp"

namespace tsr {

namespace {

// Appends and cuts are serialised so a cut cannot drop a line that another
// thread appended between the cut's read and its rewrite.
std::mutex& log_file_mutex() {
    static std::mutex m;
    return m;
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_bearer_word(std::string_view token) {
    std::size_t b = 0, e = token.size();
    while (b < e && !ascii_letter(token[b])) ++b;
    while (e > b && !ascii_letter(token[e - 1])) --e;
    std::string_view core = token.substr(b, e - b);
    if (core.size() != 6) return false;
    static constexpr char kBearer[] = "bearer";
    for (std::size_t i = 0; i < 6; ++i) {
        char c = core[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kBearer[i]) return false;
    }
    return true;
}

bool is_secret_word(std::string_view token) {
    if (token.size() >= 3 && token.starts_with("eyJ")) {
        std::size_t dots = 0;
        for (char c : token) dots += c == '.';
        if (dots >= 2) return true;
    }
    if (token.size() >= 3 && token.starts_with("sk-")) return true;
    return token.find("access_token=") != std::string_view::npos ||
           token.find("refresh_token=") != std::string_view::npos ||
           token.find("password=") != std::string_view::npos;
}

struct WriterCell {
    std::once_flag once;
    std::shared_ptr<LogQueue> queue;  // null when the start failed
};

WriterCell& writer_cell() {
    static WriterCell cell;
    return cell;
}

std::atomic<bool> writer_started{false};

// Path of the log file, prepared at hook installation for the signal handler.
char g_signal_log_path[4096];

void write_all_fd(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Only async-signal-safe calls here: no allocation, no locks.
void fatal_signal_handler(int sig) {
    if (g_signal_log_path[0]) {
        int fd = ::open(g_signal_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char line[128];
            std::size_t n = 0;
            timespec ts{};
            clock_gettime(CLOCK_REALTIME, &ts);
            unsigned long long secs = ts.tv_sec < 0 ? 0 : static_cast<unsigned long long>(ts.tv_sec);
            char digits[24];
            int d = 0;
            do {
                digits[d++] = static_cast<char>('0' + secs % 10);
                secs /= 10;
            } while (secs);
            while (d) line[n++] = digits[--d];
            const char* mid = " panic fatal signal ";
            for (const char* q = mid; *q; ++q) line[n++] = *q;
            int s = sig;
            d = 0;
            do {
                digits[d++] = static_cast<char>('0' + s % 10);
                s /= 10;
            } while (s);
            while (d) line[n++] = digits[--d];
            line[n++] = '\n';
            write_all_fd(fd, line, n);
            ::close(fd);
        }
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::once_flag hook_once;

}  // namespace

std::filesystem::path log_file_path(std::string_view storage_id) {
    std::filesystem::path base = ".";
    if (auto local = platform::known_folder(platform::KnownFolder::LocalAppData);
        local && is_valid_utf8(local->native()))
        base = *local;
    return base / std::string(storage_id) / "logs" / "client.log";
}

std::string redact_log_text(std::string_view text, std::size_t max_chars) {
    std::string flat(text);
    for (char& c : flat)
        if (c == '\r' || c == '\n') c = ' ';
    std::string out;
    out.reserve(flat.size());
    bool redact_next = false;
    bool first = true;
    for (std::string_view token : split_unicode_white_space(flat)) {
        if (!first) out += ' ';
        first = false;
        if (redact_next) {
            out += "<redacted>";
            redact_next = false;
        } else if (is_bearer_word(token)) {
            out += token;
            redact_next = true;
        } else if (is_secret_word(token)) {
            out += "<redacted>";
        } else {
            out += token;
        }
    }
    return truncate_chars(out, max_chars);
}

std::expected<std::string, std::string> read_log_tail(std::string_view storage_id, std::uint64_t max_bytes) {
    const auto path = log_file_path(storage_id);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(err)));
    }
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t start = size > max_bytes ? size - max_bytes : 0;
    if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(err)));
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(size - start));
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(err)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return utf8_lossy(bytes);
}

void append_log_line(std::string_view storage_id, std::string_view tag, std::string_view message) {
    const auto path = log_file_path(storage_id);
    std::error_code ec;
    platform::create_user_directories(path.parent_path(), ec);

    std::string line = std::to_string(platform::unix_seconds(platform::system_clock().system_now()));
    line += ' ';
    line += redact_log_text(tag, kLogTagMaxChars);
    line += ' ';
    line += redact_log_text(message, kLogMessageMaxChars);
    line += '\n';

    std::lock_guard lock(log_file_mutex());
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kLogCutThresholdBytes) {
        if (auto tail = read_log_tail(storage_id, kLogKeepBytes)) {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                platform::give_to_user(fd, path);
                write_all_fd(fd, tail->data(), tail->size());
                ::close(fd);
            }
        }
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    platform::give_to_user(fd, path);
    write_all_fd(fd, line.data(), line.size());
    ::close(fd);
}

std::shared_ptr<LogQueue> start_log_writer() {
    auto queue = std::make_shared<LogQueue>(kLogQueueCapacity);
    try {
        std::thread t([queue] {
            // Linux thread names hold 15 bytes: "send-diagnostics" loses its last letter.
            pthread_setname_np(pthread_self(), "send-diagnostic");
            run_log_writer(*queue);
        });
        t.detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    return queue;
}

void run_log_writer(LogQueue& queue) {
    while (auto entry = queue.recv()) append_log_line(entry->storage_id, entry->tag, entry->message);
}

void queue_trace_event(std::string_view storage_id, std::string_view tag, std::string_view text) {
    if (!writer_started.load(std::memory_order_acquire)) return;
    const auto& queue = writer_cell().queue;
    if (!queue) return;
    std::string message = "event_ms=" + std::to_string(platform::unix_millis(platform::system_clock().system_now()));
    message += ' ';
    message += text;
    queue->try_send(LogQueueEntry{std::string(storage_id), std::string(tag), std::move(message)});
}

void install_panic_hook(std::string_view storage_id) {
    std::string id(storage_id);
    PanicHook previous = take_panic_hook();
    set_panic_hook([id, previous](const PanicInfo& info) {
        append_log_line(id, "panic", describe_panic(info));
        if (previous) previous(info);
    });
    std::string path = log_file_path(id).string();
    if (path.size() < sizeof g_signal_log_path) {
        std::memcpy(g_signal_log_path, path.c_str(), path.size() + 1);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
            struct sigaction sa {};
            sa.sa_handler = fatal_signal_handler;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = SA_RESETHAND;
            sigaction(sig, &sa, nullptr);
        }
    }
}

void init_diagnostics(std::string_view storage_id) {
    auto& cell = writer_cell();
    std::call_once(cell.once, [&] {
        cell.queue = start_log_writer();
        writer_started.store(true, std::memory_order_release);
    });
    std::call_once(hook_once, [&] { install_panic_hook(storage_id); });
}

namespace {

std::expected<std::string, std::string> need_string(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::unexpected(std::string("missing field `") + key + "`");
    if (!it->is_string())
        return std::unexpected(std::string("invalid type: ") + json_kind_name(*it) + ", expected a string for `" +
                               key + "`");
    return it->get<std::string>();
}

std::expected<std::uint32_t, std::string> need_u32(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::unexpected(std::string("missing field `") + key + "`");
    auto v = json_u32(*it);
    if (!v)
        return std::unexpected(std::string("invalid value: ") + it->dump() + ", expected u32 for `" + key + "`");
    return *v;
}

}  // namespace

std::expected<FrontendEvent, std::string> frontend_event_from_json(const json& value) {
    if (!value.is_object())
        return std::unexpected(std::string("invalid type: ") + json_kind_name(value) + ", expected struct FrontendEvent");
    FrontendEvent ev;
    auto level = need_string(value, "level");
    if (!level) return std::unexpected(level.error());
    ev.level = *level;
    auto event = need_string(value, "event");
    if (!event) return std::unexpected(event.error());
    ev.event = *event;
    auto args = value.find("arguments");
    if (args == value.end()) return std::unexpected(std::string("missing field `arguments`"));
    if (!args->is_array()) return std::unexpected(std::string("invalid type: ") + json_kind_name(*args) + ", expected a sequence for `arguments`");
    for (const auto& a : *args) {
        if (!a.is_string())
            return std::unexpected(std::string("invalid type: ") + json_kind_name(a) + ", expected a string in `arguments`");
        ev.arguments.push_back(a.get<std::string>());
    }
    auto message = need_string(value, "message");
    if (!message) return std::unexpected(message.error());
    ev.message = *message;
    auto frames = value.find("frames");
    if (frames == value.end()) return std::unexpected(std::string("missing field `frames`"));
    if (!frames->is_array()) return std::unexpected(std::string("invalid type: ") + json_kind_name(*frames) + ", expected a sequence for `frames`");
    for (const auto& f : *frames) {
        if (!f.is_object()) return std::unexpected(std::string("invalid type: ") + json_kind_name(f) + ", expected struct Frame");
        Frame fr;
        auto file = need_string(f, "file");
        if (!file) return std::unexpected(file.error());
        fr.file = *file;
        auto line = need_u32(f, "line");
        if (!line) return std::unexpected(line.error());
        fr.line = *line;
        auto column = need_u32(f, "column");
        if (!column) return std::unexpected(column.error());
        fr.column = *column;
        ev.frames.push_back(std::move(fr));
    }
    return ev;
}

std::expected<std::vector<FrontendEvent>, std::string> parse_frontend_events(std::string_view text) {
    auto parsed = parse_strict(text);
    if (!parsed) return std::unexpected(parsed.error().message);
    if (!parsed->is_array())
        return std::unexpected(std::string("invalid type: ") + json_kind_name(*parsed) + ", expected a sequence");
    std::vector<FrontendEvent> out;
    for (const auto& item : *parsed) {
        auto ev = frontend_event_from_json(item);
        if (!ev) return std::unexpected(ev.error());
        out.push_back(std::move(*ev));
    }
    return out;
}

}  // namespace tsr
