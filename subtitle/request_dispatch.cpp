#include "subtitle/request_dispatch.hpp"

#include <optional>

#include "common/overloaded.hpp"

namespace tsr {

namespace {

SubtitleResult fail(std::string_view message) { return std::unexpected(std::string(message)); }

SubtitleResult check_design(const std::optional<SubtitleDesign>& design) {
    if (design) return validate_subtitle_design(*design);
    return {};
}

// The check that runs before a command is posted; the first failure wins.
SubtitleResult check_command(const Command& command) {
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

// Initialize never gets here: its check always fails.
RenderCommand to_render_command(Command&& command, ReplySlot slot) {
    return std::visit(
        Overloaded{
            [](command::Initialize&&) -> RenderCommand { return render::Shutdown{}; },
            [&](command::Design&& c) -> RenderCommand { return render::Design{std::move(c.design), std::move(slot)}; },
            [&](command::Settings&& c) -> RenderCommand {
                return render::Settings{std::move(c.settings), std::move(slot)};
            },
            [&](command::ValidateFixed&& c) -> RenderCommand {
                return render::ValidateFixed{std::move(c.settings), std::move(c.design), std::move(slot)};
            },
            [](command::Translation&& c) -> RenderCommand { return render::Translation{std::move(c.event)}; },
            [&](command::Show&& c) -> RenderCommand { return render::Show{c.visible, std::move(slot)}; },
            [&](command::BeginTranslation&&) -> RenderCommand { return render::BeginTranslation{std::move(slot)}; },
            [](command::ToggleLock&&) -> RenderCommand { return render::ToggleLock{}; },
            [&](command::LiveEdit&& c) -> RenderCommand {
                return render::LiveEdit{std::move(c.change), std::move(slot)};
            },
            [](command::Hover&& c) -> RenderCommand { return render::Hover{c.hover}; },
            [&](command::Setup&& c) -> RenderCommand { return render::Setup{c.mode, std::move(slot)}; },
            [&](command::RevealSetup&&) -> RenderCommand { return render::RevealSetup{std::move(slot)}; },
            [&](command::SetupGeometry&& c) -> RenderCommand {
                return render::SetupGeometry{c.geometry.width, c.geometry.scale, std::move(slot)};
            },
            [&](command::ResetPosition&&) -> RenderCommand { return render::ResetPosition{std::move(slot)}; },
            [&](command::RestorePosition&& c) -> RenderCommand {
                return render::RestorePosition{c.position.x, c.position.bottom, std::move(slot)};
            },
            [](command::Shutdown&&) -> RenderCommand { return render::Shutdown{}; },
        },
        std::move(command));
}

}  // namespace

SubtitleResult dispatch_request(Command command, const RenderCommandSender& sender,
                                std::chrono::milliseconds reply_wait) {
    if (auto checked = check_command(command); !checked) return checked;

    // Whether an answer is awaited follows from the render command's own type.
    RenderCommand render_command = to_render_command(std::move(command), ReplySlot{});
    std::optional<ChannelReceiver<SubtitleResult>> answer_end;
    if (ReplySlot* slot = reply_slot_of(render_command)) {
        auto [tx, rx] = make_channel<SubtitleResult>(1);
        *slot = std::move(tx);
        answer_end.emplace(std::move(rx));
    }
    if (auto posted = post_render_command(sender, std::move(render_command)); !posted) return posted;
    if (!answer_end) return {};

    auto result = answer_end->recv_for(reply_wait);
    if (!result) return fail(kRenderTimeoutMessage);
    return std::move(*result);
}

}  // namespace tsr
