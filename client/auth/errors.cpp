/*
 * Turns a failed service reply into the text a user sees, and packs a reply into an envelope for
 * the caller. A body is parsed leniently: blank or malformed JSON counts as no data, not as an
 * error. Its "detail" is looked up in the table of known service errors, and the text for the HTTP
 * status is the fallback. Form issues pass a stricter filter that drops an entry unless its field,
 * code and message are all known, so unknown service wording does not reach the message texts.
 */
#include "client/auth/errors.hpp"

#include <algorithm>
#include <array>

#include "client/auth/errors_table.hpp"
#include "common/json_record_fields.hpp"
#include "common/text.hpp"

namespace tsr {

// Both in alphabetical order, the order of the JSON values they become.
template <>
struct RecordFields<FieldIssue> {
    using R = FieldIssue;
    static constexpr std::string_view name = "FieldIssue";
    static constexpr auto fields =
        std::make_tuple(json_field("code", &R::code), json_field("field", &R::field), json_field("message", &R::message));
};

template <>
struct RecordFields<PassthroughEnvelope> {
    using R = PassthroughEnvelope;
    static constexpr std::string_view name = "PassthroughEnvelope";
    // Nullable makes an unset retry time come out as null, so the key is present in either case.
    static constexpr auto fields = std::make_tuple(
        json_field("business_error", &R::business_error), json_field("data", &R::data),
        json_field("issues", &R::issues), json_field("message", &R::message),
        json_field("retry_after_seconds", &R::retry_after_seconds, JsonPresence::Nullable),
        json_field("status", &R::status));
};

namespace {

constexpr std::size_t kMaxIssuesRead = 64;

// The size must match the number of names. With a larger size the spare slots would be empty
// views, and an empty field name would then be accepted; the same holds for the layout list below.
constexpr std::array<std::string_view, 36> kTalentFields = {
    "name",       "bio",      "friendCode", "contact",     "servers",   "roles",
    "days",       "gender",   "rank",       "kd",          "from",      "to",
    "time",       "customTags", "tags",     "avatar",      "background", "template",
    "buddyColor", "accent",   "agent",      "scale",       "offset",    "vertical",
    "mirror",     "font",     "frame",      "avatarShape", "tagShape",  "decoration",
    "backgroundOpacity", "visible", "layout", "profile",   "design",    "card",
};

constexpr std::array<std::string_view, 18> kLayoutElements = {
    "avatar", "name", "meta",         "rank",         "kd",    "roles", "bio",   "time",  "friendCode",
    "contact", "custom-tag-0", "custom-tag-1", "tag-0", "tag-1", "tag-2", "tag-3", "tag-4", "tag-5",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Empty parts are kept: "contact..account" gives "contact", "" and "account", so a missing row is
// seen and refused later. The parts point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    while (true) {
        std::size_t dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return parts;
}

// An optional "+", then digits only, with a value of at most 4.
bool is_contact_row(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // Dropping leading zeros lets one digit decide without a number conversion that could
    // overflow: "004" becomes "4" and passes, "12" keeps two digits and fails, and "000" is row 0.
    std::size_t first = s.find_first_not_of('0');
    if (first == std::string_view::npos) return true;
    s.remove_prefix(first);
    return s.size() == 1 && s[0] <= '4';
}

bool is_accepted_field(std::string_view field) {
    if (contains(kTalentFields, field)) return true;
    auto parts = split_dots(field);
    if (parts.size() == 2) return parts[0] == "layout" && contains(kLayoutElements, parts[1]);
    if (parts.size() == 3)
        return parts[0] == "contact" && is_contact_row(parts[1]) && (parts[2] == "platform" || parts[2] == "account");
    return false;
}

std::string_view status_text(std::uint16_t status) {
    switch (status) {
        case 400: return "请求内容有误，请检查后重试。";
        // Speaks of a failed login because error_message_for_status answers the 401 of an
        // authorised call before it gets here.
        case 401: return "登录失败：邮箱或密码错误。";
        case 403: return "当前账号不能执行此操作。";
        case 404: return "没有找到相关内容，可能已失效。";
        case 409: return "当前状态无法完成操作，请刷新后重试。";
        case 410: return "相关内容已过期，请重新操作。";
        case 413: return "上传内容过大，请缩小后重试。";
        case 422: return "填写内容格式不正确，请检查后重试。";
        case 429: return "请求太频繁，请稍后再试。";
        case 502:
        case 503: return "服务暂时不可用，请稍后再试。";
        default: break;
    }
    if (status >= 500 && status <= 599) return "服务器暂时异常，请稍后再试。";
    return "请求失败，请稍后再试。";
}

std::optional<json> parse_body(std::string_view body) {
    if (trim_unicode_white_space(body).empty()) return std::nullopt;
    auto parsed = read_json(body, {.duplicates = DuplicateKeys::KeepLater});
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::string detail_of(const json& value) {
    if (!value.is_object()) return {};
    auto it = value.find("detail");
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::optional<std::uint32_t> retry_after_of(const json& data) {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find("retry_after_seconds");
    if (it == data.end()) return std::nullopt;
    auto v = json_u64(*it);
    // A value out of range is dropped, not clamped: 86401 gives no retry time at all.
    if (!v || *v < 1 || *v > 86400) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

}  // namespace

std::optional<std::string_view> map_service_error(std::string_view detail) {
    if (detail.empty()) return std::nullopt;
    for (const auto& entry : kServiceErrors) {
        if (entry.key != detail) continue;
        // An entry without its own message returns the caller's view, so that text must outlive
        // the result. The callers here copy it into a string or just test for a value.
        return entry.message.empty() ? detail : entry.message;
    }
    return std::nullopt;
}

std::string detail_text_of(std::string_view body) {
    auto parsed = parse_body(body);
    return parsed ? detail_of(*parsed) : std::string();
}

// The order decides: a 401 on an authorised call means an expired session whatever the body says,
// then a known detail wins over the status, even for a status such as 200.
std::string error_message_for_status(std::uint16_t status, std::string_view body, bool authorised) {
    if (authorised && status == 401) return std::string(kAuthExpiredMessage);
    std::string detail = detail_text_of(body);
    if (auto known = map_service_error(detail)) return std::string(*known);
    return std::string(status_text(status));
}

std::optional<FieldIssue> map_talent_field_error(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto field = entry.find("field");
    auto code = entry.find("code");
    auto message = entry.find("message");
    if (field == entry.end() || !field->is_string() || code == entry.end() || !code->is_string()) return std::nullopt;
    // get_ref throws on another type, which is why the string checks come first.
    const auto& code_text = code->get_ref<const std::string&>();
    if (code_text != "content_rejected" && code_text != "invalid_value") return std::nullopt;
    const auto& field_text = field->get_ref<const std::string&>();
    if (!is_accepted_field(field_text)) return std::nullopt;
    if (message == entry.end() || !message->is_string()) return std::nullopt;
    auto mapped = map_service_error(message->get_ref<const std::string&>());
    if (!mapped) return std::nullopt;
    return FieldIssue{field_text, code_text, std::string(*mapped)};
}

PassthroughEnvelope passthrough_envelope(std::uint16_t status, std::string_view body) {
    PassthroughEnvelope env;
    env.status = status;
    env.data = parse_body(body).value_or(json(nullptr));
    const bool success = status >= 200 && status <= 299;
    env.message = success ? std::string() : error_message_for_status(status, body, true);
    // Set apart from the message: an authorised 401 with a known detail is a business error
    // although its message is the expired-session text. The temporary string lives until the end
    // of this statement, long enough for the lookup.
    env.business_error = !success && map_service_error(detail_of(env.data)).has_value();
    if (env.data.is_object()) {
        if (auto it = env.data.find("issues"); it != env.data.end() && it->is_array()) {
            // Limits the entries read, not those kept, so a dropped entry still uses up one of the
            // 64.
            std::size_t n = std::min(it->size(), kMaxIssuesRead);
            for (std::size_t i = 0; i < n; ++i)
                if (auto issue = map_talent_field_error((*it)[i])) env.issues.push_back(std::move(*issue));
        }
    }
    env.retry_after_seconds = retry_after_of(env.data);
    return env;
}

// The RecordFields table above decides what is written, so a member added to the struct stays out
// of the JSON until it is listed there.
json field_issue_to_json(const FieldIssue& issue) { return json::parse(write_json_record_text(issue)); }

json passthrough_envelope_to_json(const PassthroughEnvelope& env) {
    return json::parse(write_json_record_text(env));
}

std::string network_failure_message(const HttpFailure& failure) {
    return failure.timeout ? "请求超时，暂未确认操作结果，请检查网络后确认当前状态。"
                           : "网络连接中断，暂未确认操作结果，请检查网络后重试。";
}

}  // namespace tsr
