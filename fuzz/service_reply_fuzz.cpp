// The service's replies: any status and body read into a value, a token pair
// or an error text, never a crash.
#include <cstdint>
#include <string>

#include "client/auth/errors.hpp"
#include "client/auth/requests.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First byte: a status among the ones the readers tell apart.
    static constexpr std::uint16_t kStatuses[] = {200, 201, 204, 400, 401, 403, 404, 409, 422, 429, 500, 503};
    const std::uint16_t status = kStatuses[data[0] % std::size(kStatuses)];
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const tsr::HttpResponse response{status, {}, body};

    for (bool authorised : {false, true}) {
        auto value = tsr::read_json_response(response, authorised);
        tsr::fuzz::check(value.has_value() || !value.error().empty(), "a refusal says why");
        auto tokens = tsr::parse_token_response(response, authorised, 1'700'000'000);
        tsr::fuzz::check(tokens.has_value() || !tokens.error().empty(), "a refused token reply says why");
    }
    auto envelope = tsr::passthrough_envelope(status, body);
    (void)envelope;
    (void)tsr::detail_text_of(body);
    return 0;
}
