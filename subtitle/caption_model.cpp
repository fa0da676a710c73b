/*
 * Keeps a live caption's text in step with incoming events and works out how far each newly
 * appended piece has faded in. An update first settles whether the utterance is still the same,
 * then compares each line with its stored text to add or drop reveal steps. Those steps hold
 * UTF-16 ranges, so they are valid only for the text stored beside them.
 */
#include "subtitle/caption_model.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace tsr {

std::optional<CaptionIdentity> caption_identity(const SubtitleEvent& e) {
    if (!e.turn_id || !e.client_turn_seq) return std::nullopt;
    return CaptionIdentity{*e.turn_id, *e.client_turn_seq, e.source};
}

void reset_caption_model(CaptionModel& model) { model = CaptionModel{}; }

std::uint32_t utf16_length(std::string_view text) {
    std::uint32_t units = 0;
    for (std::size_t pos = 0; pos < text.size();) units += decode_utf8_at(text, pos) > 0xFFFF ? 2 : 1;
    return units;
}

float reveal_opacity(const RevealStep& step, Instant now) {
    const double elapsed = std::chrono::duration<double, std::milli>(now - step.at).count();
    const double progress = std::clamp(elapsed / static_cast<double>(kRevealFade.count()), 0.0, 1.0);
    return static_cast<float>(0.25 + 0.75 * progress);
}

void prune_reveal_steps(std::vector<RevealStep>& steps, Instant now) {
    // A step exactly 80 ms old goes, the exact opposite of the test in active_reveal_steps. Its
    // opacity is already 1, so dropping it changes nothing visible.
    std::erase_if(steps, [&](const RevealStep& s) { return s.at + kRevealFade <= now; });
}

std::vector<RevealStep> active_reveal_steps(const std::vector<RevealStep>& steps, Instant now) {
    std::vector<RevealStep> active;
    std::ranges::copy_if(steps, std::back_inserter(active), [&](const RevealStep& s) { return s.at + kRevealFade > now; });
    return active;
}

std::vector<RevealStep> clone_reveal_steps(const std::vector<RevealStep>& steps) { return steps; }

void update_caption_text(RevealText& line, std::string_view text, Instant now) {
    if (text == line.text) return;
    if (text.starts_with(line.text)) {
        prune_reveal_steps(line.steps, now);
        // Must run before the text is replaced, since the start is the old length: "ab" growing to
        // "abcd" adds start 2, length 2. An empty line counts as extended, so its first text fades
        // in whole.
        line.steps.push_back({now, utf16_length(line.text), utf16_length(text.substr(line.text.size()))});
    } else {
        line.steps.clear();
    }
    line.text.assign(text);
}

void update_text_style_state(CaptionModel& model, const SubtitleEntry& first, std::string_view en,
                             std::string_view zh, bool partial, Instant now) {
    auto identity = caption_identity(first.event);
    // An event without an identity resets the model on every call, so each of its partial texts
    // fades in from the start again.
    if (!identity || identity != model.identity) {
        reset_caption_model(model);
        model.identity = std::move(identity);
    }
    if (partial) {
        update_caption_text(model.en, en, now);
        update_caption_text(model.zh, zh, now);
    } else {
        model.en = RevealText{std::string(en), {}};
        model.zh = RevealText{std::string(zh), {}};
    }
}

}  // namespace tsr
