#include "client/diagnostics.hpp"

#include <atomic>
#include <mutex>

#include "common/panic.hpp"
#include "common/process_end.hpp"
#include "platform/clock.hpp"
#include "platform/fatal_signal.hpp"
#include "platform/fd.hpp"
#include "platform/known_folders.hpp"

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

// The running writer; empty while none runs. Queued entries are written
// before `stop_diagnostics` returns.
struct WriterState {
    // At the process's end too, what was queued is written before the writer goes.
    ~WriterState() {
        if (writer) writer->stop();
    }
    std::mutex mu;
    std::optional<LogWriter> writer;
    std::string storage_id;  // of the panic hook's lines, the latest start's
    bool hook_installed = false;
    bool drained_at_end = false;  // registered with end_process
};

WriterState& writer_state() {
    static WriterState state;
    return state;
}

// Read without the state's lock by every trace event.
std::atomic<std::shared_ptr<LogQueue>> g_trace_queue;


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
    auto fd = platform::open_file(log_file_path(storage_id), platform::OpenFor::Read);
    if (!fd) return std::unexpected(fd.error().description());
    auto bytes = platform::read_file_tail(fd->get(), max_bytes);
    if (!bytes) return std::unexpected(bytes.error().description());
    return utf8_lossy(*bytes);
}

void append_log_line(std::string_view storage_id, std::string_view tag, std::string_view message) {
    const auto path = log_file_path(storage_id);
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);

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
            if (auto fd = platform::open_file(path, platform::OpenFor::Truncate)) (void)platform::write_all(fd->get(), *tail);
        }
    }
    auto fd = platform::open_file(path, platform::OpenFor::Append);
    if (!fd) return;
    (void)platform::write_all(fd->get(), line);
}

void LogWriter::stop() {
    if (queue) queue->close();
    thread.join();
}

std::optional<LogWriter> start_log_writer() {
    auto queue = std::make_shared<LogQueue>(kLogQueueCapacity);
    // Linux thread names hold 15 bytes: "send-diagnostics" loses its last letter.
    auto thread = platform::NamedThread::start("send-diagnostics", [queue] { run_log_writer(*queue); });
    if (!thread) return std::nullopt;
    return LogWriter{std::move(queue), std::move(*thread)};
}

void run_log_writer(LogQueue& queue) {
    while (auto entry = queue.recv()) append_log_line(entry->storage_id, entry->tag, entry->message);
}

void queue_trace_event(std::string_view storage_id, std::string_view tag, std::string_view text) {
    const auto queue = g_trace_queue.load(std::memory_order_acquire);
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
    (void)platform::log_fatal_signals_to(log_file_path(id), "panic fatal signal");
}

void init_diagnostics(std::string_view storage_id) {
    auto& state = writer_state();
    std::lock_guard lock(state.mu);
    if (!state.writer) {
        state.writer = start_log_writer();
        if (state.writer) g_trace_queue.store(state.writer->queue, std::memory_order_release);
    }
    if (!state.drained_at_end) {
        state.drained_at_end = true;
        on_process_end(stop_diagnostics);
    }
    if (state.storage_id == storage_id && state.hook_installed) return;
    state.storage_id = std::string(storage_id);
    (void)platform::log_fatal_signals_to(log_file_path(storage_id), "panic fatal signal");
    if (state.hook_installed) return;
    state.hook_installed = true;
    PanicHook previous = take_panic_hook();
    set_panic_hook([previous](const PanicInfo& info) {
        std::string id;
        {
            auto& s = writer_state();
            std::lock_guard lock(s.mu);
            id = s.storage_id;
        }
        append_log_line(id, "panic", describe_panic(info));
        if (previous) previous(info);
    });
}

void stop_diagnostics() {
    auto& state = writer_state();
    std::optional<LogWriter> writer;
    {
        std::lock_guard lock(state.mu);
        writer = std::exchange(state.writer, std::nullopt);
        g_trace_queue.store(nullptr, std::memory_order_release);
    }
    if (writer) writer->stop();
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
