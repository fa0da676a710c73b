#include "subtitle/render_thread.hpp"

#include <array>

namespace tsr {

void answer(ReplySlot& slot, SubtitleResult result) {
    slot.try_send(std::move(result));
    slot.reset();
}

std::string_view render_command_label(const RenderCommand& command) {
    static constexpr std::array<std::string_view, std::variant_size_v<RenderCommand>> labels = {
        "应用字幕样式",     // Design
        "校验固定字幕高度", // ValidateFixed
        "显示或隐藏字幕",   // Show
        "启用翻译字幕锁定", // BeginTranslation
        "切换字幕锁定",     // ToggleLock
        "调整翻译字幕",     // LiveEdit
        "显示字幕调整框",   // Hover
        "应用字幕设置",     // Settings
        "更新字幕",         // Translation
        "切换字幕调整模式", // Setup
        "显示字幕调整框",   // RevealSetup
        "调整字幕尺寸",     // SetupGeometry
        "重置字幕位置",     // ResetPosition
        "恢复字幕位置",     // RestorePosition
        "关闭字幕窗口",     // Shutdown
    };
    return labels[command.index()];
}

ReplySlot* reply_slot_of(RenderCommand& command) {
    return std::visit(
        [](auto& c) -> ReplySlot* {
            if constexpr (requires { c.reply; })
                return &c.reply;
            else
                return nullptr;
        },
        command);
}

SubtitleResult send_event(const WriterSender& writer, Event event) {
    if (!writer.try_send(WriterItem(std::move(event)))) return std::unexpected(std::string(kEventQueueFailedMessage));
    return {};
}

void RenderStage::set(std::string_view label) {
    std::lock_guard lock(mu_);
    label_.assign(label);
}

std::string RenderStage::get() const {
    std::lock_guard lock(mu_);
    return label_;
}

std::optional<bool> PublishedVisibility::get() const {
    std::lock_guard lock(mu_);
    return visible_;
}

void PublishedVisibility::set(bool visible) {
    std::lock_guard lock(mu_);
    visible_ = visible;
}

void RenderWakeup::publish(Wake wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
}

SubtitleResult RenderWakeup::wake() const {
    Wake wake;
    {
        std::lock_guard lock(mu_);
        wake = wake_;
    }
    // Nothing published means there is no render thread to wake.
    if (!wake) return std::unexpected(std::string("no render thread is running"));
    return wake();
}

SubtitleResult post_render_command(const RenderCommandSender& sender, RenderCommand command) {
    if (!sender.channel.try_send(std::move(command))) return std::unexpected(std::string(kRenderStoppedMessage));
    auto woken = sender.wakeup ? sender.wakeup->wake() : SubtitleResult(std::unexpected(std::string("no wake-up")));
    if (!woken) return std::unexpected(std::string(kWakeFailedPrefix) + woken.error());
    return {};
}

}  // namespace tsr
