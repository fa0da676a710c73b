/*
 * Checks that code_of recovers the code with_code was given, and that a text counts only when the
 * part before its first colon is exactly a known name.
 */
#include "common/error_code.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

TEST(ErrorCode, ATextReadsBackAsTheCodeItWasBuiltWith) {
    for (ErrorCode c : {ErrorCode::AuthExpired, ErrorCode::AudioDeviceSetupRequired, ErrorCode::CableCaptureFailed,
                        ErrorCode::OverlayWindowFailed, ErrorCode::RateLimited}) {
        const std::string text = with_code(c, "字幕显示异常");
        EXPECT_EQ(text, std::string(code_name(c)) + ": 字幕显示异常");
        EXPECT_EQ(code_of(text), c) << text;
    }
    // Spelled out in full, since the loop above takes the name from code_name and would not notice
    // a changed one.
    EXPECT_EQ(with_code(ErrorCode::TtsOutputFailed, "x"), "TTS_OUTPUT_FAILED: x");
}

TEST(ErrorCode, OnlyAWholeLeadingCodeCounts) {
    struct Case {
        std::string_view text;
        std::optional<ErrorCode> code;
    };
    // Only the first colon ends a code, so the set-up row may hold more. The full-width colon does
    // not count as one.
    for (const Case& c : std::initializer_list<Case>{
             {"AUTH_EXPIRED", ErrorCode::AuthExpired},
             {"AUTH_EXPIRED: 登录状态已失效，请重新登录。", ErrorCode::AuthExpired},
             {"AUTH_SESSION_CHANGED: 登录操作已取消。", ErrorCode::AuthSessionChanged},
             {"AUDIO_DEVICE_SETUP_REQUIRED:cable:标题:说明", ErrorCode::AudioDeviceSetupRequired},
             {"RATE_LIMITED", ErrorCode::RateLimited},
             {"AUTH_EXPIREDX: 登录状态已失效", std::nullopt},
             {"AUTH: 登录状态已失效", std::nullopt},
             {"无法连接：AUTH_EXPIRED", std::nullopt},
             {"请先登录", std::nullopt},
             {"", std::nullopt},
         })
        EXPECT_EQ(code_of(c.text), c.code) << c.text;
}

}  // namespace
}  // namespace tsr
