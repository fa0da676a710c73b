#include "client/diagnostics.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "common/panic.hpp"
#include "common/process_end.hpp"
#include "common/result.hpp"
#include "platform/clock.hpp"
#include "platform/fatal_signal.hpp"
#include "platform/fd.hpp"
#include "platform/files.hpp"
#include "platform/known_folders.hpp"

namespace tsr {

namespace {

// Appends and cuts are serialised so a cut cannot drop a line that another
// thread appended between the cut's read and its rewrite.
std::mutex& log_file_mutex() {
    static std::mutex m;
    return m;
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

tsr::Result<std::string> read_log_tail(std::string_view storage_id, std::uint64_t max_bytes) {
    auto bytes = platform::read_file_tail(log_file_path(storage_id), max_bytes);
    if (!bytes) return std::unexpected(bytes.error().description());
    return utf8_lossy(*bytes);
}

void append_log_line(std::string_view storage_id, std::string_view tag, std::string_view message) {
    const auto path = log_file_path(storage_id);
    (void)platform::create_folders(path.parent_path());

    std::string line = std::to_string(platform::unix_seconds(platform::system_clock().system_now()));
    line += ' ';
    line += redact_log_text(tag, kLogTagMaxChars);
    line += ' ';
    line += redact_log_text(message, kLogMessageMaxChars);
    line += '\n';

    std::lock_guard lock(log_file_mutex());
    // The log cannot hold its own failure: it goes to the error output, once
    // for each new reason.
    static std::string last_refusal;
    auto refused = [&](const platform::SystemError& e) {
        std::string text = "client log " + path.string() + " not written: " +
                           (e.code == ELOOP ? std::string("it is a symbolic link, which is never followed")
                                            : e.description());
        if (text != last_refusal) std::fprintf(stderr, "%s\n", text.c_str());
        last_refusal = std::move(text);
    };
    // What stands at the name is sized, never followed: a link or a pipe
    // there is refused by the open below.
    if (auto info = platform::file_info(path);
        info && info->type == platform::FileType::Regular && info->size > kLogCutThresholdBytes) {
        if (auto tail = read_log_tail(storage_id, kLogKeepBytes)) {
            if (auto fd = platform::open_file(path, platform::OpenFor::Truncate))
                (void)platform::write_all(fd->get(), *tail);
            else
                return refused(fd.error());
        }
    }
    auto fd = platform::open_file(path, platform::OpenFor::Append);
    if (!fd) return refused(fd.error());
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

}  // namespace tsr
