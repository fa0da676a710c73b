/*
 * Turns shortcut texts into Windows virtual-key codes with modifier bits, decides when two
 * bindings clash, and produces labels and JSON for a captured key. Texts are split at '+', with
 * the last piece as the key and the ones before it as modifiers. normalize_shortcut is the strict
 * way in and parse_shortcut_keys the lenient one, so text from outside should pass the first
 * before the second is relied on. The functions keep no state.
 */
#include "client/settings/shortcut.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <vector>

#include "client/settings/json_form.hpp"

namespace tsr {

namespace {

// Empty pieces are kept, so "Ctrl+" gives "Ctrl" and "", and the result has at least one element;
// callers rely on that for back(). The pieces point into text and must not outlive it.
std::vector<std::string_view> split_plus(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t p = text.find('+', start);
        out.push_back(text.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) return out;
        start = p + 1;
    }
}

std::uint32_t modifier_token_bit(std::string_view token) {
    if (token == "Ctrl") return kModCtrl;
    if (token == "Alt") return kModAlt;
    if (token == "Shift") return kModShift;
    return 0;
}

}  // namespace

std::optional<std::uint32_t> parse_shortcut_key_name(std::string_view token) {
    if (token.size() == 1) {
        char c = token[0];
        // For digits and capital letters the virtual-key code equals the ASCII code, so 'E' is 69.
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) return static_cast<std::uint32_t>(c);
        return std::nullopt;
    }
    if (token.size() < 2 || token[0] != 'F') return std::nullopt;
    std::string_view digits = token.substr(1);
    // from_chars stops at the first character it cannot use and would read "F1x" as 1, so the
    // whole tail has to be digits beforehand.
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The error code catches numbers too large for 32 bits; the range test catches F0 and F13.
    if (r.ec != std::errc() || n < 1 || n > 12) return std::nullopt;
    // F1 is 112, so F12 gives 123.
    return 111 + n;
}

std::optional<std::string> normalize_shortcut(std::string_view text) {
    if (text.empty()) return std::string();
    auto tokens = split_plus(text);
    std::string_view key = tokens.back();
    tokens.pop_back();
    std::uint32_t bits = 0;
    for (auto t : tokens) {
        std::uint32_t b = modifier_token_bit(t);
        // An unknown modifier, an empty piece or a repeated modifier refuses the whole text.
        if (b == 0 || (bits & b)) return std::nullopt;
        bits |= b;
    }
    // Shift alone is not enough: "Shift+A" is refused, while a bare "A" passes because it has no
    // modifier pieces.
    if (!tokens.empty() && !(bits & (kModCtrl | kModAlt))) return std::nullopt;
    if (!parse_shortcut_key_name(key)) return std::nullopt;
    std::string out;
    // Writing the modifiers in a fixed order makes "Alt+Ctrl+P" and "Ctrl+Alt+P" the same text, so
    // callers can compare shortcuts as strings.
    for (auto [bit, name] : {std::pair{kModCtrl, "Ctrl+"}, std::pair{kModAlt, "Alt+"}, std::pair{kModShift, "Shift+"}})
        if (bits & bit) out += name;
    out += key;
    return out;
}

ShortcutKeys parse_shortcut_keys(std::string_view text) {
    if (text.empty()) return {};
    ShortcutKeys keys;
    auto tokens = split_plus(text);
    // The key piece goes through the loop too. It adds nothing when it is a key name, but in
    // "A+Ctrl" it sets the Ctrl bit while the key stays 0.
    for (auto t : tokens) keys.modifiers |= modifier_token_bit(t);
    keys.key = parse_shortcut_key_name(tokens.back()).value_or(0);
    return keys;
}

bool shortcut_conflicts_with_keys(std::string_view shortcut, std::span<const std::uint32_t> codes) {
    std::uint32_t main = parse_shortcut_keys(shortcut).key;
    for (std::uint32_t code : codes) {
        // main is 0 for an empty or unreadable shortcut, so without this skip an unbound code
        // would count as a match.
        if (code == 0) continue;
        if (code == main) return true;
        // A held key such as left Ctrl (162) is also part of "Ctrl+Alt+E". In a canonical text the
        // name can come only from a modifier, as key names are one character or F with digits.
        switch (modifier_bit_of_key(code)) {
            case kModShift:
                if (shortcut.find("Shift") != std::string_view::npos) return true;
                break;
            case kModCtrl:
                if (shortcut.find("Ctrl") != std::string_view::npos) return true;
                break;
            case kModAlt:
                if (shortcut.find("Alt") != std::string_view::npos) return true;
                break;
            default: break;
        }
    }
    return false;
}

std::uint32_t modifier_bit_of_key(std::uint32_t code) {
    switch (code) {
        case 16: case 160: case 161: return kModShift;
        case 17: case 162: case 163: return kModCtrl;
        case 18: case 164: case 165: return kModAlt;
        default: return 0;
    }
}

bool is_modifier_key(std::uint32_t code) { return modifier_bit_of_key(code) != 0; }

bool hotkeys_conflict(std::uint32_t g, std::uint32_t m, std::uint32_t k, std::uint32_t s) {
    if (g == 0 || k == 0) return false;
    // Both sides have modifiers, so they can be told apart unless they are fully equal: Ctrl+A and
    // Alt+A can live together.
    if (m != 0 && s != 0) return g == k && m == s;
    // Here s is 0, so k is a bare key. It clashes when it is the main key or one of the held
    // modifiers: right Ctrl (163) against Ctrl+B.
    if (m != 0) return g == k || (modifier_bit_of_key(k) & m) != 0;
    // The mirror case, with g bare. If s is 0 as well, the mask gives 0 and just g == k is left.
    return g == k || (modifier_bit_of_key(g) & s) != 0;
}

std::string key_display_name(std::uint32_t code) {
    if ((code >= 48 && code <= 57) || (code >= 65 && code <= 90)) return std::string(1, static_cast<char>(code));
    if (code >= 96 && code <= 105) return "Num " + std::to_string(code - 96);
    // The labels go up to F24 (135), further than the F12 that a shortcut text may name.
    if (code >= 112 && code <= 135) return "F" + std::to_string(code - 111);
    switch (code) {
        case 0: return "未绑定";
        case 4: return "鼠标中键";
        case 5: return "Mouse4";
        case 6: return "Mouse5";
        case 8: return "Backspace";
        case 9: return "Tab";
        case 13: return "Enter";
        case 16: return "Shift";
        case 17: return "Ctrl";
        case 18: return "Alt";
        case 32: return "Space";
        case 33: return "PageUp";
        case 34: return "PageDown";
        case 35: return "End";
        case 36: return "Home";
        case 37: return "Left";
        case 38: return "Up";
        case 39: return "Right";
        case 40: return "Down";
        case 45: return "Insert";
        case 46: return "Delete";
        case 106: return "Num *";
        case 107: return "Num +";
        case 108: return "Num Sep";
        case 109: return "Num -";
        case 110: return "Num .";
        case 111: return "Num /";
        case 186: return ";";
        case 187: return "=";
        case 188: return ",";
        case 189: return "-";
        case 190: return ".";
        case 191: return "/";
        case 192: return "`";
        case 219: return "[";
        case 220: case 226: return "\\";
        case 221: return "]";
        case 222: return "'";
        default: {
            char buf[24];
            // Two digits are the minimum width, not a limit: 1 gives "VK 0x01" and 256 gives "VK
            // 0x100". Even eight digits fit the buffer.
            std::snprintf(buf, sizeof buf, "VK 0x%02X", code);
            return buf;
        }
    }
}

CapturedShortcut describe_captured_keys(std::uint32_t code, std::uint32_t modifiers) {
    std::string label;
    for (auto [bit, name] : {std::pair{kModCtrl, "Ctrl"}, std::pair{kModAlt, "Alt"}, std::pair{kModShift, "Shift"}}) {
        if (modifiers & bit) {
            label += name;
            label += " + ";
        }
    }
    label += key_display_name(code);
    // The shortcut stays absent and not empty, because the JSON treats the two differently.
    return CapturedShortcut{std::nullopt, code, modifiers, std::move(label)};
}

std::string captured_shortcut_to_json(const CapturedShortcut& c) {
    JsonObjectWriter w;
    // Tests for presence, not for content: an empty shortcut is still written as "".
    if (c.shortcut) w.string_field("shortcut", *c.shortcut);
    w.uint_field("vkCode", c.vk_code);
    w.uint_field("modifiers", c.modifiers);
    w.string_field("label", c.label);
    return w.finish();
}

}  // namespace tsr
