#pragma once
// The client log: one plain-text file per storage profile, written line by
// line, redacted before anything reaches the disk, and cut to its newest half
// megabyte once it passes a million bytes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/log_text.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"

namespace tsr {

inline constexpr std::size_t kLogTagMaxChars = 80;
inline constexpr std::size_t kLogMessageMaxChars = 1200;
inline constexpr std::uintmax_t kLogCutThresholdBytes = 1'000'000;
inline constexpr std::uintmax_t kLogKeepBytes = 500'000;
inline constexpr std::size_t kLogQueueCapacity = 64;

struct LogQueueEntry {
    std::string storage_id;
    std::string tag;
    std::string message;
};

using LogQueue = BoundedChannel<LogQueueEntry>;

std::filesystem::path log_file_path(std::string_view storage_id);

void append_log_line(std::string_view storage_id, std::string_view tag, std::string_view message);

void queue_trace_event(std::string_view storage_id, std::string_view tag, std::string_view text);

tsr::Result<std::string> read_log_tail(std::string_view storage_id, std::uint64_t max_bytes);

// Starts the log writer when none runs, and points the panic hook and the
// fatal-signal line at the profile's log.
void init_diagnostics(std::string_view storage_id);

// Closes the writer's queue and waits until what it held is written; trace
// events are dropped until the next `init_diagnostics`.
void stop_diagnostics();

// The 64-entry queue and the "send-diagnostics" thread that empties it.
struct LogWriter {
    std::shared_ptr<LogQueue> queue;
    platform::NamedThread thread;
    // Closes the queue and joins the thread once the queue is drained.
    void stop();
};
// nullopt when the thread cannot be started.
std::optional<LogWriter> start_log_writer();

// Writes queued entries until the queue is closed and drained.
void run_log_writer(LogQueue& queue);

// Logs every broken invariant under the tag "panic", then hands it to the
// hook that was installed before. Fatal signals get one signal-safe line.
void install_panic_hook(std::string_view storage_id);

}  // namespace tsr
