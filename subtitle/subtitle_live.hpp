#pragma once
// The state of the two caption lanes (teammates and the user): which lanes are
// shown for the settings, each lane's queue and its modes, the caption texts
// and live caption models rebuilt from the queues, the resets, the design in
// force, and the measuring behind the stacked live card. Render thread only.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "common/subtitle_protocol.hpp"
#include "subtitle/caption_cut.hpp"
#include "subtitle/caption_model.hpp"
#include "subtitle/caption_skin.hpp"
#include "subtitle/subtitle_queue.hpp"

namespace tsr {

inline constexpr std::string_view kBlankCaptionText = "—";
inline constexpr std::chrono::milliseconds kCardMotion{240};
inline constexpr std::size_t kTeammateHistoryLength = 6;

// Per lane: the partial turn in progress and the sequences already settled.
struct TurnTracker {
    struct PendingTurn {
        std::uint64_t seq = 0;
        std::string turn_id;
    };
    bool committed = false;
    std::uint64_t committed_seq = 0;
    std::optional<PendingTurn> pending;
    std::set<std::uint64_t> cleared_seqs;
    std::uint64_t highest_seq = 0;
    std::uint64_t min_seq = 0;  // partials below it are refused
};

struct RememberedMe {
    std::string original;
    std::string translated;
    bool anchor = false;
};

struct MeTurnWidth {
    std::string turn_id;
    float width = 0;
};

// The status cards of each lane, shown while it has no caption of its own.
inline constexpr std::uint8_t kTeamPaused = 0;
inline constexpr std::uint8_t kTeamWaiting = 1;
inline constexpr std::uint8_t kTeamShowing = 2;
inline constexpr std::uint8_t kTeamIdle = 3;
inline constexpr std::uint8_t kTeamError = 4;
inline constexpr std::uint8_t kMeNone = 0;
inline constexpr std::uint8_t kMeIdle = 1;
inline constexpr std::uint8_t kMeListening = 2;
inline constexpr std::uint8_t kMeReleased = 3;
inline constexpr std::uint8_t kMeShowing = 4;
inline constexpr std::uint8_t kMeError = 5;

struct LaneState {
    TurnTracker team_turns;
    TurnTracker me_turns;
    // The two caption pairs of the stacked live card; the second is also the
    // me lane's last caption event in dual mode. The third is drawing's.
    std::array<std::optional<SubtitleEvent>, 3> remembered_events;
    bool anchor_state = false;  // drawing's, forgotten with the remembered events
    std::uint64_t anchor_generation = 0;
    std::deque<SubtitleEvent> history;  // teammate finals, newest first
    CaptionModel team_caption;
    CaptionModel me_caption;
    SubtitleQueue team_queue;
    SubtitleQueue me_queue;
    std::string team_en, team_zh, me_en, me_zh;
    RenderSettings settings;
    std::optional<SubtitleDesign> design;
    std::optional<RememberedMe> remembered_me;
    std::optional<MeTurnWidth> me_turn_width;
    Instant team_updated_at{};
    bool me_anchor = false;
    bool pressed = false;          // the talk key is held
    bool blocked = false;          // the screenshot panel covers the caption
    bool session_running = false;
    bool mic_paused = false;       // dual mode: the microphone is paused
    std::uint64_t me_highest_seq = 0;
    std::uint64_t me_revision = 0;  // counts the me lane's rebuilds
    std::uint8_t team_status = kTeamWaiting;
    std::uint8_t me_status = kMeNone;
    // The most graphemes a caption line keeps when it is built for drawing
    // (keep_caption_tail): the frame layout lowers it for a caption that
    // would outgrow the screen.
    std::size_t caption_keep = kCaptionGraphemeLimit;
};

// The teammate lane rolls up line by line for video subtitles, unless the
// stacked live card (dual mode without the cable) takes over.
bool team_queue_joined_lines(const RenderSettings& settings);
// `video_subtitles` on with the teammate queue in joined-lines mode.
bool video_subtitle_mode(const LaneState& lanes);
bool live_card_in_use(const RenderSettings& settings);

// The user's own finals show their display text on the original line.
const std::string& original_line_text(const SubtitleEvent& event);

LaneState create_lane_state(const RenderSettings& settings, Instant now);
void store_render_settings(LaneState& lanes, const RenderSettings& settings);

struct VisibleLanes {
    bool team = false;
    bool me = false;
    bool operator==(const VisibleLanes&) const = default;
};
VisibleLanes visible_lanes(const LaneState& lanes);

SubtitleDesign effective_design(const LaneState& lanes);
std::optional<SubtitleDesign> design_snapshot(const LaneState& lanes);

void update_team_lane(LaneState& lanes, Instant now);
void update_me_lane(LaneState& lanes, Instant now);
bool refresh_me_lane(LaneState& lanes, Instant now);
void reset_team_lane(LaneState& lanes);
void reset_me_lane(LaneState& lanes);
void reset_all_lanes(LaneState& lanes);
void commit_pending_turn(TurnTracker& tracker);
void drop_partial_subtitle(LaneState& lanes);

// Keeps the newest `kTeammateHistoryLength` teammate finals.
void remember_teammate_final(LaneState& lanes, const SubtitleEvent& event);

struct TextSize {
    float width = 0;
    float height = 0;
};
// One caption line laid out with its rows, as `measure_text_line` measures it.
platform::TextLayoutResult layout_caption_line(CaptionTools& tools, const std::optional<SubtitleDesign>& design,
                                               std::string_view text, CaptionRole role, float scale, float max_width);
// One caption line at a maximum width (at least 1 DIP); an empty text is
// measured as "字" so an empty line keeps the height of one Chinese line.
tsr::Result<TextSize> measure_text_line(CaptionTools& tools, const std::optional<SubtitleDesign>& design,
                                                       std::string_view text, CaptionRole role, float scale,
                                                       float max_width);

// A card's content box for an available width, in DIP.
struct ContentBox {
    float left = 0;
    float top = 0;
    float width = 0;
    // Below the captions: the brand label's room, and at least the top inset.
    float bottom_reserve = 0;
    float row_gap = 0;
};
// `metrics` is the skin's label metrics; `rows` its row metrics (unused by the
// plain card and the themes with fixed boxes).
ContentBox skin_content_box(const std::optional<SubtitleDesign>& design, const ScaleMetrics& metrics,
                            const SkinRowMetrics& rows, float available_width);

// The card's move from one height to another.
struct LayoutTransition {
    float from = 0;
    float to = 0;
    std::optional<Instant> start;
    std::chrono::nanoseconds duration = kCardMotion;
    std::optional<Instant> last_change;
};
bool is_layout_animating(const LayoutTransition& transition, Instant now);
// The height drawn at `now`, eased out (cubic) over the move.
float transition_height(const LayoutTransition& transition, Instant now);

// The stacked live card's memory between frames.
struct LiveCardCache {
    std::optional<std::vector<float>> rows;
    std::uint64_t anchor_generation = 0;
    LayoutTransition motion;
};

// The line-scroll state of one drawn caption line.
struct LineScroll {
    std::string text;
    float text_height = 0;
    float start = 0;
    float target = 0;
    std::optional<Instant> began;
};
struct LineScrollKey {
    Lane lane = Lane::Team;
    std::uint8_t slot = 0;  // 0 translated line, 1 original line
    auto operator<=>(const LineScrollKey&) const = default;
};
using LineScrollTable = std::map<LineScrollKey, LineScroll>;

// The part of the renderer's state the lanes, the fixed canvas and the reveal
// work on; drawing keeps the rest beside it.
struct RendererState {
    LaneState lanes;
    bool content_overflow = false;
    LiveCardCache live_card;
    LineScrollTable line_scroll;
};

FrameLayoutResult measure_caption_pair(RendererState& state, CaptionTools& tools, float available_width, Instant now);

struct TypecardPair {
    std::string_view en;
    std::string_view zh;
};
tsr::Result<bool> measure_typecard_pair(CaptionTools& tools, const RendererState& state,
                                                       const SubtitleDesign& design, TypecardPair texts,
                                                       float max_width, float available_height, float scale);

}  // namespace tsr
