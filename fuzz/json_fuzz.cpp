// The JSON reader: never throws, refuses NUL bytes and deep nesting, and what
// it accepts is written and read back equal, in both duplicate-key modes. The
// records' own reader takes the same texts and reads the same values.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/json_record_fields.hpp"
#include "common/testing/json_value_sink.hpp"
#include "fuzz_check.hpp"

namespace {

std::size_t depth_of(const tsr::json& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const tsr::json*, std::size_t>> todo{{&root, 0}};
    while (!todo.empty()) {
        auto [v, d] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, d + 1);
        for (const auto& child : *v) todo.emplace_back(&child, d + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool has_nul = text.find('\0') != std::string::npos;

    std::vector<std::string> top_keys;
    auto strict = tsr::read_json(text, {.duplicates = tsr::DuplicateKeys::Refuse, .top_keys = &top_keys});
    auto lenient = tsr::read_json(text, {.duplicates = tsr::DuplicateKeys::KeepLater});
    tsr::json pulled;
    auto records = tsr::read_json_into(text, std::make_unique<tsr::testing::JsonValueSink>(pulled));
    tsr::fuzz::check(records.has_value() == strict.has_value(), "the records' reader takes what read_json takes",
                     records ? "taken" : records.error());
    if (records && strict)
        tsr::fuzz::check(tsr::testing::same_json(pulled, *strict), "the records' reader reads the same value",
                         pulled.dump());
    if (has_nul) {
        tsr::fuzz::check(!strict && !lenient, "a NUL byte is refused");
        return 0;
    }
    if (strict) {
        tsr::fuzz::check(lenient.has_value(), "what the strict reader takes the lenient one takes");
        tsr::fuzz::check(*strict == *lenient, "both readers build the same value");
        tsr::fuzz::check(!strict->is_object() || top_keys.size() == strict->size(), "top keys listed once each");
        auto ordered = tsr::parse_strict_ordered(text);
        tsr::fuzz::check(ordered.has_value(), "the ordered reader takes it too");
    }
    if (lenient) {
        tsr::fuzz::check(depth_of(*lenient) <= tsr::kMaxJsonDepth, "no value deeper than the limit");
        const std::string written = lenient->dump(-1, ' ', false, tsr::json::error_handler_t::strict);
        auto back = tsr::parse_strict(written);
        tsr::fuzz::check(back.has_value(), "a written value reads back", written);
        tsr::fuzz::check(*back == *lenient, "a written value reads back equal", written);
    }
    return 0;
}
