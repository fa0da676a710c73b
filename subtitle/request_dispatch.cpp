#include "subtitle/request_dispatch.hpp"

#include <algorithm>
#include <optional>

#include "common/overloaded.hpp"

namespace tsr {

namespace {

SubtitleResult fail(std::string_view message) { return std::unexpected(std::string(message)); }

SubtitleResult check_design(const std::optional<SubtitleDesign>& design) {
    if (design) return validate_subtitle_design(*design);
    return {};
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
                const auto& g = c.geometry;
                if (!overlay_width_in_range(g.width) || !overlay_scale_in_range(g.scale))
                    return fail(kInvalidSetupGeometryMessage);
                return SubtitleResult{};
            },
            [](const auto&) { return SubtitleResult{}; },
        },
        command);
}

SubtitleResult dispatch_request(Command command, const RenderCommandSender& sender,
                                std::chrono::milliseconds reply_wait) {
    if (auto checked = check_request(command); !checked) return checked;
    const auto deadline = std::chrono::steady_clock::now() + reply_wait;
    auto left = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds{0});
    };

    RenderRequest request{std::move(command), {}};
    std::optional<ChannelReceiver<SubtitleResult>> answer_end;
    if (render_thread_answers(request.command)) {
        auto [tx, rx] = make_channel<SubtitleResult>(1);
        request.reply = std::move(tx);
        answer_end.emplace(std::move(rx));
    }
    if (auto posted = post_render_command(sender, std::move(request), reply_wait); !posted) return posted;
    if (!answer_end) return {};

    auto result = answer_end->recv_for(left());
    if (!result) return fail(kRenderTimeoutMessage);
    return std::move(*result);
}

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
    return !only_replied || error == kRenderTimeoutMessage || error == kRenderStoppedMessage;
}

}  // namespace tsr
