// A page's command messages: any text is a call or a refusal, and `data`
// read straight into bytes holds exactly what the array held. An array that
// is not all bytes keeps the first item a reader of bytes would refuse.
#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "fuzz_check.hpp"
#include "platform/webview_shell.hpp"

namespace {

bool is_byte(const tsr::json& v) {
    auto n = tsr::json_u64(v);
    return v.is_number_integer() && n && *n <= 255;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    using tsr::fuzz::check;
    auto message = tsr::platform::parse_page_message(text);
    auto plain = tsr::read_json(text);
    if (!message) {
        check(!message.error().second.empty(), "a refusal says why");
        return 0;
    }
    check(plain.has_value(), "a call is a JSON text", text);
    check(message->args.is_object(), "args are an object");
    const tsr::json& sent = (*plain)["args"];
    auto data_it = message->args.find("data");
    if (data_it == message->args.end()) return 0;
    const tsr::json& array = sent["data"];
    if (data_it->is_binary()) {
        check(array.is_array() && array.size() == data_it->get_binary().size(), "every byte is read");
        for (std::size_t i = 0; i < array.size(); ++i)
            check(is_byte(array[i]) && array[i].get<std::uint64_t>() == data_it->get_binary()[i], "bytes read as sent");
    } else if (array.is_array()) {
        std::size_t first = 0;
        while (first < array.size() && is_byte(array[first])) ++first;
        check(first < array.size(), "only an array with something else is kept as JSON");
        check(data_it->size() == 1, "a broken byte array keeps one item");
        const tsr::json& kept = (*data_it)[0];
        check(kept.type() == array[first].type(), "the first item that is not a byte is kept");
        if (!kept.is_structured()) check(kept == array[first], "a kept item is as sent");
    } else {
        check(*data_it == array, "other `data` values are as sent");
    }
    return 0;
}
