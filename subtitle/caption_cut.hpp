#pragma once
// Captions too long for the screen keep their newest text: the oldest part
// is cut at a grapheme boundary and an ellipsis stands in for it. The service
// bounds a line only by the pipe's frame, so every caption that is laid out
// passes through here first.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "subtitle/caption_model.hpp"

namespace tsr {

// No screen shows more of one caption line: a full work area of the smallest
// type holds a few thousand graphemes. It bounds the cost of laying a line
// out; the window's own limit usually cuts far earlier.
inline constexpr std::size_t kCaptionGraphemeLimit = 4096;
// No line of the widest card holds more: a longer text never fits on one.
inline constexpr std::size_t kOneLineGraphemeLimit = 1024;
inline constexpr std::string_view kCaptionEllipsis = "…";

struct CaptionTail {
    std::string text;
    std::size_t dropped_bytes = 0;  // of the original text; 0 when nothing was cut
};

// The last `keep` graphemes behind an ellipsis; a text of no more than
// `keep` graphemes comes back unchanged.
CaptionTail keep_caption_tail(std::string_view text, std::size_t keep);

// The longest tail behind an ellipsis whose JSON string form (quotes left
// out) takes at most `json_bytes`; the whole text when it fits. Cut at a
// grapheme boundary like keep_caption_tail.
std::string keep_tail_within_json(std::string_view text, std::size_t json_bytes);
// The bytes of the text inside a JSON string: escapes counted, quotes not.
std::size_t json_string_bytes(std::string_view text);

// Whether the text has more than `n` graphemes; counts no further than that.
bool more_graphemes_than(std::string_view text, std::size_t n);

// The reveal steps of `original` moved onto its tail: steps in the dropped
// part go, a step across the cut keeps its part after it.
std::vector<RevealStep> tail_reveal_steps(std::string_view original, const CaptionTail& tail,
                                          const std::vector<RevealStep>& steps);

}  // namespace tsr
