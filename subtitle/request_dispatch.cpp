/*
 * Takes a command from the reader thread through check, trimming of its texts, posting and, where
 * one is due, the wait for the answer. Refused data returns before anything is queued. A reply
 * slot travels inside the request while its receiving end stays here, so an answer or a dropped
 * request ends the wait. The last two functions then sort errors into those that are only replied
 * and those that end the reading.
 */
#include "subtitle/request_dispatch.hpp"

#include <algorithm>
#include <optional>

#include "common/overloaded.hpp"
#include "subtitle/caption_cut.hpp"

namespace tsr {

namespace {

SubtitleResult fail(std::string_view message) { return std::unexpected(std::string(message)); }

// No design is valid input and passes unchecked.
SubtitleResult check_design(const std::optional<SubtitleDesign>& design) {
    if (design) return validate_subtitle_design(*design);
    return {};
}

// Every text a lane may draw is bounded here, on the reader thread, before the
// render thread queues, lays out or caches it.
void bound_drawn_texts(Command& command) {
    auto* t = std::get_if<command::Translation>(&command);
    if (!t) return;
    SubtitleEvent& e = t->event;
    bound_caption_text(e.en);
    bound_caption_text(e.zh);
    bound_caption_text(e.message);
    if (e.display_en) bound_caption_text(*e.display_en);
}

}  // namespace

// The first failure wins.
SubtitleResult check_request(const Command& command) {
    return std::visit(
        Overloaded{
            [](const command::Initialize&) { return fail(kAlreadyInitializedMessage); },
            [](const command::Design& c) { return check_design(c.design); },
            [](const command::Settings& c) { return validate_render_settings(c.settings); },
            [](const command::ValidateFixed& c) {
                if (auto s = validate_render_settings(c.settings); !s) return s;
                return check_design(c.design);
            },
            [](const command::SetupGeometry& c) {
                if (!setup_geometry_in_range(c.geometry)) return fail(kInvalidSetupGeometryMessage);
                return SubtitleResult{};
            },
            [](const auto&) { return SubtitleResult{}; },
        },
        command);
}

SubtitleResult dispatch_request(Command command, const RenderCommandSender& sender,
                                std::chrono::milliseconds reply_wait) {
    if (auto checked = check_request(command); !checked) return checked;
    bound_drawn_texts(command);
    // Fixed before posting, so both waits draw on one budget: if room in the channel takes 1200 ms
    // of 3000, at most 1800 ms remain for the answer.
    const auto deadline = std::chrono::steady_clock::now() + reply_wait;
    auto left = [&] {
        // Past the deadline the difference is negative; it becomes zero, so recv_for gets no
        // negative wait.
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds{0});
    };

    RenderRequest request{std::move(command), {}};
    std::optional<ChannelReceiver<SubtitleResult>> answer_end;
    if (render_thread_answers(request.command)) {
        // One place is enough for the single answer, so the render thread need not wait for the
        // dispatcher to read it.
        auto [tx, rx] = make_channel<SubtitleResult>(1);
        // The only sender moves into the request. Keeping a copy here would hold the channel open,
        // and a request dropped unanswered would be noticed only at the deadline.
        request.reply = std::move(tx);
        answer_end.emplace(std::move(rx));
    }
    if (auto posted = post_render_command(sender, std::move(request), reply_wait); !posted) return posted;
    if (!answer_end) return {};

    auto result = answer_end->recv_for(left());
    // Reached both when time runs out and when the slot closes empty. Giving up withdraws nothing:
    // a request still queued can take effect later.
    if (!result) return fail(kRenderTimeoutMessage);
    return std::move(*result);
}

// Show, SetupGeometry, ResetPosition and RestorePosition are answered too, but fall to the generic
// case, so their refusal ends the reading. A command added to the protocol does the same until it
// is listed here.
bool refusal_only_replied(const Command& command) {
    return std::visit(Overloaded{
                          // Refused before they change anything; a failure
                          // after a change ends the render loop by itself.
                          [](const command::Design&) { return true; },
                          [](const command::ValidateFixed&) { return true; },
                          [](const command::Settings&) { return true; },
                          [](const command::LiveEdit&) { return true; },
                          [](const command::BeginTranslation&) { return true; },
                          [](const command::Setup&) { return true; },
                          [](const command::RevealSetup&) { return true; },
                          [](const auto&) { return false; },
                      },
                      command);
}

bool refusal_ends_reading(bool only_replied, std::string_view error) {
    // Errors are told apart by their text, so these constants must stay the very ones that posting
    // and waiting return. A Design refused with another text gives false; the same Design with the
    // timeout text gives true.
    return !only_replied || error == kRenderTimeoutMessage || error == kRenderStoppedMessage;
}

}  // namespace tsr
