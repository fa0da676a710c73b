#pragma once
// A lane's live caption: its two lines as last shown, the pieces of text
// appended lately (each fades in over 80 ms), and which utterance they belong
// to. Render thread only.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "subtitle/subtitle_queue.hpp"

namespace tsr {

inline constexpr std::chrono::milliseconds kRevealFade{80};

// One appended piece: when, and its range in the line's UTF-16 text.
struct RevealStep {
    Instant at{};
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    bool operator==(const RevealStep&) const = default;
};

struct RevealText {
    std::string text;
    std::vector<RevealStep> steps;  // oldest first
};

struct CaptionIdentity {
    std::string turn_id;
    std::uint64_t client_turn_seq = 0;
    std::string source;
    bool operator==(const CaptionIdentity&) const = default;
};

struct CaptionModel {
    RevealText en;  // original line
    RevealText zh;  // translated line
    std::optional<CaptionIdentity> identity;
    bool finalized = false;  // the me lane's plain-mode final has been applied
};

// Present only for an event with both a turn id and a sequence.
std::optional<CaptionIdentity> caption_identity(const SubtitleEvent& event);

void reset_caption_model(CaptionModel& model);

// Number of UTF-16 code units of a UTF-8 text.
std::uint32_t utf16_length(std::string_view text);

// Opacity of a step at `now`: 25 % when it appears, full after 80 ms.
float reveal_opacity(const RevealStep& step, Instant now);

void prune_reveal_steps(std::vector<RevealStep>& steps, Instant now);
std::vector<RevealStep> active_reveal_steps(const std::vector<RevealStep>& steps, Instant now);
std::vector<RevealStep> clone_reveal_steps(const std::vector<RevealStep>& steps);

// A text that extends the line appends one step; any other change empties
// the steps.
void update_caption_text(RevealText& line, std::string_view text, Instant now);

// A new utterance restarts the model; partial captions grow with reveal
// steps, final ones are set at once.
void update_text_style_state(CaptionModel& model, const SubtitleEntry& first, std::string_view en,
                             std::string_view zh, bool partial, Instant now);

}  // namespace tsr
