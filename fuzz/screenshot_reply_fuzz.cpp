// The service's reply to a chat screenshot: taken only in its exact form,
// with the request's id and every item within its limits.
#include <cstdint>
#include <string>

#include "client/screenshot_translation.hpp"
#include "common/text.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    auto items = tsr::read_screenshot_reply(body, "3f2b8c1e-5d4a-4b6f-9e21-7a0c5d3e8f10");
    if (!items) return 0;
    using tsr::fuzz::check;
    check(items->size() <= tsr::kScreenshotMaxItems, "no more items than the limit");
    check(body.find("3f2b8c1e-5d4a-4b6f-9e21-7a0c5d3e8f10") != std::string::npos, "the reply names the request");
    for (const auto& item : *items) {
        check(tsr::is_valid_utf8(item.translation), "a translation is UTF-8");
        check(!tsr::trim_unicode_white_space(item.translation).empty(), "a translation is never blank");
        check(tsr::char_count(item.translation) <= tsr::kScreenshotMaxTranslationChars, "a translation keeps its limit");
        if (item.sender) check(tsr::char_count(*item.sender) <= tsr::kScreenshotMaxSenderChars, "a sender keeps its limit");
    }
    return 0;
}
