/*
 * Exercises the updater without any network: version order from a table, reading an endpoint's
 * answer, checking a package against its signature, and the numbered tables that keep found
 * updates. Most tests start from the same good answer and configuration and change one thing, so
 * the outcome shows what that one thing decides. The key, the signature and the signed package
 * text belong together: changing one of them means making the signature again.
 */
#include "client/self_updater.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace self_updater_test {

// The test key's public file (tests/fixtures/update-key), Base64 as configured.
constexpr std::string_view kPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQ0QxODkzQkJFMjg5MjhBNApSV1NrS0luaXU1TVl6Y3o4Q3EyVG5nSWtYeU9lc"
    "zVvcVJzRzM0ZGRMTUYwTkFxZDZDM0xCTzRlSAo=";
// minisign's signature of "tessarin update test\n" with that key, as Base64 of the file.
constexpr std::string_view kSignature =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVTa0tJbml1NU1ZeldObzZqRERtU3JiZ1hxRkk3"
    "R2ZJaSt2RHVob0w1a3ljZHBQYms0bXR4ZkRneDBXRUh3QXdTVnlLRk5DWFBXVEllbm16U3FDUjBjemRJdDhURjlmb1E4PQp0cnVzdGVkIGNvbW1l"
    "bnQ6IGZpbGU6ZGF0YS50eHQKK0c4a21yczdncjJhRWVHSDZiL2pGdnlwQktuWGRjZy85a1lQYjJPU1lTeWJrSXFldnFFMy9RL2JUWkZzVlZjTjBh"
    "ZkRva25GbXlXcHptVzBaZ0x5Q1E9PQo=";

// The running version lies below the 1.7.0 that answer() publishes; without that gap the tests
// would find no update to work on.
UpdaterConfig config() { return {"https://127.0.0.1:1/check", std::string(kPubkey), "1.6.6"}; }

json answer() {
    return {{"version", "1.7.0"}, {"pub_date", "2026-12-01T00:00:00Z"}, {"notes", "修复"},
            {"url", "https://127.0.0.1:1/u.bin"}, {"signature", kSignature}};
}

TEST(ReleaseVersion, NewerTable) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    } cases[] = {
        {"1.7.0", "1.6.6", true},   {"1.6.6", "1.6.6", false}, {"1.6.5", "1.6.6", false},
        {"1.10.0", "1.9.9", true},  {"2", "1.9.9", true},      {"1.6.6.1", "1.6.6", true},
        {"v1.7.0", "1.6.6", true},  {"1.7.0-beta", "1.6.6", true}, {"x.y", "1.0", false},
        {"", "1.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_newer_version(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

TEST(UpdateAnswer, ReadsChecksAndRefuses) {
    auto found = read_update_answer(answer().dump(), config());
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    auto reply = update_reply(**found, 7);
    // Both sides are dumped text in kept key order, so the order of the keys counts as well as
    // their values; rawJson has to hold the whole answer as a nested object.
    EXPECT_EQ(reply.dump(),
              ordered_json::parse(R"({"currentVersion":"1.6.6","version":"1.7.0","date":"2026-12-01T00:00:00Z",)"
                                  R"("body":"修复","rawJson":)" + answer().dump() + R"(,"rid":7})")
                  .dump());
    // The package is checked against the signature before it is kept.
    EXPECT_TRUE(verify_update_package(**found, config(), "tessarin update test\n"));
    // A single added character must break the signature.
    EXPECT_FALSE(verify_update_package(**found, config(), "tessarin update test?\n"));

    json old = answer();
    old["version"] = "1.6.6";
    auto none = read_update_answer(old.dump(), config());
    // No update is a success with an empty content, so the result and what it holds are tested one
    // after the other.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    json no_date = answer();
    // A date of the wrong type is taken as absent, not as an error, and so are missing notes; both
    // reach the page as null.
    no_date["pub_date"] = 5;
    no_date.erase("notes");
    auto partial = read_update_answer(no_date.dump(), config());
    ASSERT_TRUE(partial && *partial);
    EXPECT_EQ(update_reply(**partial, 1)["date"], nullptr);
    EXPECT_EQ(update_reply(**partial, 1)["body"], nullptr);

    // Unlike the date and the notes, these fields are required: an answer without one of them is
    // an error, not "no update".
    for (const char* key : {"version", "url", "signature"}) {
        json missing = answer();
        missing.erase(key);
        EXPECT_FALSE(read_update_answer(missing.dump(), config())) << key;
    }
    EXPECT_FALSE(read_update_answer("[]", config()));
    EXPECT_FALSE(read_update_answer("not json", config()));
    // Another key: the same key file with one byte of the key id changed.
    UpdaterConfig other = config();
    // A key of another id, made by minisign like the test key.
    other.pubkey =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzNCNUY4MTE3NDA4MTFCOApSV1M0RVFoMEVmaTFNNDRkSDJvU043VDVS"
        "akFHY0V6ZlhyVm4rTHdqWmlETCtzYXFsd1hXc0h1NQo=";
    EXPECT_FALSE(read_update_answer(answer().dump(), other));
}

TEST(UpdateResources, NumbersPerWindowAndConsumes) {
    UpdateResources r;
    auto found = read_update_answer(answer().dump(), config());
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(r.add("main", **found), 1u);
    EXPECT_EQ(r.add("main", **found), 2u);
    EXPECT_EQ(r.add("history", **found), 1u);
    // Taking an entry removes it, so the second take of the same number comes back empty.
    EXPECT_TRUE(r.take("main", 1));
    EXPECT_FALSE(r.take("main", 1));
    // Entry 2 of this window goes with it, while number 1 of the other window stays.
    r.drop_window("main");
    EXPECT_FALSE(r.take("main", 2));
    EXPECT_TRUE(r.take("history", 1));
}

}  // namespace
}  // namespace tsr
