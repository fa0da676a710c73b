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
// What the layout is given at most: two code points for each grapheme it
// keeps, so that graphemes of many code points cost no more to lay out than
// the text of a full screen. Ordinary text meets the grapheme limit first.
inline constexpr std::size_t kCaptionCodePointLimit = 2 * kCaptionGraphemeLimit;
// No line of the widest card holds more: a longer text never fits on one.
inline constexpr std::size_t kOneLineGraphemeLimit = 1024;
inline constexpr std::string_view kCaptionEllipsis = "…";
// No grapheme of a caption keeps more code points: a letter and the 30 marks
// that stream-safe text allows in a row. Shaping one cluster costs more than
// linearly in its length, and no script needs a longer one.
inline constexpr std::size_t kGraphemeCodePointLimit = 31;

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

// Cuts every grapheme to its first kGraphemeCodePointLimit code points, in
// place: the dropped marks or joined pieces would stack where nobody can
// read them. true when something was dropped.
bool bound_grapheme_lengths(std::string& text);

// A caption as it is taken in, bounded in place: every grapheme cut as above,
// then the newest whole graphemes within kCaptionCodePointLimit code points
// behind an ellipsis. true when something was dropped.
bool bound_caption_text(std::string& text);

// Whether the text has more than `n` graphemes; counts no further than that.
bool more_graphemes_than(std::string_view text, std::size_t n);

// The reveal steps of `original` moved onto its tail: steps in the dropped
// part go, a step across the cut keeps its part after it.
std::vector<RevealStep> tail_reveal_steps(std::string_view original, const CaptionTail& tail,
                                          const std::vector<RevealStep>& steps);

}  // namespace tsr
