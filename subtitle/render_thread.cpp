/*
 * Moves commands to the render thread and events to the writer thread over channels, and keeps the
 * small records the threads share. A command is queued first and the wake-up is called after it,
 * so a woken loop finds something to take. One table, indexed by the command's place in the
 * variant, gives both the stage label and whether a reply is due. Each shared record copies its
 * value in or out under its own mutex.
 */
#include "subtitle/render_thread.hpp"

#include <algorithm>
#include <array>

namespace tsr {

void answer(ReplySlot& slot, SubtitleResult result) {
    slot.try_send(std::move(result));
    // Dropping the sender ends the slot's use: the waiting side sees it closed, and a later call
    // meets an empty slot.
    slot.reset();
}

namespace {

// The static_assert below finds a missing row by its empty label, but not two rows in the wrong
// order: those compile and swap the labels and reply rules of their commands.
struct RenderCommandRow {
    std::string_view label;
    // True makes dispatch_request attach a slot and wait, so the render loop must then answer, or
    // the dispatch ends in the timeout error.
    bool answered;
};

// In the order of Command.
constexpr std::array<RenderCommandRow, std::variant_size_v<Command>> kRenderCommands = {{
    {"初始化字幕组件", false},    // Initialize, never posted
    {"应用字幕样式", true},       // Design
    {"应用字幕设置", true},       // Settings
    {"校验固定字幕高度", true},   // ValidateFixed
    {"更新字幕", false},          // Translation
    {"显示或隐藏字幕", true},     // Show
    {"启用翻译字幕锁定", true},   // BeginTranslation
    {"切换字幕锁定", false},      // ToggleLock
    {"调整翻译字幕", true},       // LiveEdit
    {"显示字幕调整框", false},    // Hover
    {"切换字幕调整模式", true},   // Setup
    {"显示字幕调整框", true},     // RevealSetup
    {"调整字幕尺寸", true},       // SetupGeometry
    {"重置字幕位置", true},       // ResetPosition
    {"恢复字幕位置", true},       // RestorePosition
    {"关闭字幕窗口", false},      // Shutdown
}};
// A command added to the protocol needs its row.
static_assert(std::ranges::none_of(kRenderCommands, [](const RenderCommandRow& r) { return r.label.empty(); }));

}  // namespace

std::string_view render_command_label(const Command& command) { return kRenderCommands[command.index()].label; }

bool render_thread_answers(const Command& command) { return kRenderCommands[command.index()].answered; }

bool tells_newest_state(const Event& e) {
    return std::holds_alternative<event::State>(e) || std::holds_alternative<event::SetupGeometry>(e) ||
           std::holds_alternative<event::LiveFrame>(e) || std::holds_alternative<event::History>(e) ||
           std::holds_alternative<event::Bounds>(e) || std::holds_alternative<event::PositionChanged>(e);
}

SubtitleResult send_event(const WriterSender& writer, Event event) {
    const bool newest_only = tells_newest_state(event);
    const std::size_t kind = event.index();
    auto superseded = [&](const WriterItem& queued) {
        const Event* e = std::get_if<Event>(&queued);
        // Only the kind counts, not the content: a queued State saying visible gives way to one
        // saying hidden. A WriterStop gives null here and so keeps its place.
        return newest_only && e && e->index() == kind;
    };
    if (!writer.try_send_replacing(WriterItem(std::move(event)), superseded))
        return std::unexpected(std::string(kEventQueueFailedMessage));
    return {};
}

void RenderStage::set(std::string_view label) {
    std::lock_guard lock(mu_);
    label_.assign(label);
}

// Returned as a copy made under the lock; a reference would let the caller read the text while set
// rewrites it.
std::string RenderStage::get() const {
    std::lock_guard lock(mu_);
    return label_;
}

// Empty until the first set, which tells "nothing sent yet" from "hidden".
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
        // Copied out so that the callback runs without the lock: a slow wake-up then holds up no
        // publish, and one that calls publish itself cannot deadlock.
        wake = wake_;
    }
    // Nothing published means there is no render thread to wake.
    if (!wake) return std::unexpected(std::string("no render thread is running"));
    return wake();
}

SubtitleResult post_render_command(const RenderCommandSender& sender, RenderRequest request,
                                   std::chrono::milliseconds room_wait) {
    switch (sender.channel.send_for(std::move(request), room_wait)) {
        case SendOutcome::Sent: break;
        case SendOutcome::Full: return std::unexpected(std::string(kRenderTimeoutMessage));
        case SendOutcome::Closed: return std::unexpected(std::string(kRenderStoppedMessage));
    }
    // The request is already in the channel here, so a failed wake-up does not take it back: the
    // caller gets an error, yet the command may still be handled.
    auto woken = sender.wakeup ? sender.wakeup->wake() : SubtitleResult(std::unexpected(std::string("no wake-up")));
    TSR_TRY_PREFIXED(kWakeFailedPrefix, woken);
    return {};
}

}  // namespace tsr
