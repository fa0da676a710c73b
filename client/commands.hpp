#pragma once
// Page-command routing: the fixed table of the client's own commands, the
// argument reader that produces the shell's argument errors, and the
// dispatcher that starts each handler where its row says (inline on the
// window thread, or as a task on the asynchronous runtime, optionally with a
// blocking job on the runtime's blocking pool).
//
// Wiring a handler is one line where the owning module is set up:
//     dispatcher.set_handler("get_settings", [state](CommandCall& call) { ... });
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/window_thread.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/task_runtime.hpp"
#include "platform/webview_shell.hpp"

namespace tsr {

enum class CommandRun { WindowThread, Task, TaskWithBlockingPool };

// The subsystem that answers a command; used to name what is missing while a
// subsystem is not part of the build yet.
enum class Capability {
    Shell,
    Shutdown,
    Bootstrap,
    MainWindow,
    DiagnosticsUpload,
    LinksClipboardUpdate,
    WebRuntime,
    Settings,
    KeyCapture,
    Account,
    Session,
    PhoneBinding,
    Announcements,
    ServiceRequests,
    AudioDevices,
    Translation,
    SubtitleOverlay,
    VirtualCable,
    VoiceAndSharing,
};

std::string_view capability_name(Capability capability);

struct CommandEntry {
    std::string_view name;
    CommandRun run;
    std::string_view args;  // the keys the page passes, comma-separated
    Capability owner;
};

inline constexpr std::size_t kCommandNameMin = 5;
inline constexpr std::size_t kCommandNameMax = 36;

std::span<const CommandEntry> command_table();
// Exact, byte-for-byte lookup; names outside 5..36 bytes are never commands.
const CommandEntry* find_command(std::string_view name);

// The failure text of a command whose subsystem is not in this build.
std::string unavailable_text(const CommandEntry& entry);

// Reads a handler's arguments. Errors are the shell's texts:
//   "command NAME missing required key KEY"
//   "invalid args `KEY` for command `NAME`: MESSAGE"
class CommandArgs {
  public:
    CommandArgs(std::string command, json args) : command_(std::move(command)), args_(std::move(args)) {}

    // A required key; null is a value of the wrong type, not a missing key.
    template <class T>
    tsr::Result<T> get(std::string_view key) const;

    // An optional key: absent or null gives nullopt.
    template <class T>
    tsr::Result<std::optional<T>> get_optional(std::string_view key) const;

    // A required key read by the given reader, which returns the value or the
    // reader's message.
    template <class F>
    auto read(std::string_view key, F reader) const -> decltype(reader(std::declval<const json&>())) {
        const json* v = find(key);
        if (!v) return std::unexpected(missing(key));
        auto r = reader(*v);
        if (!r) return std::unexpected(invalid(key, r.error()));
        return r;
    }

    const json& raw() const { return args_; }
    const std::string& command() const { return command_; }

    std::string missing(std::string_view key) const;
    std::string invalid(std::string_view key, std::string_view message) const;

  private:
    const json* find(std::string_view key) const;

    std::string command_;
    json args_;
};

// Conversions from JSON values; the error is the reader's message.
tsr::Result<bool> json_to_bool(const json& v);
tsr::Result<std::string> json_to_string(const json& v);
tsr::Result<std::uint32_t> json_to_u32(const json& v);
tsr::Result<std::uint64_t> json_to_u64(const json& v);
tsr::Result<std::int64_t> json_to_i64(const json& v);
tsr::Result<double> json_to_f64(const json& v);
// An array of integers 0 to 255.
tsr::Result<std::vector<std::uint8_t>> json_to_bytes(const json& v);
tsr::Result<std::vector<std::string>> json_to_strings(const json& v);
// An object whose members are all texts.
tsr::Result<std::map<std::string, std::string>> json_to_string_map(const json& v);

template <class T>
tsr::Result<T> json_to(const json& v) {
    if constexpr (std::is_same_v<T, bool>) return json_to_bool(v);
    else if constexpr (std::is_same_v<T, std::string>) return json_to_string(v);
    else if constexpr (std::is_same_v<T, std::uint32_t>) return json_to_u32(v);
    else if constexpr (std::is_same_v<T, std::uint64_t>) return json_to_u64(v);
    else if constexpr (std::is_same_v<T, std::int64_t>) return json_to_i64(v);
    else if constexpr (std::is_same_v<T, double>) return json_to_f64(v);
    else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return json_to_bytes(v);
    else if constexpr (std::is_same_v<T, std::vector<std::string>>) return json_to_strings(v);
    else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) return json_to_string_map(v);
    else if constexpr (std::is_same_v<T, json>) return v;
    else static_assert(sizeof(T) == 0, "no JSON reader for this type");
}

template <class T>
tsr::Result<T> CommandArgs::get(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    auto r = json_to<T>(*v);
    if (!r) return std::unexpected(invalid(key, r.error()));
    return r;
}

template <class T>
tsr::Result<std::optional<T>> CommandArgs::get_optional(std::string_view key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = json_to<T>(*v);
    if (!r) return std::unexpected(invalid(key, r.error()));
    return std::optional<T>(std::move(*r));
}

using CommandResult = tsr::Result<ordered_json>;

// A reply of the service handed on as the command's reply.
CommandResult reply_from(const tsr::Result<json>& reply);

// What a handler sees of one invocation.
struct CommandCall {
    const CommandEntry& entry;
    CommandArgs args;
    std::string window;               // label of the calling window
    platform::Shell* shell = nullptr; // window operations must run on the window thread
    TaskRuntime* runtime = nullptr;

    // The blocking part of a coroutine handler: runs on the blocking pool
    // while the handler suspends, so no worker waits for it.
    template <class F>
    auto co_blocking(std::string_view action, F job)
        -> boost::asio::awaitable<tsr::Result<std::invoke_result_t<F>>> {
        auto joined = co_await runtime->async_blocking(std::move(job));
        if (!joined) co_return std::unexpected(TaskRuntime::join_failure_text(action, joined.error()));
        co_return joined;
    }

    // Window operations from a coroutine handler: runs `fn` on the window
    // thread and resumes with its result, holding no worker meanwhile. Fails
    // with kWindowThreadStopped when the window thread will not run it.
    template <class F>
    auto window_thread(F fn) -> boost::asio::awaitable<WindowThreadResult<F>> {
        return tsr::window_thread(shell, std::move(fn));
    }
};

using CommandHandler = std::function<CommandResult(CommandCall&)>;
// A handler that waits for locks, jobs or the window thread: a coroutine on
// the runtime's workers, which it never blocks.
using AsyncCommandHandler = std::function<boost::asio::awaitable<CommandResult>(CommandCall&)>;

// An already-failed answer, for a coroutine handler whose arguments were
// refused before it had anything to wait for.
boost::asio::awaitable<CommandResult> fail_now(std::string text);

// A handler body that takes locks or waits for threads, run on the blocking
// pool: a task worker never parks on a lock.
boost::asio::awaitable<CommandResult> on_blocking_pool(CommandCall& call, std::function<CommandResult()> job);

// One call of an own command, as the shell delivers it.
struct Invocation {
    std::string name;
    json args = json::object();
    std::string window;
    platform::Reply reply;
};

class CommandDispatcher {
  public:
    // Every command of the table starts with a handler that answers with
    // `unavailable_text`.
    CommandDispatcher(TaskRuntime& runtime, platform::Shell* shell);

    // Replaces the handler of a command of the table; a name outside the
    // table is a programming error.
    void set_handler(std::string_view name, CommandHandler handler);
    // The same for a coroutine handler; only for rows that run as tasks.
    void set_async_handler(std::string_view name, AsyncCommandHandler handler);
    bool has_handler(std::string_view name) const;
    // Commands still answered with `unavailable_text`.
    std::vector<std::string_view> unavailable_commands() const;

    // True when the name is an own command (the handler now owns the
    // invocation and answers it), false otherwise. Called on the window
    // thread; window-thread handlers have answered when it returns.
    bool dispatch_command(Invocation invocation);

    // Where a handler's stray exception is written, besides standard error;
    // set before the first dispatch.
    using FailureLog = std::function<void(std::string_view tag, std::string_view message)>;
    void set_failure_log(FailureLog log);

  private:
    struct Handlers {
        CommandHandler plain;
        AsyncCommandHandler async;
    };

    using SharedFailureLog = std::shared_ptr<const FailureLog>;
    static void run_handler(const CommandHandler& handler, const CommandEntry& entry, Invocation& inv,
                            platform::Shell* shell, TaskRuntime* runtime, const SharedFailureLog& log);
    static boost::asio::awaitable<void> run_async_handler(AsyncCommandHandler handler, const CommandEntry* entry,
                                                          Invocation inv, platform::Shell* shell, TaskRuntime* runtime,
                                                          SharedFailureLog log);

    TaskRuntime& runtime_;
    platform::Shell* shell_;
    std::map<std::string_view, Handlers> handlers_;  // keys point into the table
    SharedFailureLog failure_log_;
};

// The handlers of the commands that belong to the routing itself:
// dev_log_enabled, record_dev_frontend_events, record_diagnostic_event; a
// handler's stray exception goes to the profile's client log.
void register_routing_commands(CommandDispatcher& dispatcher, std::string storage_id);

}  // namespace tsr
