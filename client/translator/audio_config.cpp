/*
 * Turns the service's JSON into the uplink policy and the voice-detection configuration, refusing
 * whatever does not fit exactly. A table per record pairs each field name with a typed reader, and
 * one generic routine walks that table for both the object and the array form. The text entry
 * points parse first, then read the record, and replace the detailed error with one fixed message
 * for the user. Range checks are a separate step: a configuration that was read successfully can
 * still fail them, so callers need both.
 */
#include "client/translator/audio_config.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

#include <cmath>
#include <functional>
#include <span>
#include <vector>

namespace tsr {

// The reader matches against these same strings, so a change here also changes what is accepted
// from the service.
std::string_view audio_uplink_protocol_text(AudioUplinkProtocol p) {
    return p == AudioUplinkProtocol::V3 ? "tessarin.audio.v3" : "tessarin.audio.v2";
}

namespace {

tsr::Result<std::uint64_t> as_u64(const json& v) {
    if (auto n = json_u64(v)) return *n;
    return std::unexpected(std::string("expected an unsigned integer, found ") + json_kind_name(v));
}
tsr::Result<std::uint32_t> as_u32(const json& v) {
    if (auto n = json_u32(v)) return *n;
    return std::unexpected(std::string("expected an unsigned 32-bit integer, found ") + json_kind_name(v));
}
tsr::Result<std::int64_t> as_i64(const json& v) {
    if (auto n = json_i64(v)) return *n;
    return std::unexpected(std::string("expected an integer, found ") + json_kind_name(v));
}
// Integers are accepted too, so a threshold may be written as 1. The unsigned test has to come
// first: the JSON library counts unsigned values as integers as well, and one above the signed
// 64-bit maximum would be misread as negative.
tsr::Result<float> as_f32(const json& v) {
    if (!v.is_number()) return std::unexpected(std::string("expected a number, found ") + json_kind_name(v));
    if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<float>(v.get<std::int64_t>());
    return static_cast<float>(v.get<double>());
}
// Takes the protocol as a plain string or as an object whose single key is the protocol and whose
// value is null, as in {"tessarin.audio.v2":null}. Matching is exact, including case.
tsr::Result<AudioUplinkProtocol> as_protocol(const json& v) {
    auto from_text = [](std::string_view t) -> std::optional<AudioUplinkProtocol> {
        // A new protocol must be added to this list, or its text is refused as unknown.
        for (auto p : {AudioUplinkProtocol::V2, AudioUplinkProtocol::V3}) {
            if (t == audio_uplink_protocol_text(p)) return p;
        }
        return std::nullopt;
    };
    if (v.is_string()) {
        if (auto p = from_text(v.get_ref<const std::string&>())) return *p;
        return std::unexpected("unknown protocol " + v.dump());
    }
    // The size test guards the begin() after it, since an empty object has no first member to look
    // at.
    if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        if (auto p = from_text(v.begin().key())) return *p;
        return std::unexpected("unknown protocol " + json(v.begin().key()).dump());
    }
    return std::unexpected(std::string("expected a protocol, found ") + json_kind_name(v));
}

// A record's fields, declared once: name and how the value lands in R.
template <class R>
struct Field {
    std::string_view name;
    std::function<tsr::Result<void>(R&, const json&)> read;
};

// Ties a member pointer to a reader and hides the member's type, so fields of different types fit
// in one table. The member is assigned only when the reader succeeds.
template <class R, class T, class F>
Field<R> field(std::string_view name, T R::*member, F reader) {
    return {name, [member, reader](R& r, const json& v) -> tsr::Result<void> {
                auto x = TSR_TRY(reader(v));
                r.*member = x;
                return {};
            }};
}

// Fills a default R from the table and stops at the first error, whose text starts with the field
// name when a value was at fault. Callers must name R, because it cannot be deduced from a vector
// passed as a span.
template <class R>
tsr::Result<R> read_record(const json& value, std::span<const Field<R>> fields) {
    R record{};
    if (value.is_array()) {
        // Checked before indexing, so a short array is never read past its end and a long one is
        // not silently cut.
        if (value.size() != fields.size()) {
            return std::unexpected("expected " + std::to_string(fields.size()) + " elements, found " +
                                   std::to_string(value.size()));
        }
        // Position alone decides the field here: [3,"tessarin.audio.v3"] gives revision 3 and
        // protocol V3. Reordering a table therefore changes what an array means.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            TSR_TRY_PREFIXED(std::string(fields[i].name) + ": ", fields[i].read(record, value[i]));
        }
        return record;
    }
    if (!value.is_object()) return std::unexpected(std::string("expected an object, found ") + json_kind_name(value));
    // Duplicate keys are refused by the strict text reader before a value exists.
    for (const auto& [key, v] : value.items()) {
        bool known = false;
        for (const auto& f : fields) known = known || f.name == key;
        // Unknown keys are looked for before missing ones, so a misspelled field is reported under
        // the name that was sent.
        if (!known) return std::unexpected("unknown field " + json(key).dump());
    }
    for (const auto& f : fields) {
        auto it = value.find(std::string(f.name));
        if (it == value.end()) return std::unexpected("missing field \"" + std::string(f.name) + "\"");
        TSR_TRY_PREFIXED(std::string(f.name) + ": ", f.read(record, *it));
    }
    return record;
}

// Built once on first use and shared afterwards. The order is that of the array form.
const std::vector<Field<Policy>>& policy_fields() {
    static const std::vector<Field<Policy>> f = {
        field("revision", &Policy::revision, as_u64),
        field("protocol", &Policy::protocol, as_protocol),
    };
    return f;
}

const std::vector<Field<ClientAudioConfig>>& config_fields() {
    using C = ClientAudioConfig;
    static const std::vector<Field<C>> f = {
        field("revision", &C::revision, as_i64),
        field("start_threshold", &C::start_threshold, as_f32),
        field("continuation_threshold", &C::continuation_threshold, as_f32),
        field("prefix_padding_ms", &C::prefix_padding_ms, as_u32),
        field("silence_duration_ms", &C::silence_duration_ms, as_u32),
        field("cable_min_voiced_ms", &C::cable_min_voiced_ms, as_u32),
        field("cable_voiced_threshold", &C::cable_voiced_threshold, as_f32),
        field("me_min_voiced_ms", &C::me_min_voiced_ms, as_u32),
    };
    return f;
}

// Zero is excluded and the ceiling included: with a ceiling of 0.5, 0.5 passes and 0.6 fails. NaN
// and infinity fail.
bool probability(float v, float ceiling) { return std::isfinite(v) && v > 0 && v <= ceiling; }

}  // namespace

tsr::Result<Policy> read_policy(const json& value) {
    return read_record<Policy>(value, policy_fields());
}

tsr::Result<ClientAudioConfig> read_client_audio_config(const json& value) {
    return read_record<ClientAudioConfig>(value, config_fields());
}

tsr::Result<Policy> parse_audio_uplink_policy(const json& reply) {
    // Stays null when the reply is not an object or lacks the member. The record reader refuses
    // null, so these cases end in the same message as a malformed policy.
    json member;
    if (reply.is_object()) {
        if (auto it = reply.find("audio_uplink"); it != reply.end()) member = *it;
    }
    auto policy = read_policy(member);
    if (!policy) return std::unexpected(std::string(kPolicyInvalidMessage));
    return *policy;
}

tsr::Result<json> read_translation_policy_reply(std::string_view reply,
                                                               std::vector<std::string> read_members) {
    auto value = read_json(reply, JsonReadOptions{.duplicates = DuplicateKeys::KeepLater,
                                                  .strict_members = std::move(read_members)});
    if (!value) return std::unexpected(value.error().describe());
    return std::move(*value);
}

tsr::Result<Policy> parse_audio_uplink_policy_text(std::string_view reply) {
    auto value = read_translation_policy_reply(reply, {"audio_uplink"});
    if (!value) return std::unexpected(std::string(kPolicyInvalidMessage));
    return parse_audio_uplink_policy(*value);
}

// Checks form only: a revision of -4 is read without complaint and is left for
// validate_client_audio_config to refuse.
tsr::Result<ClientAudioConfig> read_client_audio_config_text(std::string_view reply) {
    auto value = parse_strict(reply);
    if (!value) return std::unexpected(std::string(kAudioConfigUnreadableMessage));
    auto config = read_client_audio_config(*value);
    if (!config) return std::unexpected(std::string(kAudioConfigUnreadableMessage));
    return *config;
}

std::optional<std::string> validate_client_audio_config(const ClientAudioConfig& c) {
    struct Check {
        bool ok;
        std::string_view message;
    };
    // Row order decides which message is shown. The continuation threshold has the start threshold
    // as its ceiling, so a start of 0 fails both rows, and the earlier one names the real cause.
    const Check checks[] = {
        {c.revision >= 0, "配置版本无效"},
        {probability(c.start_threshold, 1.0f), "起声阈值必须大于 0 且不超过 1"},
        {probability(c.continuation_threshold, c.start_threshold), "续接阈值必须大于 0 且不超过起声阈值"},
        {c.prefix_padding_ms <= 1000, "前置音频必须在 0–1000 毫秒之间"},
        {c.silence_duration_ms >= 32 && c.silence_duration_ms <= 2000, "结束等待必须在 32–2000 毫秒之间"},
        {c.cable_min_voiced_ms >= 32 && c.cable_min_voiced_ms <= 2000, "队友最短有效人声时长必须在 32–2000 毫秒之间"},
        {probability(c.cable_voiced_threshold, 1.0f), "有效人声概率门槛必须大于 0 且不超过 1"},
        {c.me_min_voiced_ms >= 20 && c.me_min_voiced_ms <= 2000, "麦克风最短有效音频时长必须在 20–2000 毫秒之间"},
    };
    for (const auto& check : checks) {
        if (!check.ok) return std::string(check.message);
    }
    return std::nullopt;
}

}  // namespace tsr
