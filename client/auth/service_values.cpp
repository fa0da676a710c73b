/*
 * Gives out the deployment values that the program carries scrambled, with a built-in default
 * where a key is missing. The embedded bytes are turned into a map once, on first use, and both
 * public functions read that map through one lookup helper.
 */
#include "client/auth/service_values.hpp"

#include <map>
#include <string_view>

#include "client/runtime_config.hpp"
#include "common/scramble.hpp"
#include "common/text.hpp"

namespace tsr::embedded {
extern const unsigned char service_values[];
extern const std::size_t service_values_size;
extern const std::uint64_t service_values_key;
}  // namespace tsr::embedded

namespace tsr {

namespace {

const std::map<std::string, std::string>& values() {
    // A local static is initialised once even when several threads arrive together, and the map is
    // not changed afterwards, so lookups need no lock.
    static const std::map<std::string, std::string> map = [] {
        const std::string text = unscramble_to_string(embedded::service_values, embedded::service_values_size,
                                                      embedded::service_values_key);
        return parse_key_value_lines(split_config_lines(text));
    }();
    return map;
}

std::string configured_or(const char* key, std::string_view fallback) {
    auto it = values().find(key);
    // A key that is present wins even if its value is empty.
    return it == values().end() ? std::string(fallback) : it->second;
}

}  // namespace

std::string auth_endpoint_path(AuthEndpoint endpoint) {
    switch (endpoint) {
        case AuthEndpoint::Login: return configured_or("AUTH_LOGIN_PATH", "/v1/auth/login");
        case AuthEndpoint::Register: return configured_or("AUTH_REGISTER_PATH", "/v1/auth/register");
        case AuthEndpoint::RegisterCode: return configured_or("AUTH_REGISTER_CODE_PATH", "/v1/auth/register/code");
        case AuthEndpoint::ResetCode: return configured_or("AUTH_RESET_CODE_PATH", "/v1/auth/password-reset/code");
        case AuthEndpoint::ResetConfirm:
            return configured_or("AUTH_RESET_CONFIRM_PATH", "/v1/auth/password-reset/confirm");
        case AuthEndpoint::Refresh: return configured_or("AUTH_REFRESH_PATH", "/v1/auth/refresh");
    }
    // Reached for a value outside the enum. Without a default label the compiler can warn about an
    // enumerator that has no case.
    return {};
}

std::vector<std::string> legacy_credential_service_names() {
    std::vector<std::string> out;
    const std::string list = configured_or("LEGACY_CREDENTIAL_SERVICES", "");
    // The view points into list, so list must stay a named variable that outlives the loop.
    std::string_view rest = list;
    while (!rest.empty()) {
        std::size_t comma = rest.find(',');
        // Without a further comma, substr takes all that is left. "a, ,b" gives "a" and "b", since
        // blank names are dropped.
        std::string_view name = trim_unicode_white_space(rest.substr(0, comma));
        if (!name.empty()) out.emplace_back(name);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace tsr
