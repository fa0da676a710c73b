/*
 * Builds the connection URLs from the runtime config, the user's settings and the inputs of the
 * pass. build_translate_url joins base, path and the query shared by both channels; build_me_url
 * and build_cable_url append their own pairs to its result. An address that is not a WebSocket URL
 * becomes an error there, and with_pairs hands it on unchanged.
 */
#include "client/translator/translate_url.hpp"

#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#include "client/build_values.hpp"
#include "client/http_client.hpp"
#include "client/ws_url.hpp"
#include "common/result.hpp"

namespace tsr {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string flag(bool b) { return b ? "1" : "0"; }

std::string base_for(const ClientRuntimeConfig& config, TranslationRegion region) {
    if (region == TranslationRegion::Domestic) return config.backend_ws_url;
    return std::string(regional_ws_endpoint(region));
}

// The URL given here already carries the shared query, so the channel's pairs come after it.
tsr::Result<std::string> with_pairs(tsr::Result<std::string> url, const Pairs& pairs) {
    if (!url) return url;
    return url_with_query(std::move(*url), pairs);
}

}  // namespace

// Domestic gives an empty view because its address comes from the configuration; base_for and
// region_base_url handle that region before calling this.
std::string_view regional_ws_endpoint(TranslationRegion region) {
    switch (region) {
        case TranslationRegion::Eu: return TSR_TRANSLATE_EU_URL;
        case TranslationRegion::Na: return TSR_TRANSLATE_NA_URL;
        case TranslationRegion::Asia: return TSR_TRANSLATE_ASIA_URL;
        case TranslationRegion::Domestic: break;
    }
    return {};
}

tsr::Result<std::string> build_translate_url(std::string_view channel, const ClientRuntimeConfig& config,
                                                            const Settings& s, const TranslateUrlInputs& in) {
    std::string base = base_for(config, s.translation_region);
    while (base.ends_with('/')) base.pop_back();
    std::string url = base + "/v1/translate/pro/" + std::string(channel);
    if (!parse_ws_url(url)) {
        // The player gets what to do; the address itself goes to the log.
        std::fprintf(stderr, "[translate] not a ws:// or wss:// URL: %s\n", url.c_str());
        return std::unexpected(std::string("WS 地址无效：翻译服务地址无效，请稍后重试。"));
    }
    // The word list counts only when it is enabled and has entries; enabled but empty, it leaves
    // text_stream at 1.
    const bool text_filtered =
        s.subtitle_profanity_filter_enabled || (s.custom_blocked_words_enabled && !s.custom_blocked_words.empty());
    // A vector keeps the pairs in the order written, which the tests compare as one string.
    // streamer_mode is also 1 when only foreign_streamer is set.
    Pairs pairs{
        {"foreign_streamer", flag(s.foreign_streamer)},
        {"game", in.scene_id},
        {"text_stream", flag(!text_filtered)},
        {"model", "pro"},
        {"client_version", config.client_version},
        {"streamer_mode", flag(s.foreign_streamer || s.streamer_mode)},
        {"summary_enabled", flag(s.summary_content_enabled)},
        {"recognition_words_enabled", flag(s.recognition_words_enabled)},
        {"content_filter", "0"},
        {"communication_language", s.communication_language},
        {"run_id", in.run_id},
    };
    // Left out entirely when there is no glossary, rather than sent empty.
    if (in.video_glossary) pairs.emplace_back("video_glossary", *in.video_glossary);
    return url_with_query(std::move(url), pairs);
}

tsr::Result<std::string> build_me_url(const ClientRuntimeConfig& config, const Settings& s,
                                                     const TranslateUrlInputs& in) {
    const bool anchor = s.foreign_streamer || s.streamer_mode;
    char rate[64];
    // Writes one decimal whatever the locale, so 1 becomes "1.0" and 1.5 stays "1.5". to_chars
    // adds no terminator, which is why the string is built from the end pointer.
    const auto written = std::to_chars(rate, rate + sizeof rate, s.tts_rate, std::chars_format::fixed, 1);
    Pairs pairs{
        {"continuous_mic", flag(s.streamer_dual_subtitle_enabled)},
        {"mode", anchor ? "anchor" : "chat"},
        {"cable_model_tier", "pro"},
        {"tts_volume", std::to_string(s.tts_synthesis_volume)},
        {"tts_rate", std::string(rate, written.ptr)},
    };
    // Present only when speech is to be skipped; it is never sent as "0".
    if (anchor || !s.tts_enabled) pairs.emplace_back("skip_tts", "1");
    return with_pairs(build_translate_url("me", config, s, in), pairs);
}

// Streamer mode turns me_enabled on even with the microphone setting off, while foreign_streamer
// alone does not. Either of the two turns tts_enabled off.
tsr::Result<std::string> build_cable_url(const ClientRuntimeConfig& config, const Settings& s,
                                                        const TranslateUrlInputs& in) {
    Pairs pairs{
        {"me_enabled", flag(s.me_enabled || s.streamer_mode)},
        {"tts_enabled", flag(s.tts_enabled && !s.streamer_mode && !s.foreign_streamer)},
    };
    return with_pairs(build_translate_url("cable", config, s, in), pairs);
}

// The configured base is returned exactly as given, trailing slashes included.
std::string region_base_url(std::string_view configured_base, TranslationRegion region) {
    if (region == TranslationRegion::Domestic) return std::string(configured_base);
    std::string url(regional_ws_endpoint(region));
    if (auto at = url.find("wss://"); at != std::string::npos) url.replace(at, 6, "https://");
    return url;
}

}  // namespace tsr
