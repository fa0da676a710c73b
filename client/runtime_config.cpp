/*
 * Turns the embedded KEY=VALUE text into a ClientRuntimeConfig, and that struct into JSON for the
 * pages. The text is unscrambled, split into line views and parsed into a map that owns its
 * strings, from which the fields are read with a fallback for absent keys and unreadable numbers.
 * One table drives the numeric fields in both directions, so loading and JSON output cover the
 * same set.
 */
#include "client/runtime_config.hpp"

#include <charconv>
#include <cstring>

#include "common/json.hpp"
#include "common/scramble.hpp"
#include "common/text.hpp"

namespace tsr::embedded {
extern const unsigned char runtime_config[];
extern const std::size_t runtime_config_size;
extern const std::uint64_t runtime_config_key;
}  // namespace tsr::embedded

namespace tsr {

namespace {

// The numeric settings: their key in the configuration text, their name for
// the pages, and the value a missing or unreadable entry gets.
struct NumberField {
    const char* key;
    const char* json_key;
    // Exactly one of the two member pointers is set in each row. The loops test f32 and otherwise
    // use u32 unchecked, so a row must never leave both null.
    float ClientRuntimeConfig::*f32;
    std::uint32_t ClientRuntimeConfig::*u32;
    double fallback;
};
// On load these fallbacks override the struct's own initialisers, so change both together. Row
// order is also the order of these keys in the JSON.
constexpr NumberField kNumberFields[] = {
    {"CABLE_LOCAL_IDLE_SECONDS", "cableIdleSeconds", &ClientRuntimeConfig::cable_idle_seconds, nullptr, 60},
    {"CABLE_WAKE_PREBUFFER_SECONDS", "cableWakePrebufferSeconds", &ClientRuntimeConfig::cable_wake_prebuffer_seconds,
     nullptr, 3},
    {"CABLE_WAKE_REPLAY_SECONDS", "cableWakeReplaySeconds", &ClientRuntimeConfig::cable_wake_replay_seconds, nullptr,
     3},
    {"CABLE_WAKE_RMS_THRESHOLD", "cableWakeRmsThreshold", nullptr, &ClientRuntimeConfig::cable_wake_rms_threshold, 50},
    {"ME_LOCAL_RMS_THRESHOLD", "meLocalRmsThreshold", nullptr, &ClientRuntimeConfig::me_local_rms_threshold, 250},
};

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

// The views point into the given text, which must outlive them. A closing line feed yields one
// more, empty line, and empty text yields a single empty line.
std::vector<std::string_view> split_config_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

namespace {

// A key present with an empty value returns the empty string; the fallback is for absent keys
// only.
std::string text_or(const std::map<std::string, std::string>& map, const char* key, std::string_view fallback) {
    auto it = map.find(key);
    return it == map.end() ? std::string(fallback) : it->second;
}

}  // namespace

std::string_view edition_word(std::uint8_t edition) { return edition == kEditionStreamer ? "streamer" : "client"; }

std::string embedded_runtime_config_text() {
    return unscramble_to_string(embedded::runtime_config, embedded::runtime_config_size, embedded::runtime_config_key);
}

// A later duplicate replaces the earlier value, and lines without '=' are skipped. Only the first
// '=' splits, so A=x=1 gives A the value x=1. A '#' starts a comment only at the front of the
// trimmed line; after a value it stays part of it.
std::map<std::string, std::string> parse_key_value_lines(const std::vector<std::string_view>& lines) {
    std::map<std::string, std::string> map;
    for (std::string_view raw : lines) {
        std::string_view line = trim_unicode_white_space(raw);
        if (line.empty() || line.front() == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim_unicode_white_space(line.substr(0, eq));
        // Trimming comes before the quotes are removed, so spaces inside the quotes survive.
        std::string_view value = trim_unicode_white_space(line.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        map[std::string(key)] = std::string(value);
    }
    return map;
}

// A leading plus is dropped unless another sign follows: "+3" reads as 3, while "+-3" keeps its
// plus, fails to parse and gives the fallback.
float read_config_f32(const std::map<std::string, std::string>& map, const std::string& key, float fallback) {
    auto it = map.find(key);
    if (it == map.end()) return fallback;
    std::string_view v = it->second;
    // from_chars takes no leading plus; a decimal reader does.
    if (v.size() > 1 && v.front() == '+' && v[1] != '-' && v[1] != '+') v.remove_prefix(1);
    if (v.empty()) return fallback;
    float out = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity, underflow as zero, like other decimal readers.
        double d = 0;
        auto r = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::general);
        if (r.ptr != v.data() + v.size()) return fallback;
        return static_cast<float>(d);
    }
    // The whole value must be consumed, so "3s" gives the fallback, not 3.
    if (ec != std::errc() || ptr != v.data() + v.size()) return fallback;
    return out;
}

// After one optional plus only digits pass, so "-1", "50.0" and "++5" give the fallback, as does
// 4294967296, one past the 32-bit maximum.
std::uint32_t read_config_u32(const std::map<std::string, std::string>& map, const std::string& key,
                              std::uint32_t fallback) {
    auto it = map.find(key);
    if (it == map.end()) return fallback;
    std::string_view v = it->second;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return fallback;
    for (char c : v)
        if (c < '0' || c > '9') return fallback;
    std::uint32_t out = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
    if (ec != std::errc() || ptr != v.data() + v.size()) return fallback;
    return out;
}

ClientRuntimeConfig load_runtime_config_from_text(std::string_view text, std::uint8_t edition) {
    auto map = parse_key_value_lines(split_config_lines(text));
    ClientRuntimeConfig c;
    c.test_build = false;
    c.backend_base_url = strip_trailing_slashes(text_or(map, "BACKEND_BASE_URL", kDefaultBackendBaseUrl));
    c.backend_ws_url = strip_trailing_slashes(text_or(map, "BACKEND_WS_URL", kDefaultBackendWsUrl));
    std::string id = text_or(map, "TSR_TRANSLATOR_STORAGE_ID", kDefaultStorageId);
    c.client_version = text_or(map, "TSR_TRANSLATOR_CLIENT_VERSION", kDefaultClientVersion);
    for (const auto& f : kNumberFields) {
        if (f.f32) c.*f.f32 = read_config_f32(map, f.key, static_cast<float>(f.fallback));
        else c.*f.u32 = read_config_u32(map, f.key, static_cast<std::uint32_t>(f.fallback));
    }
    // The suffix gives each edition its own storage id: with the default id,
    // tsr-translator-prod-client or tsr-translator-prod-streamer.
    c.storage_id = id + "-" + std::string(edition_word(edition));
    return c;
}

ClientRuntimeConfig load_runtime_config(std::uint8_t edition) {
    // The temporary text lives until the call has returned, and the result holds its own strings,
    // so no view outlasts it.
    return load_runtime_config_from_text(embedded_runtime_config_text(), edition);
}

ordered_json runtime_config_to_json(const ClientRuntimeConfig& c) {
    // An ordered object keeps insertion order, so the assignments below fix the order of the
    // output.
    ordered_json j = ordered_json::object();
    j["testBuild"] = c.test_build;
    j["backendBaseUrl"] = c.backend_base_url;
    j["backendWsUrl"] = c.backend_ws_url;
    j["storageId"] = c.storage_id;
    j["clientVersion"] = c.client_version;
    for (const auto& f : kNumberFields) {
        if (f.f32) j[f.json_key] = json_float32(c.*f.f32);
        else j[f.json_key] = c.*f.u32;
    }
    return j;
}

}  // namespace tsr
