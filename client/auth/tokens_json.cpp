// The stored tokens' JSON form: one record, its four keys in a fixed order.
#include "client/auth/credentials.hpp"
#include "common/json_record_fields.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

namespace tsr {

template <>
struct RecordFields<Tokens> {
    static constexpr std::string_view name = "Tokens";
    static constexpr auto fields = std::make_tuple(
        json_field("access", &Tokens::access), json_field("refresh", &Tokens::refresh),
        json_field("role", &Tokens::role), json_field("accessExpiresAt", &Tokens::access_expires_at));
};

tsr::Result<std::string> tokens_to_json(const Tokens& tokens) {
    // The writer would replace bad bytes; a token changed that way is worse than none.
    for (const std::string* text : {&tokens.access, &tokens.refresh, &tokens.role})
        if (!is_valid_utf8(*text)) return std::unexpected(std::string("token text is not UTF-8"));
    return write_json_record_text(tokens);
}

ordered_json tokens_to_json_value(const Tokens& t) { return json_record_value(t); }

std::optional<Tokens> parse_tokens(std::string_view text) {
    auto tokens = read_json_record<Tokens>(text);
    if (!tokens) return std::nullopt;
    return std::move(*tokens);
}

}  // namespace tsr
