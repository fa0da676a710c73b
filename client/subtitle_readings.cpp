/*
 * Decides whether a session gets a furigana analyser and applies it to single events. The empty
 * pointer from the first function is a success, and passing it to the second makes annotation a
 * no-op.
 */
#include "client/subtitle_readings.hpp"
#include "common/result.hpp"

namespace tsr {

tsr::Result<std::unique_ptr<vuzudori::FuriganaAnalyzer>> create_reading_analyzer(
    std::string_view communication_language, std::string_view local_channel) {
    if (communication_language != "ja" || local_channel != "me")
        return std::unique_ptr<vuzudori::FuriganaAnalyzer>{};
    auto analyzer = vuzudori::FuriganaAnalyzer::create();
    if (!analyzer) return std::unexpected(std::string(kReadingFailed));
    return std::move(*analyzer);
}

tsr::Result<void> annotate_subtitle_readings(TranslationEvent& event,
                                                            vuzudori::FuriganaAnalyzer* analyzer) {
    if (event.kind != "subtitle" || event.source != "me" || analyzer == nullptr) return {};
    auto annotation = analyzer->annotate(event.en);
    if (!annotation) return std::unexpected(std::string(kReadingFailed));
    // Text that comes back unchanged keeps an earlier display_en; 食べる becomes 食（た）べる and is stored
    // beside the untouched en.
    if (annotation->annotated != event.en) event.display_en = std::move(annotation->annotated);
    return {};
}

}  // namespace tsr
