/*
 * Builds, reads and rewrites desktop entries as plain text; only write_desktop_entry touches the
 * disk. Reading and retargeting find their line through exec_line, and desktop_entry_target undoes
 * what quote_exec_argument does, so that a shortcut's program can be compared with a client's
 * path.
 */
#include "common/result.hpp"
#include "setup/package/desktop_entry.hpp"

#include "setup/package/file_ops.hpp"
#include "setup/package/names.hpp"

namespace tsr::package {

// Two passes, in this order: /opt/a$b first becomes "/opt/a\$b", then "/opt/a\\$b". A backslash in
// the path ends up as four.
std::string quote_exec_argument(std::string_view arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string desktop_entry_text(const std::filesystem::path& client, const std::filesystem::path& icon) {
    std::string t = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    t += "Name=" + std::string(kProductName) + "\n";
    t += "Exec=" + quote_exec_argument(client.string()) + "\n";
    t += "Icon=" + icon.string() + "\n";
    t += "Terminal=false\n";
    t += "StartupWMClass=" + std::string(kAppId) + "\n";
    return t;
}

namespace {

// Gives the offsets of the first line that begins with Exec=, the end being its line feed or the
// end of the text. For "[A]", a line feed and "Exec=x" they are 4 and 10.
std::optional<std::pair<std::size_t, std::size_t>> exec_line(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.starts_with("Exec=")) return std::make_pair(start, end);
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> desktop_entry_target(std::string_view text) {
    auto line = exec_line(text);
    if (!line) return std::nullopt;
    std::string_view v = text.substr(line->first + 5, line->second - line->first - 5);
    // The file's string rule first: \\ is one backslash, \s a blank.
    std::string value;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            char n = v[++i];
            // An unknown escape yields its second character; a lone backslash at the end is kept.
            value += n == 's' ? ' ' : n == 't' ? '\t' : n == 'n' ? '\n' : n;
        } else {
            value += v[i];
        }
    }
    std::string word;
    std::size_t i = 0;
    while (i < value.size() && value[i] == ' ') ++i;
    // Quoted, the word runs to the next unescaped quote and may hold blanks; unquoted, it ends at
    // the first blank.
    if (i < value.size() && value[i] == '"') {
        for (++i; i < value.size() && value[i] != '"'; ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            word += value[i];
        }
    } else {
        while (i < value.size() && value[i] != ' ') word += value[i++];
    }
    if (word.empty()) return std::nullopt;
    return word;
}

std::string retarget_desktop_entry(std::string_view text, const std::filesystem::path& client) {
    auto line = exec_line(text);
    std::string exec = "Exec=" + quote_exec_argument(client.string());
    // Without an Exec line one is appended, after a line feed if the last line lacks it.
    if (!line) return std::string(text) + (text.ends_with('\n') || text.empty() ? "" : "\n") + exec + "\n";
    // The whole line is replaced, old arguments included; its line feed is part of the remainder
    // copied last.
    std::string out(text.substr(0, line->first));
    out += exec;
    out += text.substr(line->second);
    return out;
}

tsr::Result<void, Error> write_desktop_entry(const std::filesystem::path& path, std::string_view text,
                                                     unsigned mode) {
    return write_file_beside(path, text, mode);
}

}  // namespace tsr::package
