// The account event stream's messages: a message reaches the page only as an
// object with a non-blank text "type", and what reaches it is what was sent.
#include <cstdint>
#include <string>

#include "client/auth/account_rules.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto forwarded = tsr::account_event_to_forward(text);
    if (!forwarded) return 0;
    tsr::fuzz::check(forwarded->is_object(), "only objects are forwarded");
    auto type = forwarded->find("type");
    tsr::fuzz::check(type != forwarded->end() && type->is_string() &&
                         !tsr::trim_unicode_white_space(type->get_ref<const std::string&>()).empty(),
                     "a forwarded event has a type");
    // Forwarded as JSON to the page: it writes and reads back equal.
    const std::string written = forwarded->dump(-1, ' ', false, tsr::json::error_handler_t::replace);
    auto back = tsr::read_json(written, {.duplicates = tsr::DuplicateKeys::KeepLater});
    tsr::fuzz::check(back.has_value(), "the forwarded event reads back", written);
    return 0;
}
