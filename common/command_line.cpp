/*
 * Quotes one argument, and splits a text by the same backslash rules, so quoted arguments joined
 * by spaces split back into the originals. Both count runs of backslashes, because a run is
 * special only when a quote follows it.
 */
#include "common/command_line.hpp"

namespace tsr {

std::string quote_argument(std::string_view arg) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '"') {
            // The run itself is already in `out`, so as many again double it and one more escapes
            // the quote: one backslash and a quote become three backslashes and a quote.
            out.append(backslashes + 1, '\\');
            backslashes = 0;
        } else if (c == '\\') {
            ++backslashes;
        } else {
            backslashes = 0;
        }
        out += c;
    }
    // Doubled so that the closing quote is not read as escaped.
    out.append(backslashes, '\\');
    out += '"';
    return out;
}

std::vector<std::string> split_command_line(std::string_view text) {
    std::vector<std::string> args;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (true) {
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n) {
            char c = text[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                std::size_t run = 0;
                while (i < n && text[i] == '\\') ++run, ++i;
                if (i < n && text[i] == '"') {
                    // 2n backslashes and a quote: n backslashes, the quote
                    // delimits; 2n+1: n backslashes and a literal quote.
                    arg.append(run / 2, '\\');
                    // After an even run the quote stays unread, and the next turn treats it as a
                    // delimiter.
                    if (run % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(run, '\\');
                }
                continue;
            }
            if (c == '"') {
                // Two quotes inside a quoted part give one literal quote.
                if (quoted && i + 1 < n && text[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        // Reached for an empty quoted part too, so "" gives an empty argument.
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace tsr
