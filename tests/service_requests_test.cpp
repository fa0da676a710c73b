// Service calls against the stand-in service over TLS: replies, scripted
// failures and what the service receives.
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include "client/auth/requests.hpp"
#include "tests/support/run.hpp"
#include "tests/support/standin.hpp"

namespace tsr {
namespace {

using testing::run_await;

// Calls the client's request helpers against a scripted service over TLS and checks both sides:
// the result or message the caller gets, and the request the service recorded. A test queues a
// reply for a method and path before it makes the call; one script answers one request, and
// replies queued for the same pair are used in order. The two helpers wrap the signed-in and the
// public call on the shared `api_`, and tests that need other options or another address work on a
// client of their own.
class ServiceRequests : public testing::StandinSuite {
  protected:
    JsonResult get(const std::string& path) { return run_await(api_get(api_, "token-1", path, {})); }
    JsonResult post_public(const std::string& path) {
        return run_await(api_post_public(api_, path, json{{"a", 1}}));
    }
};

// A signed-in call turns a 401 into the AUTH_EXPIRED text whatever the `detail` says. A public
// call reads the detail of the same 401, so a wrong password and a bound phone get different
// messages.
TEST_F(ServiceRequests, FailedStatusesReadAsOneMessage) {
    struct Case {
        int status;
        json reply;  // scripted reply members besides method, path and status
        const char* authorised_message;
        const char* public_message;
    };
    // A Chinese detail is passed on, as with 503, while the English one of the 400 gives way to
    // the status text. The 404 and 418 rows send a `detail` that is a number and a reply that is
    // an array; both must fall back to a fixed text as well.
    const Case cases[] = {
        {401, {{"detail", "invalid credentials"}}, "AUTH_EXPIRED: 登录状态已失效，请重新登录。", "登录失败：邮箱或密码错误。"},
        {401, {{"detail", "phone already bound"}}, "AUTH_EXPIRED: 登录状态已失效，请重新登录。", "该账号已经绑定手机号。"},
        {503, {{"detail", "服务暂时不可用"}}, "服务暂时不可用", "服务暂时不可用"},
        {400, {{"detail", "Invalid credentials"}}, "请求内容有误，请检查后重试。", "请求内容有误，请检查后重试。"},
        {429, {{"detail", "rate limited"}}, "尝试次数过多，请稍后再试。", "尝试次数过多，请稍后再试。"},
        {500, {{"body", "Internal Server Error"}}, "服务器暂时异常，请稍后再试。", "服务器暂时异常，请稍后再试。"},
        {502, {{"body", ""}}, "服务暂时不可用，请稍后再试。", "服务暂时不可用，请稍后再试。"},
        {404, {{"json", {{"detail", 7}}}}, "没有找到相关内容，可能已失效。", "没有找到相关内容，可能已失效。"},
        {418, {{"json", json::array({"detail"})}}, "请求失败，请稍后再试。", "请求失败，请稍后再试。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        SCOPED_TRACE(c.reply.dump());
        // The row is copied before method, path and status are merged in, so both scripts start
        // from the same members.
        json get_reply = c.reply;
        get_reply.update(json{{"method", "GET"}, {"path", "/v1/probe"}, {"status", c.status}});
        service().script(get_reply);
        json post_reply = c.reply;
        post_reply.update(json{{"method", "POST"}, {"path", "/v1/probe"}, {"status", c.status}});
        service().script(post_reply);

        auto authorised = get("/v1/probe");
        ASSERT_FALSE(authorised);
        EXPECT_EQ(authorised.error(), c.authorised_message);
        auto unauthorised = post_public("/v1/probe");
        ASSERT_FALSE(unauthorised);
        EXPECT_EQ(unauthorised.error(), c.public_message);
    }
}

TEST_F(ServiceRequests, SuccessBodies) {
    // A 204 and a body of nothing but white space both succeed with an empty object, so callers
    // need no separate case for a missing body.
    service().script({{"method", "GET"}, {"path", "/v1/a"}, {"status", 204}});
    service().script({{"method", "GET"}, {"path", "/v1/b"}, {"status", 200}, {"body", "  \n"}});
    service().script({{"method", "GET"}, {"path", "/v1/c"}, {"status", 200}, {"body", "ok"}});
    service().script({{"method", "GET"}, {"path", "/v1/d"}, {"status", 201}, {"json", {{"x", {1, 2}}}}});

    EXPECT_EQ(get("/v1/a"), json::object());
    EXPECT_EQ(get("/v1/b"), json::object());
    auto not_json = get("/v1/c");
    ASSERT_FALSE(not_json);
    EXPECT_TRUE(not_json.error().starts_with("服务器返回格式不对：")) << not_json.error();
    EXPECT_GT(not_json.error().size(), std::string_view("服务器返回格式不对：").size());
    EXPECT_EQ(get("/v1/d"), (json{{"x", {1, 2}}}));

    // A 10 MB reply that is not JSON is described in a sentence, not repeated.
    service().script({{"method", "GET"}, {"path", "/v1/e"}, {"status", 200}, {"body", "\"" + std::string(10 << 20, 'x')}});
    // The body is a quote, then 10 << 20 = 10,485,760 letters and no closing quote, so it is not
    // JSON although it starts like it. The message may hold only a shortened excerpt; the failure
    // output is cut to 300 bytes for the same reason.
    auto huge = get("/v1/e");
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().starts_with("服务器返回格式不对：")) << huge.error().substr(0, 300);
    EXPECT_NE(huge.error().find("xxxx…"), std::string::npos) << huge.error().substr(0, 300);
    EXPECT_LT(huge.error().size(), 500u) << huge.error().substr(0, 300);
}

TEST_F(ServiceRequests, UnreadableSuccessBodyIsAFailure) {
    // This text is a complete, valid token reply, so only the broken transfer can make the call
    // fail. A client that parsed whatever had arrived could take a cut-off reply for a success.
    const std::string token_reply = R"({"access_token":"a","refresh_token":"r","access_expires_in":60})";
    service().script({{"method", "GET"}, {"path", "/v1/cut"}, {"status", 200}, {"body", token_reply}, {"cut_off", true}});
    auto cut = get("/v1/cut");
    ASSERT_FALSE(cut) << cut->dump();
    EXPECT_TRUE(cut.error().starts_with("无法连接：")) << cut.error();

    // A failed status still gets its status text when the body breaks off.
    service().script({{"method", "GET"}, {"path", "/v1/cut"}, {"status", 500}, {"detail", "forbidden"}, {"cut_off", true}});
    EXPECT_EQ(get("/v1/cut").error(), "服务器暂时异常，请稍后再试。");

    // A body that arrives too slowly for the total time-out.
    HttpClientOptions quick = service().client_options();
    quick.total_timeout = std::chrono::milliseconds(400);
    ApiClient impatient = service().api_client(quick);
    service().script({{"method", "GET"}, {"path", "/v1/slow"}, {"status", 200}, {"body", "{\"a\":\"0123456789\"}"},
                      {"slow_body_ms", 100}});
    auto slow = run_await(api_get(impatient, "t", "/v1/slow", {}));
    ASSERT_FALSE(slow);
    EXPECT_TRUE(slow.error().starts_with("无法连接：")) << slow.error();

    // The same through the pass-through request: the outcome is unknown.
    auto passthrough = [&](const std::string& path, const ApiClient& api) {
        // Only the URL is set: the request relies on the default method, which the GET scripts
        // below match.
        HttpRequest r;
        r.url = api_url(api, path);
        return run_await(send_passthrough_request(api.http, std::move(r)));
    };
    // The earlier /v1/cut scripts are used up, so the reply is queued again. The pass-through
    // request tells a broken connection from a time-out, and both messages leave the outcome open,
    // since the service may have acted before its reply was lost.
    service().script({{"method", "GET"}, {"path", "/v1/cut"}, {"status", 200}, {"body", token_reply}, {"cut_off", true}});
    EXPECT_EQ(passthrough("/v1/cut", api_).error(), "网络连接中断，暂未确认操作结果，请检查网络后重试。");
    service().script({{"method", "GET"}, {"path", "/v1/slow"}, {"status", 200}, {"body", "{\"a\":\"0123456789\"}"},
                      {"slow_body_ms", 100}});
    EXPECT_EQ(passthrough("/v1/slow", impatient).error(), "请求超时，暂未确认操作结果，请检查网络后确认当前状态。");
}

TEST_F(ServiceRequests, TransportFailures) {
    // Nothing listens on the port of a socket that was closed again.
    ApiClient closed = api_;
    closed.config.backend_base_url = "https://127.0.0.1:1";
    auto refused = run_await(api_get(closed, "t", "/v1/x", {}));
    ASSERT_FALSE(refused);
    // In the player's words, without the transfer library's.
    EXPECT_EQ(refused.error(), "无法连接：连不上服务器，请检查网络后重试。");

    // A client that does not trust the test authority refuses the service.
    HttpClientOptions untrusting = service().client_options();
    // `/dev/null` reads as an empty file, so this client has no authority to trust and the
    // handshake fails on the service's certificate.
    untrusting.ca_file = "/dev/null";
    auto untrusted = run_await(api_get(service().api_client(untrusting), "t", "/v1/x", {}));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error(), "无法连接：安全连接失败（服务器的证书无法验证），请检查网络和系统时间后重试。");

    // With HTTPS only, a plain-HTTP URL is refused before anything is sent.
    ApiClient plain = api_;
    plain.config.backend_base_url = "http" + service().base_url().substr(5);
    auto refused_plain = run_await(api_get(plain, "t", "/v1/x", {}));
    ASSERT_FALSE(refused_plain);
    EXPECT_TRUE(refused_plain.error().starts_with("无法连接：")) << refused_plain.error();
    // The untrusting client asked for the same path, so the empty list also shows that its request
    // was not delivered.
    EXPECT_TRUE(service().requests_to("/v1/x").empty());

    HttpRequest r;
    r.url = closed.config.backend_base_url + "/v1/x";
    EXPECT_EQ(run_await(send_passthrough_request(closed.http, std::move(r))).error(),
              "网络连接中断，暂未确认操作结果，请检查网络后重试。");
}

TEST_F(ServiceRequests, WhatTheServiceReceives) {
    service().script({{"method", "GET"}, {"path", "/v1/q"}, {"status", 200}, {"json", json::object()}});
    service().script({{"method", "POST"}, {"path", "/v1/q"}, {"status", 200}, {"json", json::object()}});
    service().script({{"method", "POST"}, {"path", "/v1/p"}, {"status", 200}, {"json", json::object()}});
    ASSERT_TRUE(run_await(api_get(api_, "tok-a", "/v1/q", {{"b", "x y"}, {"a", "中&="}})));
    ASSERT_TRUE(run_await(api_post(api_, "tok-b", "/v1/q", {}, json{{"k", "v"}})));
    ASSERT_TRUE(run_await(api_post_public(api_, "/v1/p", json{{"k", 1}})));

    auto q = service().requests_to("/v1/q");
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0]["headers"]["authorization"], "Bearer tok-a");
    // Parameters keep the order they were given in, `b` before `a`. The space becomes `+`, 中
    // becomes its three UTF-8 bytes, and `&` and `=` are escaped so that the value cannot be read
    // as further parameters.
    EXPECT_EQ(q[0]["query"], "b=x+y&a=%E4%B8%AD%26%3D");
    EXPECT_EQ(q[1]["method"], "POST");
    EXPECT_EQ(q[1]["headers"]["authorization"], "Bearer tok-b");
    EXPECT_EQ(q[1]["headers"]["content-type"], "application/json");
    EXPECT_EQ(json::parse(q[1]["body"].get<std::string>()), (json{{"k", "v"}}));
    auto p = service().requests_to("/v1/p");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_FALSE(p[0]["headers"].contains("authorization"));
}

TEST_F(ServiceRequests, PassthroughGivesEnvelopesForEveryStatusButUnauthorised) {
    service().script({{"method", "POST"}, {"path", "/v1/pt"}, {"status", 500},
                      {"json", {{"detail", "图片服务暂不可用"}, {"retry_after_seconds", 30}}}});
    service().script({{"method", "POST"}, {"path", "/v1/pt"}, {"status", 401}, {"detail", "unauthorized"}});
    auto send = [&] {
        // The request is moved into the call, so each send builds a new one.
        HttpRequest r = build_json_request("POST", api_url(api_, "/v1/pt"), json::object());
        return run_await(send_passthrough_request(api_.http, std::move(r)));
    };
    auto envelope = send();
    ASSERT_TRUE(envelope) << envelope.error();
    // The service's reply stays whole under `data`, while `message` is reworded and
    // `retry_after_seconds` is also lifted to the top level. A reply without issues gives an empty
    // array, not a missing member.
    EXPECT_EQ(passthrough_envelope_to_json(*envelope),
              (json{{"business_error", true},
                    {"data", {{"detail", "图片服务暂不可用"}, {"retry_after_seconds", 30}}},
                    {"issues", json::array()},
                    {"message", "图片服务暂时不可用，请稍后重新上传。"},
                    {"retry_after_seconds", 30},
                    {"status", 500}}));
    EXPECT_EQ(send().error(), "AUTH_EXPIRED: 登录状态已失效，请重新登录。");
}

TEST_F(ServiceRequests, StreamerQualification) {
    const Tokens active = service().seed_session("streamer@example.com");
    service().control("POST", "/__control/users",
                      json{{"account", "streamer@example.com"}, {"password", "x"}, {"creator_status", "active"}});
    const Tokens other = service().seed_session("viewer@example.com");
    // This status differs from the accepted one only in its capital letter, which pins the
    // comparison as case-sensitive.
    service().control("POST", "/__control/users",
                      json{{"account", "viewer@example.com"}, {"password", "x"}, {"creator_status", "Active"}});

    EXPECT_TRUE(run_await(ensure_streamer_allowed(api_, active.access, true)));
    EXPECT_EQ(run_await(ensure_streamer_allowed(api_, other.access, true)).error(), "主播资格未开通或已暂停。");
    // The scripted reply replaces the one for the seeded user: the token is still good, but a body
    // without a status counts as not qualified.
    service().script({{"method", "GET"}, {"path", "/v1/creator/overview"}, {"json", json::object()}});
    EXPECT_EQ(run_await(ensure_streamer_allowed(api_, active.access, true)).error(), "主播资格未开通或已暂停。");
    EXPECT_EQ(run_await(ensure_streamer_allowed(api_, "stale", true)).error(),
              "AUTH_EXPIRED: 登录状态已失效，请重新登录。");
    // With the last argument false the check passes without asking: even a stale token succeeds,
    // and this count must not grow.
    const auto asked = service().requests_to("/v1/creator/overview").size();
    EXPECT_TRUE(run_await(ensure_streamer_allowed(api_, "stale", false)));
    EXPECT_EQ(service().requests_to("/v1/creator/overview").size(), asked);
}

TEST_F(ServiceRequests, VoiceEnrollmentUpload) {
    service().script({{"method", "POST"}, {"path", "/v1/voices/enroll"}, {"json", {{"voice_id", "v1"}}}});
    // The length is given because the text holds zero bytes: 4 letters, 4 zeros and 4 letters make
    // 12, where a plain C string would end after `RIFF`.
    const std::string audio("RIFF\0\0\0\0WAVE", 12);
    auto reply = run_await(upload_voice_enrollment(api_, "tok", audio, "me.wav", "audio/wav", "我的声音", "zh-CN"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, (json{{"voice_id", "v1"}}));

    auto sent = service().requests_to("/v1/voices/enroll");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["query"], "client_version=1.6.6&communication_language=zh-CN");
    EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer tok");
    EXPECT_TRUE(sent[0]["headers"]["content-type"].get<std::string>().starts_with("multipart/form-data"));
    const std::string body = sent[0]["body"];
    const auto name_at = body.find("name=\"name\"");
    const auto audio_at = body.find("name=\"audio\"; filename=\"me.wav\"");
    ASSERT_NE(name_at, std::string::npos);
    ASSERT_NE(audio_at, std::string::npos);
    EXPECT_LT(name_at, audio_at);
    EXPECT_NE(body.find("Content-Type: audio/wav"), std::string::npos);
    EXPECT_NE(body.find("我的声音"), std::string::npos);

    // `audio wav` lacks the slash of a media type, so building the form fails before anything is
    // sent, and the count stays at the one good upload.
    auto bad = run_await(upload_voice_enrollment(api_, "tok", audio, "me.wav", "audio wav", "n", "zh-CN"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("生成音频上传请求失败：")) << bad.error();
    EXPECT_EQ(service().requests_to("/v1/voices/enroll").size(), 1u);
}

}  // namespace
}  // namespace tsr
