#pragma once
// Japanese readings on the user's own final subtitles: an analyser exists only
// for sessions in Japanese whose local channel is "me".
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "client/translation_event.hpp"
#include "common/result.hpp"
#include "vuzudori-vederozu/furigana.hpp"

namespace tsr {

inline constexpr std::string_view kReadingFailed = "LOCAL_READING_FAILED: 日语注音处理失败，请重新开始翻译。";

// A null analyser when the session adds no readings; the error text when
// the dictionary cannot be loaded.
tsr::Result<std::unique_ptr<vuzudori::FuriganaAnalyzer>> create_reading_analyzer(
    std::string_view communication_language, std::string_view local_channel);

// Sets displayEn of a final "me" subtitle to its text with readings when that
// differs from en. On failure the event is left as it was.
tsr::Result<void> annotate_subtitle_readings(TranslationEvent& event,
                                                            vuzudori::FuriganaAnalyzer* analyzer);

}  // namespace tsr
