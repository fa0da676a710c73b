#pragma once
// The subtitle pipe between the client and tessarin-subtitle: the records it
// carries, the requests and events, their JSON forms and the frames around
// them. Both programs use this one module, so they cannot drift apart.
//
// A frame is a 32-bit little-endian length (1 to 1 MiB) and that many bytes of
// compact UTF-8 JSON. Unions are written as the bare variant name when the
// variant has no data, else as an object with the name as its only key.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/byte_stream.hpp"
#include "common/json_fwd.hpp"
#include "common/result.hpp"
#include "common/subtitle_design.hpp"

namespace tsr {

inline constexpr std::uint32_t kSubtitleProtocolNumber = 11;
inline constexpr std::string_view kSubtitleProtocolVersion = "3.7.0";
inline constexpr std::uint32_t kMaxSubtitleFrameLength = 1'048'576;

// Internal texts of the frame code; users only see the callers' messages.
inline constexpr std::string_view kFrameTooLarge = "subtitle frame too large";
inline constexpr std::string_view kInvalidFrameLength = "invalid subtitle frame length";

inline constexpr std::string_view kFixedHeightOutOfRangeMessage = "固定字幕高度须在 160–2160 像素之间。";
inline constexpr std::string_view kInvalidRenderSettingsMessage = "字幕设置无效。";

// ---- Records -------------------------------------------------------------

// The renderer's view of the user's settings (snake_case keys).
struct RenderSettings {
    bool video_subtitles = false;
    bool me_enabled = false;
    bool cable_enabled = false;
    bool streamer_mode = false;
    bool streamer_dual_subtitle_enabled = false;
    std::string communication_language;
    std::string overlay_lock_shortcut;
    std::string teammate_pause_shortcut;
    std::uint32_t overlay_width = 0;
    std::uint32_t overlay_height = 0;
    std::optional<std::uint32_t> overlay_fixed_height;
    std::uint32_t overlay_scale = 0;
    std::uint32_t overlay_opacity = 0;
    std::string overlay_cable_color;
    std::string overlay_me_color;

    bool operator==(const RenderSettings&) const = default;
};

SubtitleResult validate_render_settings(const RenderSettings& settings);
ordered_json serialize_render_settings(const RenderSettings& settings);
tsr::Result<RenderSettings> parse_render_settings(const json& value);

struct SpeechSpan {
    std::int64_t started_at_ms = 0;
    std::int64_t ended_at_ms = 0;
    std::uint64_t continuity = 0;

    bool operator==(const SpeechSpan&) const = default;
};

// One translation-session event on its way to the caption lanes.
struct SubtitleEvent {
    std::string kind;
    std::optional<std::string> state;
    std::string source;
    std::string en;
    std::optional<std::string> display_en;
    std::string zh;
    std::string message;
    std::optional<bool> running;
    std::optional<std::string> turn_id;
    std::optional<std::uint64_t> client_turn_seq;
    std::optional<SpeechSpan> speech;

    bool operator==(const SubtitleEvent&) const = default;
};

struct SetupMode {
    bool resizable = false;
    bool operator==(const SetupMode&) const = default;
};

struct SetupGeometry {
    std::uint32_t width = 0;
    std::uint32_t scale = 0;
    bool operator==(const SetupGeometry&) const = default;
};

// The sizes a design may take: what the renderer accepts and the client keeps.
inline constexpr bool setup_geometry_in_range(const SetupGeometry& g) {
    return overlay_width_in_range(g.width) && overlay_scale_in_range(g.scale);
}

// Also the content of the subtitle position file.
struct OverlayPosition {
    std::int32_t x = 0;
    std::int32_t bottom = 0;
    bool operator==(const OverlayPosition&) const = default;
};

struct OverlayBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;
    bool operator==(const OverlayBounds&) const = default;
};

struct HistoryRow {
    std::string primary;
    std::string secondary;
    std::string tag;
    bool operator==(const HistoryRow&) const = default;
};

// The teammate-history panel; camelCase keys, since it goes on to the page.
struct HistoryOverlay {
    std::optional<SubtitleDesign> design;
    bool enabled = false;
    std::vector<HistoryRow> rows;
    std::string font_id;
    float scale = 1.0f;
    float margin_x = 0.0f;
    float margin_y = 0.0f;
    float spacing = 0.0f;
    float tag_width = 0.0f;
    float radius = 0.0f;
    std::string background;
    std::string color;
    std::string secondary_color;
    std::string tag_color;
    float inset_x = 0.0f;
    float inset_y = 0.0f;

    bool operator==(const HistoryOverlay&) const = default;
};

struct LiveEditStyle {
    SubtitleDesign design;
    bool operator==(const LiveEditStyle&) const = default;
};
struct LiveEditScale {
    std::uint32_t scale = 0;
    bool operator==(const LiveEditScale&) const = default;
};
using LiveEditChange = std::variant<LiveEditStyle, LiveEditScale>;

enum class RendererAction { StopTranslation };

ordered_json serialize_subtitle_event(const SubtitleEvent& event);
tsr::Result<SubtitleEvent> parse_subtitle_event(const json& value);
ordered_json serialize_history_overlay(const HistoryOverlay& overlay);
tsr::Result<HistoryOverlay> parse_history_overlay(const json& value);
ordered_json serialize_overlay_position(const OverlayPosition& position);
tsr::Result<OverlayPosition> parse_overlay_position(const json& value);
ordered_json serialize_live_edit_change(const LiveEditChange& change);
// Exactly one key, "Style" (a design) or "Scale" (an unsigned 32-bit integer).
tsr::Result<LiveEditChange> parse_live_edit_change(const json& value);
tsr::Result<RendererAction> parse_renderer_action(const json& value);

// ---- Requests ------------------------------------------------------------

namespace command {
struct Initialize {
    std::uint32_t protocol = 0;
    std::string version;
    RenderSettings settings;
    bool operator==(const Initialize&) const = default;
};
struct Design {
    std::optional<SubtitleDesign> design;
    bool operator==(const Design&) const = default;
};
struct Settings {
    RenderSettings settings;
    bool operator==(const Settings&) const = default;
};
struct ValidateFixed {
    RenderSettings settings;
    std::optional<SubtitleDesign> design;
    bool operator==(const ValidateFixed&) const = default;
};
struct Translation {
    SubtitleEvent event;
    bool operator==(const Translation&) const = default;
};
struct Show {
    bool visible = false;
    bool operator==(const Show&) const = default;
};
struct BeginTranslation {
    bool operator==(const BeginTranslation&) const = default;
};
struct ToggleLock {
    bool operator==(const ToggleLock&) const = default;
};
struct LiveEdit {
    LiveEditChange change;
    bool operator==(const LiveEdit&) const = default;
};
struct Hover {
    bool hover = false;
    bool operator==(const Hover&) const = default;
};
struct Setup {
    std::optional<SetupMode> mode;
    bool operator==(const Setup&) const = default;
};
struct RevealSetup {
    bool operator==(const RevealSetup&) const = default;
};
struct SetupGeometry {
    tsr::SetupGeometry geometry;
    bool operator==(const SetupGeometry&) const = default;
};
struct ResetPosition {
    bool operator==(const ResetPosition&) const = default;
};
struct RestorePosition {
    OverlayPosition position;
    bool operator==(const RestorePosition&) const = default;
};
struct Shutdown {
    bool operator==(const Shutdown&) const = default;
};
}  // namespace command

// In the protocol's fixed order.
using Command = std::variant<command::Initialize, command::Design, command::Settings, command::ValidateFixed,
                             command::Translation, command::Show, command::BeginTranslation, command::ToggleLock,
                             command::LiveEdit, command::Hover, command::Setup, command::RevealSetup,
                             command::SetupGeometry, command::ResetPosition, command::RestorePosition,
                             command::Shutdown>;

std::string_view command_name(const Command& command);
// Whether the client sends the command with an id and waits for its Reply.
bool command_asks_reply(const Command& command);

struct Request {
    std::uint64_t id = 0;  // 0: no reply wanted
    Command command;
    bool operator==(const Request&) const = default;
};

// ---- Events --------------------------------------------------------------

namespace event {
struct Reply {
    std::uint64_t id = 0;
    SubtitleResult result;
    bool operator==(const Reply&) const = default;
};
struct State {
    bool visible = false;
    bool operator==(const State&) const = default;
};
struct SetupGeometry {
    tsr::SetupGeometry geometry;
    bool operator==(const SetupGeometry&) const = default;
};
struct LiveTools {
    std::optional<SubtitleDesign> design;
    bool operator==(const LiveTools&) const = default;
};
struct LiveSaved {
    SubtitleDesign design;
    bool operator==(const LiveSaved&) const = default;
};
// Left, top, right, bottom of the caption box in the window, DIP.
struct LiveFrame {
    std::array<std::int32_t, 4> rect{};
    bool operator==(const LiveFrame&) const = default;
};
struct CaptionPressed {
    std::int32_t x = 0;
    std::int32_t y = 0;
    double scale = 1.0;
    bool operator==(const CaptionPressed&) const = default;
};
struct History {
    HistoryOverlay overlay;
    bool operator==(const History&) const = default;
};
struct Bounds {
    OverlayBounds bounds;
    bool operator==(const Bounds&) const = default;
};
struct PositionChanged {
    OverlayPosition position;
    bool operator==(const PositionChanged&) const = default;
};
struct Action {
    RendererAction action = RendererAction::StopTranslation;
    bool operator==(const Action&) const = default;
};
struct Fault {
    std::string message;
    bool operator==(const Fault&) const = default;
};
}  // namespace event

// In the protocol's fixed order.
using Event = std::variant<event::Reply, event::State, event::SetupGeometry, event::LiveTools, event::LiveSaved,
                           event::LiveFrame, event::CaptionPressed, event::History, event::Bounds,
                           event::PositionChanged, event::Action, event::Fault>;

std::string_view event_name(const Event& event);

// ---- JSON bodies ---------------------------------------------------------

// Compact JSON, keys in declaration order. Text that is not valid UTF-8 is
// written with U+FFFD in place of the bad bytes.
std::string encode_request(const Request& request);
std::string encode_event(const Event& event);

// One JSON value with only white space after it.
tsr::Result<Request> decode_request(std::string_view body);
tsr::Result<Event> decode_event(std::string_view body);

// ---- Frames --------------------------------------------------------------

// The frame for `body`, or kFrameTooLarge.
tsr::Result<std::string> make_subtitle_frame(std::string_view body);

// Writes one whole frame (nothing when the body is too large) and flushes
// when asked.
SubtitleResult write_subtitle_frame(ByteWriter& out, std::string_view body, bool flush);

// One frame body; nullopt when the stream ended cleanly before the first
// byte. An end inside a frame is an error.
tsr::Result<std::optional<std::string>> read_subtitle_frame_body(ByteReader& in);

// Client side: requests to the renderer's standard input, events from its
// standard output.
SubtitleResult write_subtitle_command(ByteWriter& renderer_input, const Request& request);
tsr::Result<std::optional<Event>> read_subtitle_frame(ByteReader& renderer_output);

// Renderer side.
tsr::Result<std::optional<Request>> read_request_frame(ByteReader& input);
SubtitleResult write_event_frame(ByteWriter& output, const Event& event);

}  // namespace tsr
