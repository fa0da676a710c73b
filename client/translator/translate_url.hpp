#pragma once
// Where a channel's translate connection goes: the endpoint of the user's
// service region, the path and the query of each channel.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime_config.hpp"
#include "client/settings/record.hpp"
#include "common/result.hpp"

namespace tsr {

// The regional endpoints ("wss://host"), fixed at build time.
std::string_view regional_ws_endpoint(TranslationRegion region);

// What the pass gives both URLs: the scene the start accepted, the pass's
// run id and the glossary of the start request (already checked there).
struct TranslateUrlInputs {
    std::string scene_id;
    std::string run_id;
    std::optional<std::string> video_glossary;
};

tsr::Result<std::string> build_translate_url(std::string_view channel, const ClientRuntimeConfig& config,
                                                            const Settings& settings, const TranslateUrlInputs& in);
tsr::Result<std::string> build_me_url(const ClientRuntimeConfig& config, const Settings& settings,
                                                     const TranslateUrlInputs& in);
tsr::Result<std::string> build_cable_url(const ClientRuntimeConfig& config, const Settings& settings,
                                                        const TranslateUrlInputs& in);

// The HTTPS base of a region: the configured one for "domestic", else the
// regional endpoint with its first "wss://" made "https://".
std::string region_base_url(std::string_view configured_base, TranslationRegion region);

}  // namespace tsr
