#pragma once
// Key bindings as the settings keep them: shortcut texts such as "Ctrl+Alt+E",
// single Windows virtual-key codes, and a key with modifier bits. Keys stay
// Windows virtual-key codes everywhere; 0 means unbound.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tsr {

inline constexpr std::uint32_t kModCtrl = 1;
inline constexpr std::uint32_t kModAlt = 2;
inline constexpr std::uint32_t kModShift = 4;

inline constexpr std::uint32_t kVkShift = 16;
inline constexpr std::uint32_t kVkCtrl = 17;
inline constexpr std::uint32_t kVkAlt = 18;
inline constexpr std::uint32_t kVkEscape = 27;
inline constexpr std::uint32_t kVkLeftWin = 91;
inline constexpr std::uint32_t kVkRightWin = 92;

struct ShortcutKeys {
    std::uint32_t key = 0;
    std::uint32_t modifiers = 0;
    bool operator==(const ShortcutKeys&) const = default;
};

// "0".."9", "A".."Z" or "F1".."F12" (digits may carry leading zeros: "F01").
std::optional<std::uint32_t> parse_shortcut_key_name(std::string_view token);

// The canonical form (modifiers Ctrl, Alt, Shift in that order, key token as
// written), "" for "", nothing for an invalid text. Nothing is trimmed.
std::optional<std::string> normalize_shortcut(std::string_view text);

// Main key and modifier bits without any validity check.
ShortcutKeys parse_shortcut_keys(std::string_view text);

// Whether a non-zero code is the shortcut's main key, or a Shift/Ctrl/Alt key
// whose name occurs in the shortcut text.
bool shortcut_conflicts_with_keys(std::string_view shortcut, std::span<const std::uint32_t> codes);

// Shift keys give kModShift, Ctrl keys kModCtrl, Alt keys kModAlt, others 0.
std::uint32_t modifier_bit_of_key(std::uint32_t code);

// Generic, left and right Shift, Ctrl and Alt keys.
bool is_modifier_key(std::uint32_t code);

// Whether hotkey (g, m) collides with binding (k, s): the same key, or one
// side being a bare key while the other holds that key as a modifier.
bool hotkeys_conflict(std::uint32_t g, std::uint32_t m, std::uint32_t k, std::uint32_t s);

// What the pages show for a key: "A", "F5", "Num 3", "鼠标中键", "VK 0xE9"...
std::string key_display_name(std::uint32_t code);

struct CapturedShortcut {
    std::optional<std::string> shortcut;
    std::uint32_t vk_code = 0;
    std::uint32_t modifiers = 0;
    std::string label;
    bool operator==(const CapturedShortcut&) const = default;
};

// Label "Ctrl + Alt + Shift + <key>" for the bits present; no shortcut text.
CapturedShortcut describe_captured_keys(std::uint32_t code, std::uint32_t modifiers);

// Compact JSON; "shortcut" is left out when absent.
std::string captured_shortcut_to_json(const CapturedShortcut& c);

}  // namespace tsr
