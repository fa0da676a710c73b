/*
 * Checks how service replies are read and how requests are built, without a network. Two helpers
 * make replies by hand, one with a body and one whose transfer broke, and the tests feed them to
 * the JSON reader and the token reader. The token reader gets the same bad bodies, because it has
 * to pass on the reply's own failure before it looks at a field. The last tests cover query
 * encoding, MIME types and the HTTP client options. Many messages are compared by their exact
 * text, so rewording one means changing it here too.
 */
#include "client/auth/requests.hpp"

#include <gtest/gtest.h>

namespace tsr {
namespace {

HttpResponse reply(std::uint16_t status, std::string body) { return HttpResponse{status, {}, std::move(body)}; }
// The status is known but the body slot holds a failure, as when a connection drops or times out
// halfway through the body.
HttpResponse broken(std::uint16_t status, bool timeout = false) {
    return HttpResponse{status, {}, std::unexpected(HttpFailure{timeout, "transfer closed with 9 bytes remaining"})};
}

TEST(ReadJsonResponse, Bodies) {
    EXPECT_EQ(read_json_response(reply(204, ""), true), json::object());
    EXPECT_EQ(read_json_response(reply(200, "  \r\n\t"), true), json::object());
    // 299 is the last status read as a success. 199 and 300 below lie just outside on either side
    // and give the general failure text, although their body is valid JSON.
    EXPECT_EQ(read_json_response(reply(299, "[1,{\"a\":null}]"), true), json::parse("[1,{\"a\":null}]"));
    // The byte FF cannot occur in UTF-8. The reply is still read, with U+FFFD (bytes EF BF BD) in
    // its place.
    EXPECT_EQ(read_json_response(reply(200, "\"\xff\""), true), json("\xEF\xBF\xBD"));

    auto not_json = read_json_response(reply(200, "ok"), true);
    ASSERT_FALSE(not_json);
    EXPECT_TRUE(not_json.error().starts_with("服务器返回格式不对：")) << not_json.error();
    // The JSON library begins its exception texts with this tag, which must not reach the player.
    EXPECT_EQ(not_json.error().find("[json.exception"), std::string::npos) << not_json.error();

    // The flag decides what a 401 means: an expired login for a call made with a token, a wrong
    // email or password for one made without.
    EXPECT_EQ(read_json_response(reply(401, "{}"), true).error(), "AUTH_EXPIRED: 登录状态已失效，请重新登录。");
    EXPECT_EQ(read_json_response(reply(401, "{}"), false).error(), "登录失败：邮箱或密码错误。");
    EXPECT_EQ(read_json_response(reply(199, "{}"), true).error(), "请求失败，请稍后再试。");
    EXPECT_EQ(read_json_response(reply(300, "{}"), true).error(), "请求失败，请稍后再试。");
}

// Success bodies a broken or hostile service could send: each is the
// unreadable-reply failure, never a crash, also on the token path.
TEST(ReadJsonResponse, HostileBodies) {
    using namespace std::string_literals;
    // A complete token reply. Two cases below put a NUL byte and more text behind it, so a reader
    // that stopped at the NUL would wrongly accept them.
    const std::string tokens = R"({"access_token":"a","refresh_token":"r","access_expires_in":900})";
    // The s suffix keeps the NUL bytes, where a plain literal would end at the first one. 1e400 is
    // beyond a double's range of about 1.8e308. The last body is balanced, valid JSON and is
    // refused for its depth alone, one object around 300 arrays.
    for (const std::string& body : {
             "1e400"s,
             R"({"x":1E999})"s,
             R"({"access_token":"a","refresh_token":"r","access_expires_in":1e400})"s,
             tokens + "\0junk"s,
             tokens + "\0"s + tokens,
             std::string(150000, '['),
             R"({"a":)"s + std::string(300, '[') + std::string(300, ']') + "}",
         }) {
        auto value = read_json_response(reply(200, body), true);
        ASSERT_FALSE(value) << body.substr(0, 40);
        EXPECT_TRUE(value.error().starts_with("服务器返回格式不对：")) << value.error();
        auto pair = parse_token_response(reply(200, body), false, 1000);
        ASSERT_FALSE(pair) << body.substr(0, 40);
        EXPECT_EQ(pair.error(), value.error());
    }
    // A repeated key keeps its later value, as in any generic reply.
    EXPECT_EQ(read_json_response(reply(200, R"({"a":1,"a":2})"), true), json::parse(R"({"a":2})"));
    // An error body that cannot be read falls back to the status text.
    EXPECT_EQ(read_json_response(reply(503, R"({"detail":)" + std::string(300, '[')), true).error(),
              "服务暂时不可用，请稍后再试。");
}

TEST(ReadJsonResponse, UnreadableBodies) {
    // A success that could not be read whole is a failure, not {}.
    auto cut = read_json_response(broken(200), true);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "无法连接：transfer closed with 9 bytes remaining");
    // A broken transfer must not pass for the blank body that gives {}, not even with 204, and a
    // timeout counts the same.
    EXPECT_FALSE(read_json_response(broken(204, true), true));
    // A failed status keeps its own message.
    EXPECT_EQ(read_json_response(broken(503), true).error(), "服务暂时不可用，请稍后再试。");
}

TEST(ParseTokenResponse, Checks) {
    // A fixed clock makes the expiry exact: 1,700,000,000 + 3600 = 1,700,003,600.
    constexpr std::uint64_t now = 1'700'000'000;
    auto parse = [&](const std::string& body) { return parse_token_response(reply(200, body), true, now); };

    // Spaces around a token are kept as sent, and the unknown key x is ignored.
    auto t = parse(R"({"access_token":" a ","refresh_token":"r","role":"admin","access_expires_in":3600,"x":1})");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(*t, (Tokens{" a ", "r", "admin", 1'700'003'600}));
    // A role that is missing or not a string becomes "user", while an empty string stays empty.
    EXPECT_EQ(parse(R"({"access_token":"a","refresh_token":"r","access_expires_in":1})")->role, "user");
    EXPECT_EQ(parse(R"({"access_token":"a","refresh_token":"r","role":"","access_expires_in":1})")->role, "");
    EXPECT_EQ(parse(R"({"access_token":"a","refresh_token":"r","role":5,"access_expires_in":1})")->role, "user");

    // The expiry must be a positive JSON integer, so 60.0 is refused although it is whole.
    // 18446744073709551616 is 2^64, one more than 64 bits hold. 9223372036854775807 fits by
    // itself, but adding the current time takes it past the signed 64-bit range.
    for (const char* expiry : {"0", "-1", "1.5", "60.0", "\"60\"", "null", "18446744073709551616",
                               "9223372036854775807"}) {
        EXPECT_EQ(parse(std::string(R"({"access_token":"a","refresh_token":"r","access_expires_in":)") + expiry + "}")
                      .error(),
                  "服务器返回的登录有效期无效。")
            << expiry;
    }
    EXPECT_EQ(parse(R"({"access_token":"a","refresh_token":"r"})").error(), "服务器返回的登录有效期无效。");
    // Neither this body nor the next has tokens or an expiry, so the message shows that the expiry
    // is judged first.
    EXPECT_EQ(parse("[]").error(), "服务器返回的登录有效期无效。");
    EXPECT_EQ(parse("").error(), "服务器返回的登录有效期无效。");  // an empty body reads as {}
    // The expiry is valid here, so the credential check is reached. A token of nothing but spaces
    // counts as empty.
    for (const char* tokens : {R"("access_token":"   ","refresh_token":"r")", R"("access_token":"a","refresh_token":"")",
                               R"("access_token":"a")", R"("access_token":1,"refresh_token":"r")"}) {
        EXPECT_EQ(parse(std::string("{") + tokens + R"(,"access_expires_in":5})").error(),
                  "服务器返回的登录凭据无效。")
            << tokens;
    }
    // Failures of the reply itself come first.
    EXPECT_EQ(parse_token_response(reply(401, "{}"), false, now).error(), "登录失败：邮箱或密码错误。");
    EXPECT_TRUE(parse_token_response(broken(200), true, now).error().starts_with("无法连接："));
}

TEST(RequestBuilding, QueriesAndMimeTypes) {
    EXPECT_EQ(url_with_query("https://h/p", {}), "https://h/p");
    // Form encoding: a space becomes +, and é becomes its two UTF-8 bytes, C3 and A9.
    EXPECT_EQ(url_with_query("https://h/p", {{"client_version", "1.6.6"}, {"q", "a b&c=d/é"}}),
              "https://h/p?client_version=1.6.6&q=a+b%26c%3Dd%2F%C3%A9");
    // A URL that already has a query is continued with & instead of a second question mark.
    EXPECT_EQ(url_with_query("https://h/p?x=1", {{"y", "*-._~"}}), "https://h/p?x=1&y=*-._%7E");

    for (const char* ok : {"audio/wav", "audio/mpeg", "audio/mp4", "text/plain; charset=utf-8",
                           "application/x.custom+json;a=\"b c\""})
        EXPECT_TRUE(is_valid_mime_type(ok)) << ok;
    // A parameter needs both a name and a value, a quoted value must be closed, and a trailing
    // line break is refused.
    for (const char* bad : {"", "audio", "audio/", "/wav", "audio wav", "audio/wav;", "audio/wav; a", "audio/wav\n",
                            "audio/wav; a=\"b"})
        EXPECT_FALSE(is_valid_mime_type(bad)) << bad;
}

TEST(RequestBuilding, ClientOptionsFollowTheBaseUrl) {
    ClientRuntimeConfig config;
    config.backend_base_url = "https://api.example.com";
    auto o = http_client_options_for(config);
    EXPECT_TRUE(o.https_only);
    EXPECT_EQ(o.connect_timeout, std::chrono::seconds(8));
    EXPECT_EQ(o.total_timeout, std::chrono::seconds(20));
    config.backend_base_url = "HTTPS://api.example.com";
    EXPECT_FALSE(http_client_options_for(config).https_only);
    config.backend_base_url = "http://127.0.0.1:1";
    EXPECT_FALSE(http_client_options_for(config).https_only);
}

}  // namespace
}  // namespace tsr
