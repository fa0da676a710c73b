#include "subtitle/subtitle_host.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "common/panic.hpp"
#include "common/process_end.hpp"

namespace tsr {

namespace {

SubtitleResult fail(std::string_view message) { return std::unexpected(std::string(message)); }

template <class F>
std::thread spawn_thread(const char* what, F&& body) {
    try {
        return std::thread(std::forward<F>(body));
    } catch (const std::system_error& e) {
        panic(std::string("cannot start the ") + what + " thread: " + e.what());
    }
}

void run_stdout_writer(WriterReceiver items, std::shared_ptr<ByteWriter> output,
                       const std::function<void()>& on_write_failure) {
    while (auto item = items.recv()) {
        if (std::holds_alternative<WriterStop>(*item)) return;
        if (!write_event_frame(*output, std::get<Event>(*item))) {
            if (!on_write_failure) end_process(ExitCode::Failure);
            on_write_failure();
            return;
        }
    }
}

struct ReaderArgs {
    ChannelReceiver<SubtitleResult> startup;
    WriterSender writer;
    RenderCommandSender commands;
    std::uint64_t initialize_id = 0;
    std::shared_ptr<ByteReader> input;
    std::chrono::milliseconds startup_wait;
    std::chrono::milliseconds reply_wait;
};

// The reader's error, or nothing when it stopped in order.
std::optional<std::string> read_and_dispatch(ReaderArgs& a) {
    auto startup = a.startup.recv_for(a.startup_wait);
    if (!startup) return std::string(kInitTimeoutMessage);
    if (!send_event(a.writer, event::Reply{a.initialize_id, *startup})) return std::string(kEventQueueFailedMessage);
    if (!*startup) return startup->error();

    while (true) {
        auto request = read_request_frame(*a.input);
        if (!request) return std::string(kInvalidMessageMessage);
        if (!*request) return std::nullopt;
        const std::uint64_t id = (*request)->id;
        const bool shutdown = std::holds_alternative<command::Shutdown>((*request)->command);
        const Command& command = (*request)->command;
        const bool only_replied = refusal_only_replied(command) ||
                                  (!std::holds_alternative<command::Initialize>(command) && !check_request(command));
        auto result = dispatch_request(std::move((*request)->command), a.commands, a.reply_wait);
        if (id != 0 && !send_event(a.writer, event::Reply{id, result})) return std::string(kEventQueueFailedMessage);
        if (shutdown) return std::nullopt;
        // A refused check or a refused change is only answered: the client
        // may try something else and the overlay goes on.
        if (!result && refusal_ends_reading(only_replied, result.error())) return result.error();
    }
}

void run_stdin_reader(ReaderArgs args) {
    if (auto error = read_and_dispatch(args)) (void)send_event(args.writer, event::Fault{*error});
    (void)post_render_command(args.commands, {command::Shutdown{}, {}});
    // The channel ends go with `args`, which also ends a render loop that
    // waits for commands.
}

}  // namespace

SubtitleResult run_subtitle_host(std::shared_ptr<ByteReader> input, std::shared_ptr<ByteWriter> output,
                                 RenderThread& render, const SubtitleHostOptions& options) {
    // Nothing is written until the first frame has been read: a client that
    // sends nothing readable gets nothing back.
    auto first = read_request_frame(*input);
    if (!first) return fail(kInitUnreadableMessage);
    if (!*first) return fail(kInitMissingMessage);
    Request initialize = std::move(**first);

    auto [writer, writer_items] = make_channel<WriterItem>(kWriterChannelCapacity);
    std::thread writer_thread =
        spawn_thread("writer", [items = std::move(writer_items), output, hook = options.on_write_failure]() mutable {
            run_stdout_writer(std::move(items), std::move(output), hook);
        });

    SubtitleResult result;
    const auto* init = std::get_if<command::Initialize>(&initialize.command);
    if (!init) {
        result = fail(kInitInvalidMessage);
    } else if (init->protocol != kSubtitleProtocolNumber || init->version != kSubtitleProtocolVersion) {
        result = fail(kVersionMismatchMessage);
    } else if (auto valid = validate_render_settings(init->settings); !valid) {
        result = valid;
    } else {
        auto [command_sender, command_receiver] = make_channel<RenderRequest>(kRenderCommandCapacity);
        auto [startup_sender, startup_receiver] = make_channel<SubtitleResult>(1);
        auto wakeup = std::make_shared<RenderWakeup>();

        ReaderArgs reader{std::move(startup_receiver), writer, RenderCommandSender{std::move(command_sender), wakeup},
                          initialize.id, input, options.startup_wait, options.reply_wait};
        // Never joined: it may sit in a read of standard input when the
        // program ends.
        spawn_thread("reader", [args = std::move(reader)]() mutable { run_stdin_reader(std::move(args)); }).detach();

        result = render.run(RenderThreadContext{writer, init->settings, std::move(command_receiver),
                                                std::move(startup_sender), std::make_shared<RenderStage>(),
                                                std::make_shared<PublishedVisibility>(), std::move(wakeup)});
    }

    // The last two sends wait for room so a passing backlog cannot lose them.
    if (!result) writer.send(WriterItem(Event(event::Fault{result.error()})));
    writer.send(WriterItem(WriterStop{}));
    writer.reset();
    writer_thread.join();
    return result;
}

std::uint32_t effective_overlay_height(const RenderSettings& s) {
    if (s.cable_enabled && (s.me_enabled || s.streamer_mode)) return s.overlay_height;
    // Never negative and at most three quarters of 2^32, so it fits the cast.
    const float scaled = std::round(static_cast<float>(s.overlay_height) * 0.75f);
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(scaled), 70);
}

}  // namespace tsr
