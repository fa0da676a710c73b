#pragma once
// Passes each command after Initialize on to the render thread, and waits for
// its answer when the render thread gives one.
#include <chrono>
#include <string_view>

#include "common/subtitle_protocol.hpp"
#include "subtitle/render_thread.hpp"

namespace tsr {

inline constexpr std::string_view kAlreadyInitializedMessage = "字幕组件已初始化。";
inline constexpr std::string_view kInvalidSetupGeometryMessage = "字幕尺寸无效。";

inline constexpr std::chrono::milliseconds kRenderReplyWait{3000};

// The check of a command's data before it is posted.
SubtitleResult check_request(const Command& command);

// Checks the command's data, posts it and, for commands the render thread
// answers, waits for the answer. Room in a full channel and the answer are
// waited for within one `reply_wait` from the start, so a render thread that
// stalls is found in that time whatever it stalls on. Nothing is posted when a
// check fails. The other commands succeed as soon as they are queued.
SubtitleResult dispatch_request(Command command, const RenderCommandSender& sender,
                                std::chrono::milliseconds reply_wait = kRenderReplyWait);

// Whether a refusal of this command by the render thread is only answered,
// the reader going on: the commands whose refusals leave the renderer as it
// was. Refused data (check_request) is only answered for every command but
// a second Initialize. A render thread that stopped or did not answer in time
// ends the reader whatever the command.
bool refusal_only_replied(const Command& command);
bool refusal_ends_reading(bool only_replied, std::string_view error);

}  // namespace tsr
