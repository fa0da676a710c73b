/*
 * Measures text by arithmetic on the request alone, so tests get the same numbers whatever fonts
 * are installed. One pass over the characters tracks the width of the current line and the width
 * since its last blank, which lets a whole word move down. Font, weight, alignment and max_height
 * are not read.
 */
#include "platform/text_layout.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace tsr::platform {

namespace {

class FixedTextMeasurer final : public TextMeasurer {
  public:
    TextLayoutResult layout_text(const TextLayoutRequest& r) override {
        if (r.text.starts_with("!fail")) return std::unexpected(std::string(r.text.substr(5)));
        const float line_height = r.size * 1.25f;
        const float max_width = std::max(r.max_width, 1.0f);
        TextLayoutMetrics m;
        float line = 0;        // width of the current line
        float since_blank = 0; // width after the last blank on it
        bool blank_seen = false;
        auto end_line = [&](float width) {
            m.width = std::max(m.width, width);
            m.line_heights.push_back(line_height);
        };
        for (std::size_t pos = 0; pos < r.text.size();) {
            const char32_t c = decode_utf8_at(r.text, pos);
            if (c == U'\n') {
                end_line(line);
                line = since_blank = 0;
                blank_seen = false;
                continue;
            }
            const float advance = (c < 0x800 ? 0.5f : 1.0f) * r.size;
            // A blank never starts a wrap but hangs past the edge. The check for line > 0 lets a
            // character wider than the box stand alone, and 0.001 absorbs float rounding.
            if (line + advance > max_width + 0.001f && line > 0 && c != U' ') {
                // At size 20 and width 60, "aa bbbb" overflows on the fourth b: line is 60 and
                // since_blank 30, so a line of 30 ends and three b's open the next.
                if (blank_seen && since_blank + advance <= max_width) {
                    // Break at the last blank: the word moves down whole.
                    end_line(line - since_blank);
                    line = since_blank;
                } else {
                    end_line(line);
                    line = since_blank = 0;
                }
                blank_seen = false;
            }
            line += advance;
            since_blank += advance;
            if (c == U' ') {
                blank_seen = true;
                since_blank = 0;
            }
        }
        // Closes the last line, so even an empty text has one.
        end_line(line);
        m.line_count = static_cast<std::uint32_t>(m.line_heights.size());
        m.height = line_height * static_cast<float>(m.line_count);
        return m;
    }
};

}  // namespace

std::unique_ptr<TextMeasurer> make_fixed_text_measurer() { return std::make_unique<FixedTextMeasurer>(); }

}  // namespace tsr::platform
