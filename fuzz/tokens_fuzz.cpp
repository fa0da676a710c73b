// Stored session tokens: any text is a token record or nothing, and a record
// read is written back to a text that reads as the same record.
#include <cstdint>
#include <string>

#include "client/auth/credentials.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto tokens = tsr::parse_tokens(text);
    if (!tokens) return 0;
    auto written = tsr::tokens_to_json(*tokens);
    tsr::fuzz::check(written.has_value(), "read tokens can be stored again", written ? "" : written.error());
    auto back = tsr::parse_tokens(*written);
    tsr::fuzz::check(back.has_value() && *back == *tokens, "stored tokens read back equal", *written);
    return 0;
}
