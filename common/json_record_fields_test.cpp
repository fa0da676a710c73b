/*
 * Checks that records described by field tables are written in table order, read back equal, and
 * refused with an error that gives the path to the fault. One record holds a list of strings and a
 * list of the other record, so a single round trip passes through list, record and scalar handling
 * together.
 */
#include "common/json_record_fields.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

struct Endpoint {
    std::string id;
    bool operator==(const Endpoint&) const = default;
};

struct Listing {
    std::vector<std::string> words;
    std::vector<Endpoint> endpoints;
    bool operator==(const Listing&) const = default;
};

}  // namespace

// Stands outside the unnamed namespace because a template can be specialised only in a namespace
// that encloses it.
template <>
struct RecordFields<Endpoint> {
    static constexpr std::string_view name = "Endpoint";
    static constexpr auto fields = std::make_tuple(json_field("id", &Endpoint::id));
};

template <>
struct RecordFields<Listing> {
    static constexpr std::string_view name = "Listing";
    static constexpr auto fields =
        std::make_tuple(json_field("words", &Listing::words), json_field("endpoints", &Listing::endpoints));
};

namespace {

TEST(RecordLists, WriteInOrderAndReadBackWithTheElementInErrors) {
    const Listing listing{{"a", "b\"c"}, {{"x"}, {"y"}}};
    const std::string text = write_json_record_text(listing);
    EXPECT_EQ(text, R"({"words":["a","b\"c"],"endpoints":[{"id":"x"},{"id":"y"}]})");
    EXPECT_EQ(read_json_record<Listing>(text), listing);
    EXPECT_EQ(write_json_record_text(Listing{}), R"({"words":[],"endpoints":[]})");

    struct Case {
        const char* text;
        const char* error;
    };
    // Elements are counted from 0, so "element 1" is the second. Errors are compared by their
    // start only, which leaves the first case's type wording open.
    const Case refused[] = {
        {R"({"words":["a",1],"endpoints":[]})", "key \"words\" of Listing: element 1: expected "},
        {R"({"words":"a","endpoints":[]})", "key \"words\" of Listing: expected an array of values"},
        {R"({"words":[],"endpoints":[{"id":"x"},{}]})", "key \"endpoints\" of Listing: element 1: missing key \"id\" in Endpoint"},
    };
    for (const auto& c : refused) {
        auto r = read_json_record<Listing>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << " -> " << r.error();
    }
}

}  // namespace
}  // namespace tsr
