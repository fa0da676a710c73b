#pragma once
// One caption lane's queue: which received subtitles are on screen now. It
// orders them by the client's turn sequence, lets a final replace the partials
// of its turn, keeps its backlog bounded by letting the oldest unseen lines
// go, admits waiting entries only while the lane's text fits and keeps each
// final on screen long enough to be read.
// Render thread only; the caller passes the instant and the fit test.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/subtitle_protocol.hpp"

namespace tsr {

// A monotonic reading with nanosecond resolution; absence is std::nullopt.
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kMaxQueueEntries = 256;
inline constexpr std::uint64_t kMaxQueueTextBytes = 4'194'304;
inline constexpr std::size_t kMaxRememberedFinalIds = 1'024;
inline constexpr std::uint64_t kMaxRememberedFinalBytes = 4'194'304;
inline constexpr std::chrono::milliseconds kFinalMinimumDwell{1000};
inline constexpr std::chrono::milliseconds kSentenceTime{5000};

// Whether the joined original (`en`) and translated (`zh`) texts fit the
// lane, or the text layout's error.
using FitAnswer = tsr::Result<bool>;
using FitTest = std::function<FitAnswer(std::string_view en, std::string_view zh)>;

// Changed: the visible entries or a visible text changed, so the lane must be
// rebuilt. Or the error text.
using QueueResult = tsr::Result<bool>;

struct SubtitleEntry {
    SubtitleEvent event;
    std::string last_drawn_text;  // continuity mode only
    Instant received_at{};
    Instant first_received_at{};
    std::optional<Instant> final_shown_at;
    std::optional<Instant> text_changed_at;  // continuity mode only
    bool partial = false;                    // created from a partial; never changed
};

struct SubtitleQueue {
    std::vector<SubtitleEntry> visible;  // oldest first
    std::deque<SubtitleEntry> pending;   // by client_turn_seq
    std::unordered_set<std::string> recent_final_ids;
    std::deque<std::string> recent_final_order;
    std::uint64_t recent_final_bytes = 0;
    std::optional<Instant> dwell_clock;
    bool joined_lines = false;
    bool continuity_mode = false;
    bool replace_due = false;
    // Set by drawing once it has tested the visible entries against the
    // current fit; a design or settings change clears it.
    bool fit_checked = false;
};

// The two mode flags are never both set; neither is plain mode.
SubtitleQueue make_subtitle_queue(bool joined_lines, bool continuity_mode);

bool is_final_subtitle(const SubtitleEvent& event);
// Both turn ids present, non-empty and equal, and the sequences equal (or both absent).
bool same_turn_and_seq(const SubtitleEvent& a, const SubtitleEvent& b);
// Alphabetic, or a numeric general category.
bool is_meaningful_char(char32_t c);
std::uint64_t event_text_bytes(const SubtitleEvent& event);

// Past 256 entries or 4 MiB of text the oldest waiting lines go, then the
// oldest on screen: a live caption is worth its newest lines, and lines that
// piled up faster than they can be read will never be read. The only error
// is the fit test's.
QueueResult enqueue_subtitle(SubtitleQueue& queue, SubtitleEvent event, Instant now, const FitTest& fits);
QueueResult advance_subtitle_queue(SubtitleQueue& queue, Instant now, const FitTest& fits);
QueueResult drop_lane_partials(SubtitleQueue& queue, const SubtitleEvent* reference, Instant now,
                               const FitTest& fits);

struct ShownFinal {
    SubtitleEvent event;
    std::uint32_t display_latency_ms = 0;  // from its first arrival, at most 120,000
};
// After a frame that drew the lane: stamps the entries, returns the finals drawn
// for the first time.
std::vector<ShownFinal> mark_shown_subtitles(SubtitleQueue& queue, Instant now);

// A lane nobody can see: what it shows counts as drawn now, and each waiting
// entry takes the lane at once instead of waiting out the reading time, so
// only the newest captions stay and the backlog never grows. A visible
// partial still holds the lane until its final. The finals counted as drawn
// are appended to `shown`.
QueueResult skip_unseen_subtitles(SubtitleQueue& queue, Instant now, const FitTest& fits,
                                  std::vector<ShownFinal>& shown);

std::optional<Instant> next_queue_deadline(const SubtitleQueue& queue);
void clear_subtitle_queue(SubtitleQueue& queue);
bool final_turn_already_seen(const SubtitleQueue& queue, const SubtitleEvent& event);
std::size_t count_unshown_finals(const SubtitleQueue& queue);

struct LaneTexts {
    std::string en;
    std::string zh;
};
LaneTexts join_lane_texts(const SubtitleQueue& queue);
std::optional<SubtitleEvent> joined_lane_event(const SubtitleQueue& queue);
FitAnswer fits_with_next_pending(const SubtitleQueue& queue, const SubtitleEntry& next, const FitTest& fits);
std::vector<SubtitleEntry> split_visible_tail(SubtitleQueue& queue, std::size_t index);

}  // namespace tsr
