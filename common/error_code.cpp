/*
 * Ties each error code to its name through one table, and builds or reads failure texts that begin
 * with such a name. with_code puts the name and a colon before the text; code_of cuts at the first
 * colon and looks the head up. Both use the same table, so a code written by one is read back by
 * the other.
 */
#include "common/error_code.hpp"

#include <array>
#include <utility>

namespace tsr {

namespace {

// Rows keep the enum's order, because all_error_codes hands them out as they stand here.
constexpr std::pair<ErrorCode, std::string_view> kCodes[] = {
    {ErrorCode::AuthExpired, "AUTH_EXPIRED"},
    {ErrorCode::AuthSessionChanged, "AUTH_SESSION_CHANGED"},
    {ErrorCode::PhoneNotRegistered, "PHONE_NOT_REGISTERED"},
    {ErrorCode::AudioDeviceSetupRequired, "AUDIO_DEVICE_SETUP_REQUIRED"},
    {ErrorCode::CableCaptureFailed, "CABLE_CAPTURE_FAILED"},
    {ErrorCode::GameAudioCaptureFailed, "GAME_AUDIO_CAPTURE_FAILED"},
    {ErrorCode::MicCaptureFailed, "MIC_CAPTURE_FAILED"},
    {ErrorCode::TtsOutputFailed, "TTS_OUTPUT_FAILED"},
    {ErrorCode::OverlayWindowFailed, "OVERLAY_WINDOW_FAILED"},
    {ErrorCode::StartupConnectFailed, "STARTUP_CONNECT_FAILED"},
    {ErrorCode::PttHotkeyFailed, "PTT_HOTKEY_FAILED"},
    {ErrorCode::HistoryHotkeyFailed, "HISTORY_HOTKEY_FAILED"},
    {ErrorCode::TtsReplayHotkeyFailed, "TTS_REPLAY_HOTKEY_FAILED"},
    {ErrorCode::HistoryToggleFailed, "HISTORY_TOGGLE_FAILED"},
    {ErrorCode::SendFailed, "SEND_FAILED"},
    {ErrorCode::LocalReadingFailed, "LOCAL_READING_FAILED"},
    {ErrorCode::ConnectionLost, "CONNECTION_LOST"},
    {ErrorCode::RateLimited, "RATE_LIMITED"},
    {ErrorCode::AudioDevicesLost, "AUDIO_DEVICES_LOST"},
    {ErrorCode::SessionRevoked, "SESSION_REVOKED"},
    {ErrorCode::SessionReplaced, "SESSION_REPLACED"},
    {ErrorCode::ConnectFailed, "CONNECT_FAILED"},
    {ErrorCode::NoTranslationChannel, "NO_TRANSLATION_CHANNEL"},
    {ErrorCode::IdleTimeout, "IDLE_TIMEOUT"},
    {ErrorCode::WsReconnectLimit, "WS_RECONNECT_LIMIT"},
    {ErrorCode::PttCommitTimeout, "PTT_COMMIT_TIMEOUT"},
    {ErrorCode::PttCommitQueueFailed, "PTT_COMMIT_QUEUE_FAILED"},
    {ErrorCode::ClientUpdateRequired, "CLIENT_UPDATE_REQUIRED"},
    {ErrorCode::MeRequestCooldown, "ME_REQUEST_COOLDOWN"},
    {ErrorCode::MeRequestBusy, "ME_REQUEST_BUSY"},
    {ErrorCode::Internal, "INTERNAL"},
};

constexpr auto kAllCodes = [] {
    std::array<ErrorCode, std::size(kCodes)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = kCodes[i].first;
    return out;
}();
// Internal is the last enumerator and counting starts at 0, so its value 30 plus one must equal
// the 31 rows. A new code goes before Internal, with a row here.
static_assert(kAllCodes.size() == static_cast<std::size_t>(ErrorCode::Internal) + 1, "a code without its name");

}  // namespace

std::span<const ErrorCode> all_error_codes() { return kAllCodes; }

std::string_view code_name(ErrorCode code) {
    for (const auto& [c, name] : kCodes)
        if (c == code) return name;
    // A value without a row gets an empty name, not an error.
    return {};
}

std::string with_code(ErrorCode code, std::string_view text) {
    std::string out(code_name(code));
    out += ": ";
    out += text;
    return out;
}

std::optional<ErrorCode> code_of(std::string_view text) {
    // A bare code is a whole failure text too ("AUTH_EXPIRED" of a refused
    // upgrade, "RATE_LIMITED" without a reason).
    const std::string_view head = text.substr(0, text.find(':'));
    // The whole head must equal a name: AUTH_EXPIREDX is not taken for AUTH_EXPIRED, and an empty
    // text matches no row.
    for (const auto& [c, name] : kCodes)
        if (head == name) return c;
    return std::nullopt;
}

}  // namespace tsr
