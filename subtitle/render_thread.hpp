#pragma once
// Where the host meets the render thread: the requests the reader thread
// posts to it, the channels and shared records the host hands over, and the
// interface the drawing code implements. The render thread runs on the main
// thread and owns everything it draws; the host only reaches it through these.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/channel.hpp"
#include "common/subtitle_protocol.hpp"

namespace tsr {

inline constexpr std::size_t kWriterChannelCapacity = 256;
inline constexpr std::size_t kRenderCommandCapacity = 256;

inline constexpr std::string_view kEventQueueFailedMessage = "字幕通信已断开或积压。";
inline constexpr std::string_view kRenderStoppedMessage = "字幕渲染已停止。";
inline constexpr std::string_view kRenderTimeoutMessage = "字幕渲染操作超时。";
inline constexpr std::string_view kWakeFailedPrefix = "唤醒字幕窗口失败：";

// The answer of the render thread to one command: sent once, then dropped.
// Dropping it unanswered closes the slot empty.
using ReplySlot = ChannelSender<SubtitleResult>;

// Sends the one answer; a dispatcher that already gave up, or an empty slot,
// is not an error.
void answer(ReplySlot& slot, SubtitleResult result);

// One command on its way to the render thread: the pipe's own record, and a
// slot for the commands whose answer the dispatcher waits for. The reader
// thread also posts a Shutdown when it stops reading.
struct RenderRequest {
    Command command;
    ReplySlot reply;  // empty: nobody waits
};

// The phrase the render thread records while it handles the command.
std::string_view render_command_label(const Command& command);

// Whether the render thread answers the command; the others are done once
// queued. Initialize is never posted.
bool render_thread_answers(const Command& command);

// ---- Writer channel ----

struct WriterStop {};
using WriterItem = std::variant<Event, WriterStop>;
using WriterSender = ChannelSender<WriterItem>;
using WriterReceiver = ChannelReceiver<WriterItem>;

// Whether the event only tells the client the newest of something (the
// window's visibility, place and size, the live-edit box, the history panel):
// once the next of its kind is sent, a queued one tells nothing more.
bool tells_newest_state(const Event& event);

// Queues an event for the writer thread without waiting. An event that tells
// the newest state takes the place of a queued one of its kind, so that a
// client reading slower than the overlay changes finds only events that each
// still matter; the channel fills only with those.
SubtitleResult send_event(const WriterSender& writer, Event event);

// ---- Shared records ----

// The label of what the render thread is doing, named when it fails.
class RenderStage {
  public:
    void set(std::string_view label);
    std::string get() const;

  private:
    mutable std::mutex mu_;
    std::string label_;
};

// The last visibility sent to the client in a State event.
class PublishedVisibility {
  public:
    std::optional<bool> get() const;
    void set(bool visible);

  private:
    mutable std::mutex mu_;
    std::optional<bool> visible_;
};

// How a posted command wakes the render thread. The render thread publishes
// its wake-up before it reports a successful start; a loop that blocks on the
// command channel itself publishes one that does nothing.
class RenderWakeup {
  public:
    using Wake = std::function<SubtitleResult()>;
    void publish(Wake wake);
    // The error is the system's text; the caller puts the prefix in front.
    SubtitleResult wake() const;

  private:
    mutable std::mutex mu_;
    Wake wake_;
};

struct RenderCommandSender {
    ChannelSender<RenderRequest> channel;
    std::shared_ptr<RenderWakeup> wakeup;
};

// Queues the request, waiting up to `room_wait` for room, then wakes the
// render thread. A busy render thread is not a stopped one: only a closed
// channel answers that rendering stopped, and a channel still full after the
// wait is a render thread that did not answer in time. Either way the request
// (and its reply slot) is dropped.
SubtitleResult post_render_command(const RenderCommandSender& sender, RenderRequest request,
                                   std::chrono::milliseconds room_wait = std::chrono::milliseconds{0});

// ---- The seam ----

struct RenderThreadContext {
    WriterSender writer;
    RenderSettings settings;  // already validated
    ChannelReceiver<RenderRequest> commands;
    // Exactly one start-up result goes here.
    ChannelSender<SubtitleResult> startup;
    std::shared_ptr<RenderStage> stage;
    std::shared_ptr<PublishedVisibility> visibility;
    std::shared_ptr<RenderWakeup> wakeup;
};

class RenderThread {
  public:
    virtual ~RenderThread() = default;
    // Runs on the calling (main) thread until the render loop ends: success at
    // Shutdown or when every command sender is gone, else the error text.
    virtual SubtitleResult run(RenderThreadContext context) = 0;
};

}  // namespace tsr
