#pragma once
// The codes a failure's text begins with where another module or a page acts
// on the failure ("AUTH_EXPIRED: 登录状态已失效，请重新登录。"). The pages and
// the service see the text; code here builds it from a code and reads the code
// back from it, so nothing matches the wording.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tsr {

enum class ErrorCode {
    AuthExpired,
    AuthSessionChanged,
    PhoneNotRegistered,
    AudioDeviceSetupRequired,
    CableCaptureFailed,
    GameAudioCaptureFailed,
    MicCaptureFailed,
    TtsOutputFailed,
    OverlayWindowFailed,
    StartupConnectFailed,
    PttHotkeyFailed,
    HistoryHotkeyFailed,
    TtsReplayHotkeyFailed,
    HistoryToggleFailed,
    SendFailed,
    LocalReadingFailed,
    ConnectionLost,
    RateLimited,
    AudioDevicesLost,
    SessionRevoked,
    SessionReplaced,
    ConnectFailed,
    NoTranslationChannel,
    IdleTimeout,
    WsReconnectLimit,
    PttCommitTimeout,
    PttCommitQueueFailed,
    // Codes of the translation service that the session hands on as they come.
    ClientUpdateRequired,
    MeRequestCooldown,
    MeRequestBusy,
    Internal,
};

// "AUTH_EXPIRED" for ErrorCode::AuthExpired.
std::string_view code_name(ErrorCode code);

// Every code, in the order above: the pages' table of them is written from it.
std::span<const ErrorCode> all_error_codes();

// "CODE: text", the form the pages read.
std::string with_code(ErrorCode code, std::string_view text);

// The code a failure's text begins with ("CODE" alone, or "CODE:" then a space
// and the sentence or, for the device set-up refusal, its fields), if it is
// one of ours.
std::optional<ErrorCode> code_of(std::string_view text);

inline bool has_code(std::string_view text, ErrorCode code) { return code_of(text) == code; }

}  // namespace tsr
