// A page's command messages: any text is a call or a refusal, and `data`
// read straight into bytes holds exactly what the array held. An array that
// is not all bytes keeps the first item a reader of bytes would refuse. The
// text arriving in pieces, as the loopback transport reads it, is read the
// same, refusals included, and nothing of it is lost.
#include <cstdint>
#include <cstdlib>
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

    tsr::ByteArrayTaker taker(tsr::platform::page_message_reading(), size / 2 + 1);
    const std::size_t step = size ? 1 + data[0] % 7 : 1;
    for (std::size_t at = 0; at < size; at += step) taker.feed(std::string_view(text).substr(at, step));
    auto taken = taker.finish();
    const auto [kept_data, kept_size] = taker.release_text();
    const std::string kept(kept_data ? kept_data : "", kept_size);
    std::free(kept_data);
    check((taken ? tsr::with_bytes_written_back(kept, *taken) : kept) == text, "a text in pieces is kept whole", text);
    auto streamed = tsr::platform::parse_page_message(kept, taken ? &*taken : nullptr);
    check(streamed.has_value() == message.has_value(), "a text in pieces is read the same", text);
    if (!message) {
        check(!message.error().second.empty(), "a refusal says why");
        check(streamed.error() == message.error(), "a text in pieces is refused the same", text);
        return 0;
    }
    check(streamed->id == message->id && streamed->cmd == message->cmd && streamed->args == message->args,
          "a text in pieces is read the same", text);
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
