#include "common/error_code.hpp"

#include <array>
#include <utility>

namespace tsr {

namespace {

constexpr std::array<std::pair<ErrorCode, std::string_view>, 18> kCodes{{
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
}};

}  // namespace

std::string_view code_name(ErrorCode code) {
    for (const auto& [c, name] : kCodes)
        if (c == code) return name;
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
    for (const auto& [c, name] : kCodes)
        if (head == name) return c;
    return std::nullopt;
}

}  // namespace tsr
