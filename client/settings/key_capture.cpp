/*
 * Records the key or key combination a user presses for a binding, by polling keyboard snapshots
 * until something new goes down. capture_ptt_key runs capture_shortcut through the blocking
 * runner, lets one capture run at a time by means of KEY_CAPTURE_ACTIVE, and turns the result into
 * JSON. capture_shortcut compares each snapshot with the previous one and has three modes:
 * modifiers with a key, a combination as text, or any single key. Esc unbinds in all three, while
 * the ended flag and the deadline stop the capture with an error.
 */
#include "client/settings/key_capture.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

#include <algorithm>
#include <bit>

namespace tsr {

std::atomic<bool> KEY_CAPTURE_ACTIVE{false};
std::atomic<bool> KEY_CAPTURE_ENDED{false};
std::atomic<bool> KEY_CAPTURE_SEEN{false};

namespace {

using std::chrono::milliseconds;
using platform::KeySnapshot;

constexpr milliseconds kPollInterval{20};
// These bounds serve both the search for a new key and the wait for release, so a code below 4 is
// neither captured nor able to delay the reply.
constexpr std::uint32_t kFirstScanned = 4;
constexpr std::uint32_t kLastScanned = 254;

constexpr const char* kTimeoutText = "没有捕获到按键，请重新点击绑定后按下想使用的说话键。";

bool is_windows_key(std::uint32_t vk) { return vk == kVkLeftWin || vk == kVkRightWin; }

std::uint32_t held_modifiers(const KeySnapshot& keys) {
    return (keys[kVkCtrl] ? kModCtrl : 0) | (keys[kVkAlt] ? kModAlt : 0) | (keys[kVkShift] ? kModShift : 0);
}

bool any_key_down(const KeySnapshot& keys) {
    for (std::uint32_t vk = kFirstScanned; vk <= kLastScanned; ++vk)
        if (keys[vk]) return true;  // Esc included
    return false;
}

// The first key in ascending code order that is down now and was up before.
template <class Eligible>
std::uint32_t newly_pressed(const KeySnapshot& now, const KeySnapshot& before, Eligible eligible) {
    for (std::uint32_t vk = kFirstScanned; vk <= kLastScanned; ++vk) {
        // Esc means unbind and is tracked separately by capture_shortcut, so it must not come back
        // as a key.
        if (vk == kVkEscape) continue;
        if (now[vk] && !before[vk] && eligible(vk)) return vk;
    }
    // Zero can stand for no key because the scan starts at 4; callers test the result as a bool.
    return 0;
}

bool ordinary_key(std::uint32_t vk) { return !is_modifier_key(vk) && !is_windows_key(vk); }

// Expects exactly one bit. Zero or several bits would come out as Shift, so the caller rejects
// combinations first.
std::uint32_t key_of_single_modifier(std::uint32_t bits) {
    switch (bits) {
        case kModCtrl: return kVkCtrl;
        case kModAlt: return kVkAlt;
        default: return kVkShift;
    }
}

// With combination set, the text is present but empty; otherwise it is absent. The key code is 0
// in both cases.
CapturedShortcut unbound(bool combination) {
    return CapturedShortcut{combination ? std::optional<std::string>(std::string()) : std::nullopt, 0, 0,
                            key_display_name(0)};
}

std::string spaced_label(std::string_view canonical) {
    std::string out;
    for (char c : canonical) {
        if (c == '+')
            out += " + ";
        else
            out += c;
    }
    return out;
}

}  // namespace

tsr::Result<CapturedShortcut> capture_shortcut(const KeyCaptureDeps& deps, std::int64_t timeout_ms,
                                                              bool combination, bool capture_modifiers) {
    // The limit is kept between 1 and 30 seconds: 0 gives 1000 ms and 60000 gives 30000 ms. One
    // deadline covers both the wait for a press and the wait for release.
    const auto deadline = deps.clock.steady_now() + milliseconds(std::clamp<std::int64_t>(timeout_ms, 1000, 30000));
    auto timed_out = [&] { return deps.clock.steady_now() >= deadline; };
    auto ended = [&] { return deps.ended && deps.ended->load(); };

    KeySnapshot before = deps.keys.poll_with_taps();  // keys held now count only after a release
    bool esc_before = before[kVkEscape];
    // Reports the moment Esc goes down, not that it is held, so an Esc already down at the start
    // does not unbind. Each call updates esc_before, so it must run once per snapshot; both loops
    // share that state.
    auto esc_went_down = [&](const KeySnapshot& now) {
        bool went = now[kVkEscape] && !esc_before;
        esc_before = now[kVkEscape];
        return went;
    };

    // Collects the modifiers held so far, so that a modifier released without another key can be
    // bound by itself. Ctrl down and up leaves one bit and gives Ctrl; Ctrl and Alt down and up
    // leaves two bits and is refused.
    std::uint32_t modifiers_seen = 0;
    for (;;) {
        if (ended()) return std::unexpected(std::string(kCaptureEndedText));
        if (timed_out()) return std::unexpected(kTimeoutText);
        const KeySnapshot now = deps.keys.poll_with_taps();
        if (esc_went_down(now)) return unbound(combination);

        std::optional<CapturedShortcut> pending;
        // This mode takes precedence over combination, which then affects just the shape of the
        // Esc reply.
        if (capture_modifiers) {
            if (now[kVkLeftWin] || now[kVkRightWin])
                return std::unexpected("不支持 Windows 键，请使用 Ctrl / Alt / Shift 组合键。");
            const std::uint32_t held = held_modifiers(now);
            if (held == 0 && modifiers_seen != 0) {
                if (std::popcount(modifiers_seen) > 1) return std::unexpected("组合键还需要一个普通按键，请重新设置。");
                return describe_captured_keys(key_of_single_modifier(modifiers_seen), 0);
            }
            modifiers_seen |= held;
            // Uses the modifiers held in this snapshot, not modifiers_seen: after Ctrl and Alt go
            // down and Alt is let go, pressing K gives Ctrl with K.
            if (std::uint32_t vk = newly_pressed(now, before, ordinary_key)) pending = describe_captured_keys(vk, held);
        } else if (combination) {
            if (std::uint32_t vk = newly_pressed(now, before, ordinary_key)) {
                if (now[kVkLeftWin] || now[kVkRightWin])
                    return std::unexpected("不支持 Windows 键，请使用单键或 Ctrl / Alt 组合键。");
                std::string text;
                for (auto [vk_mod, name] : {std::pair{kVkCtrl, "Ctrl+"}, std::pair{kVkAlt, "Alt+"},
                                            std::pair{kVkShift, "Shift+"}})
                    if (now[vk_mod]) text += name;
                text += key_display_name(vk);
                auto canonical = normalize_shortcut(text);
                if (!canonical)
                    return std::unexpected("请按字母、数字或 F1–F12 单键，或使用 Ctrl / Alt 组合键；Esc 可解绑。");
                // The modifiers are part of the canonical text here, so the separate modifier
                // field stays 0. The label is the same text with spaces, such as "Ctrl + K" for
                // "Ctrl+K".
                pending = CapturedShortcut{*canonical, vk, 0, spaced_label(*canonical)};
            }
        } else {
            // Modifiers and Windows keys count as keys in this mode, and the reply goes out on the
            // press without waiting for release. If two keys go down between polls, the lower code
            // wins.
            if (std::uint32_t vk = newly_pressed(now, before, [](std::uint32_t) { return true; }))
                return CapturedShortcut{std::nullopt, vk, 0, key_display_name(vk)};
        }
        // Must come after the comparisons above; done earlier, now and before would be equal and
        // no press would be found.
        before = now;
        deps.sleep(kPollInterval);

        if (!pending) continue;
        // Reply only once every key is up, so the keys of the new binding do
        // not reach whatever listens for them next.
        for (;;) {
            if (ended()) return std::unexpected(std::string(kCaptureEndedText));
            if (timed_out()) return std::unexpected(kTimeoutText);
            const KeySnapshot held = deps.keys.poll_with_taps();
            // Esc still cancels while the new keys are being released, and the pending binding is
            // dropped.
            if (esc_went_down(held)) return unbound(combination);
            if (!any_key_down(held)) return std::move(*pending);
            deps.sleep(kPollInterval);
        }
    }
}

tsr::Result<CapturePttKeyArgs> read_capture_ptt_key_args(const json& args) {
    CapturePttKeyArgs out;
    auto invalid = [](const char* key, const std::string& why) {
        return std::unexpected("invalid args `" + std::string(key) + "` for command `capture_ptt_key`: " + why);
    };
    // Arguments that are not an object give the defaults, and a null member counts as missing. A
    // member of the wrong type is an error that names the key.
    if (!args.is_object()) return out;
    if (auto it = args.find("timeoutMs"); it != args.end() && !it->is_null()) {
        auto v = json_i64(*it);
        if (!v) return invalid("timeoutMs", std::string("invalid type: expected an integer, found ") + json_kind_name(*it));
        out.timeout_ms = *v;
    }
    for (auto [key, field] : {std::pair{"combination", &CapturePttKeyArgs::combination},
                              std::pair{"captureModifiers", &CapturePttKeyArgs::capture_modifiers}}) {
        if (auto it = args.find(key); it != args.end() && !it->is_null()) {
            if (!it->is_boolean())
                return invalid(key, std::string("invalid type: expected a boolean, found ") + json_kind_name(*it));
            out.*field = it->get<bool>();
        }
    }
    return out;
}

tsr::Result<std::string> capture_ptt_key(const KeyCaptureDeps& deps, const BlockingRunner& blocking,
                                                        const CapturePttKeyArgs& args) {
    // Stays empty if the runner never calls the closure, which tells that case apart from a
    // capture that failed. The closure refers to locals, so the runner must not return while it is
    // still running.
    std::optional<tsr::Result<CapturedShortcut>> result;
    auto joined = blocking([&] {
        // exchange tests and sets in one step, so two simultaneous calls cannot both go on.
        if (KEY_CAPTURE_ACTIVE.exchange(true)) {
            result = std::unexpected("正在录制按键，请先完成当前录制。");
            return;
        }
        // Created after the check above, so a refused call does not clear the flag of the capture
        // in progress. The destructor clears it on return and on an exception alike.
        struct ClearActive {
            ~ClearActive() { KEY_CAPTURE_ACTIVE.store(false); }
        } clear_active;
        KEY_CAPTURE_SEEN.store(true);
        result = capture_shortcut(deps, args.timeout_ms.value_or(kDefaultCaptureTimeoutMs), args.combination,
                                  args.capture_modifiers);
    });
    // The runner's own failure is handled before result is looked at, then a closure that did not
    // run, then the capture's error; the double dereference below relies on all three.
    TSR_TRY_PREFIXED("说话按键监听线程失败：", joined);
    if (!result) return std::unexpected("说话按键监听线程失败：the capture did not run");
    TSR_CHECK(*result);
    return captured_shortcut_to_json(**result);
}

}  // namespace tsr
