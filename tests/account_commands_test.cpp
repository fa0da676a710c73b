// The account commands against the stand-in service: login and its stored
// session, registration, reset, logout's order and its race with a login or
// an upload, phone binding, announcements, media and the pass-through request
// with its conditional read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "client/auth/account_commands.hpp"
#include "client/auth/service_values.hpp"
#include "tests/support/account_state.hpp"
#include "tests/support/run.hpp"
#include "tests/support/standin.hpp"

namespace tsr {
namespace account_commands_test {

namespace asio = boost::asio;
using testing::run_await;
using testing::wait_until;

// Stands in for the parts of the client that logout stops, and writes down each call in order. The
// list is not cleared between logouts, so a second one appends to it.
class RecordingTeardown final : public SessionTeardown {
  public:
    std::vector<std::string> steps;
    void stop_audio_check() override { steps.push_back("audio"); }
    void clear_screenshot_state() override { steps.push_back("screenshot"); }
    void stop_translation_session() override { steps.push_back("translation"); }
    void present_stopped_overlay() override { steps.push_back("overlay"); }
};

// Runs a command on its own thread, for races with a held request.
std::future<CommandResult> start(asio::awaitable<CommandResult> work) {
    // A real thread is needed, because the test must go on to log out while the command waits for
    // its reply. The awaitable can only be moved, hence the mutable lambda. The future of
    // std::async waits for its thread when destroyed, so a held request has to be released before
    // the future goes away.
    return std::async(std::launch::async, [w = std::move(work)]() mutable { return run_await(std::move(w)); });
}

// Success becomes a text starting with "ok: ", so a comparison with an expected error fails and
// prints the unexpected reply instead of reading an error that is not there.
std::string err(const CommandResult& r) { return r ? "ok: " + r->dump() : r.error(); }

class AccountCommands : public testing::StandinSuite {
  protected:
    void SetUp() override {
        StandinSuite::SetUp();
        vault_ = std::make_shared<platform::MemoryVault>();
        state_ = testing::account_test_state(service(), api_, vault_, "tsr-test-account");
    }
    // Stores a session made by the service directly, without the login command, so no login
    // request is recorded and no e-mail entry is written. A failed assertion here ends only this
    // helper; the calling test goes on.
    void sign_in(const std::string& account) {
        ASSERT_TRUE(store_tokens(*state_.credentials, service().seed_session(account)));
    }
    // Gives a null value when nothing was sent to the path, so the comparison in the test fails
    // cleanly rather than reading the back of an empty list.
    json last_body(const std::string& path) {
        auto sent = service().requests_to(path);
        return sent.empty() ? json() : json::parse(sent.back()["body"].get<std::string>());
    }
    std::string code_for(const std::string& key) { return service().control("GET", "/__control/codes").value(key, ""); }

    std::shared_ptr<platform::MemoryVault> vault_;
    AppState state_;
};

// Runs against the real Secret Service keyring, so it builds its own service and state in place of
// the fixture and is skipped outside the prepared session.
TEST(SecretServiceLogin, LoginStoresTheSessionAndTheRememberedPasswordRules) {
    if (!std::getenv("TSR_TEST_ENV_ROOT")) GTEST_SKIP() << "needs the session of scripts/test-env";
    auto started = testing::StandinService::start();
    ASSERT_TRUE(started) << started.error();
    testing::StandinService& service = **started;
    // The process id keeps the entries of parallel runs apart, since the keyring is shared by all
    // processes of the session.
    const std::string id = "tsr-it-" + std::to_string(::getpid()) + "-login";
    AppState state = testing::account_test_state(service, service.api_client(), platform::make_secret_service_vault(), id);
    service.control("POST", "/__control/users", json{{"account", "me@example.com"}, {"password", "password1"}});

    // The spaces around the address are deliberate: the request and the stored e-mail must both
    // hold the trimmed form.
    auto first = run_await(login(state, LoginPayload{" me@example.com ", "password1", true}));
    ASSERT_TRUE(first) << first.error();
    const std::string login_path = auth_endpoint_path(AuthEndpoint::Login);
    const json body = json::parse(service.requests_to(login_path).back()["body"].get<std::string>());
    EXPECT_EQ(body["email"], "me@example.com");
    EXPECT_EQ(body["password"], "password1");
    EXPECT_EQ(body["device_id"].get<std::string>().size(), 32u);
    // A login starts a session, so it must not carry a token from an earlier one.
    EXPECT_FALSE(service.requests_to(login_path).back()["headers"].contains("authorization"));

    // What a new store finds in the keyring.
    auto reread = new_credential_store(id, platform::make_secret_service_vault(), {});
    auto tokens = load_tokens(*reread).tokens;
    ASSERT_TRUE(tokens);
    EXPECT_EQ((*first)["access"], tokens->access);
    EXPECT_EQ(read_entry(*reread, kEntryEmail), "me@example.com");
    EXPECT_EQ(read_entry(*reread, kEntryRememberedPassword), "password1");

    // Without "rememberPassword" the one remembered before goes.
    ASSERT_TRUE(run_await(login(state, LoginPayload{"me@example.com", "password1", false})));
    // Again read through a new store, so the missing password is a fact of the keyring and not of
    // one store's memory.
    EXPECT_FALSE(read_entry(*new_credential_store(id, platform::make_secret_service_vault(), {}),
                            kEntryRememberedPassword));

    // The keyring outlives the process, so the test removes what it wrote. The remembered password
    // is already gone at this point, which is why the results of the deletions are ignored.
    clear_credentials(*state.credentials);
    for (auto name : {kEntryEmail, kEntryRememberedPassword, kEntryDeviceId}) (void)delete_entry(*state.credentials, name);
}

TEST_F(AccountCommands, LoginFailuresReadAsTheirCause) {
    service().control("POST", "/__control/users", json{{"account", "me@example.com"}, {"password", "password1"}});
    struct Case {
        LoginPayload payload;
        std::string error;
    };
    // The first two phone-like accounts differ in one digit: 139... is taken as a phone number and
    // found unregistered, 239... is refused as an account. An unknown e-mail and a wrong password
    // get the same text, so the answer does not reveal which addresses exist.
    const Case cases[] = {
        {{"13912345678", "password1"}, std::string(kPhoneNotRegistered)},
        {{"nobody@example.com", "password1"}, "登录失败：邮箱或密码错误。"},
        {{"me@example.com", "wrong-password"}, "登录失败：邮箱或密码错误。"},
        {{"23912345678", "password1"}, std::string(kBadAccount)},
        {{"me@example.com", "pass word"}, "密码只能包含英文字母、数字和半角符号，不能包含中文或空格。"},
    };
    for (const auto& c : cases) EXPECT_EQ(err(run_await(login(state_, c.payload))), c.error) << c.payload.account;
    // Checked once after all cases: none of the five may leave a session behind.
    EXPECT_FALSE(load_tokens(*state_.credentials).tokens);
}

TEST_F(AccountCommands, PayloadReadersTakeObjectsOrArraysAndRefuseTwoAccounts) {
    // The two keys are names for the same field. Giving both is refused even when the values are
    // equal, so no rule is needed for which one wins.
    auto both = read_login_payload(json{{"account", "a@b"}, {"email", "a@b"}, {"password", "x"}});
    EXPECT_FALSE(both);
    // An unknown key is ignored, and a missing remember flag reads as false.
    auto alt = read_login_payload(json{{"email", "a@b"}, {"password", "x"}, {"extra", 1}});
    ASSERT_TRUE(alt) << alt.error();
    EXPECT_EQ(alt->account, "a@b");
    EXPECT_FALSE(alt->remember_password);
    // An array is read by position: the account, the code, then the new password.
    auto array = read_reset_password_payload(json::array({"a@b", "123456", "password1"}));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->new_password, "password1");
    // The object names no account under either key and gives the code as a number rather than a
    // string.
    EXPECT_FALSE(read_register_payload(json{{"password", "x"}, {"verificationCode", 1}, {"termsVersion", "v"}}));
}

TEST_F(AccountCommands, LogoutDuringALoginCancelsItAndRunsEveryStepInOrder) {
    service().control("POST", "/__control/users", json{{"account", "me@example.com"}, {"password", "password1"}});
    const std::string path = auth_endpoint_path(AuthEndpoint::Login);
    // The held reply is a good one with tokens in it. If the login were not cancelled, it would
    // succeed and store them after the logout.
    service().script(json{{"method", "POST"}, {"path", path}, {"hold", true},
                          {"json", {{"access_token", "a"}, {"refresh_token", "r"}, {"access_expires_in", 60}}}});
    {
        // The braces give the lock back before the commands start, so the test does not hold it
        // while logout runs.
        auto held = lock_blocking(state_.account_events->lock);
        // Starts from a subscription with content, so that the empty one expected after the logout
        // is a visible change.
        build_talent_subscription(state_.account_events->state, {"r"}, true, {"p"});
    }
    auto pending = start(login(state_, LoginPayload{"me@example.com", "password1", false}));
    // Logging out before the request has arrived could miss the login altogether; waiting for it
    // puts the logout between request and reply.
    ASSERT_TRUE(wait_until([&] { return !service().requests_to(path).empty(); }));

    RecordingTeardown teardown;
    logout(state_, teardown);
    // Released only after the logout has returned, which fixes the order of the race: the reply
    // always comes to a session that has already ended.
    service().release(path);
    EXPECT_EQ(err(pending.get()), "AUTH_EXPIRED: 登录操作已取消。");
    EXPECT_FALSE(load_tokens(*state_.credentials).tokens);
    EXPECT_EQ(teardown.steps, (std::vector<std::string>{"audio", "screenshot", "translation", "overlay"}));
    EXPECT_EQ(talent_subscription_text(state_.account_events->state.subscription.current()),
              R"({"cards":false,"people":[],"recruits":[],"type":"talent.subscribe"})");
    // Twice in a row is fine: nothing is left to stop.
    logout(state_, teardown);
    // Four steps from each of the two logouts: the second runs them all again, and each must put
    // up with having nothing to stop.
    EXPECT_EQ(teardown.steps.size(), 8u);
}

TEST_F(AccountCommands, RestoreAndRefreshTheStoredSession) {
    const std::string refresh = auth_endpoint_path(AuthEndpoint::Refresh);
    // Without stored tokens the answer is a plain false and the network is not used.
    EXPECT_EQ(run_await(restore_session(state_)), CommandResult(false));
    EXPECT_TRUE(service().requests_to(refresh).empty());

    sign_in("me@example.com");
    // Restoring checks the tokens by refreshing them. Together with the explicit refresh after it,
    // that makes the two requests counted below.
    EXPECT_EQ(run_await(restore_session(state_)), CommandResult(true));
    auto renewed = run_await(refresh_session(state_));
    ASSERT_TRUE(renewed) << renewed.error();
    // The token handed to the caller must be the one that was stored, or the next request would
    // use a different session from the one the caller shows.
    EXPECT_EQ((*renewed)["access"], load_tokens(*state_.credentials).tokens->access);
    EXPECT_EQ(service().requests_to(refresh).size(), 2u);

    // A network failure is an error, not a signed-out answer.
    AppState offline = state_;
    offline.config.backend_base_url = "https://127.0.0.1:9";
    auto failed = run_await(restore_session(offline));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("无法连接：")) << failed.error();

    // A revoked session reads as signed out.
    service().script(json{{"method", "POST"}, {"path", refresh}, {"status", 401}, {"detail", "refresh revoked"}});
    // The service's refusal is a definite answer and gives false, while the failed connection
    // above says nothing about the session and so gives an error.
    EXPECT_EQ(run_await(restore_session(state_)), CommandResult(false));
}

TEST_F(AccountCommands, RefusedSubscriptionsPublishNothing) {
    auto published = [&] { return talent_subscription_text(state_.account_events->state.subscription.current()); };
    const std::string before = published();
    // Nine names in one list are refused here, and a person's name of 13 characters on the next
    // line. Both are compared against the text published before, so a partly applied change would
    // show.
    EXPECT_EQ(err(set_talent_subscription(state_, std::vector<std::string>(9, "r"), true, {})), kBadSubscription);
    EXPECT_EQ(err(set_talent_subscription(state_, {}, true, {"一二三四五六七八九十一二三"})), kBadSubscription);
    EXPECT_EQ(published(), before);
    // Ten Chinese characters take 30 bytes in UTF-8 and are accepted. The published text then
    // changes, which also proves that the comparison above could have failed.
    ASSERT_TRUE(set_talent_subscription(state_, {"一二三四五六七八九十"}, false, {}));
    EXPECT_EQ(published(), R"({"cards":false,"people":[],"recruits":["一二三四五六七八九十"],"type":"talent.subscribe"})");
    // No session is stored in this test, so the call is turned away and the null handler is
    // enough.
    EXPECT_EQ(err(start_account_events(state_, boost::asio::system_executor(), nullptr)), "请先登录");
}

TEST_F(AccountCommands, RegistrationSignsInAndAResetRemovesTheRememberedPassword) {
    ASSERT_TRUE(run_await(send_account_code(state_, AuthEndpoint::RegisterCode, "new@example.com")));
    const std::string code = code_for("register:new@example.com");
    ASSERT_FALSE(code.empty());
    // The address, the code and the terms version come with spaces around them, as from a text
    // field; the stored e-mail below is the trimmed one.
    auto tokens = run_await(register_account(
        state_, RegisterPayload{"", " new@example.com ", "password1", " " + code + " ", " v1 "}));
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_EQ(load_tokens(*state_.credentials).tokens->access, (*tokens)["access"]);
    EXPECT_EQ(read_entry(*state_.credentials, kEntryEmail), "new@example.com");

    // Registration is not asked to remember a password here, so the test writes the entry that the
    // reset has to remove.
    ASSERT_TRUE(write_entry(*state_.credentials, kEntryRememberedPassword, "password1"));
    ASSERT_TRUE(run_await(send_account_code(state_, AuthEndpoint::ResetCode, "new@example.com")));
    // A refused reset changes nothing at the service, so the remembered password is still right
    // and must stay.
    auto wrong = run_await(confirm_password_reset(state_, ResetPasswordPayload{"new@example.com", "000000x", "password2"}));
    EXPECT_FALSE(wrong);
    EXPECT_EQ(read_entry(*state_.credentials, kEntryRememberedPassword), "password1");
    // After a successful reset the remembered password is the old one and would only fail at the
    // next login, so it is removed.
    auto right = run_await(confirm_password_reset(
        state_, ResetPasswordPayload{"new@example.com", code_for("reset:new@example.com"), "password2"}));
    ASSERT_TRUE(right) << right.error();
    EXPECT_EQ(*right, ordered_json::object());  // an empty reply body
    EXPECT_FALSE(read_entry(*state_.credentials, kEntryRememberedPassword));
    // Signing in with the new password shows that the service took the change, not just that the
    // local entry went.
    EXPECT_TRUE(run_await(login(state_, LoginPayload{"new@example.com", "password2", false})));
}

TEST_F(AccountCommands, PhoneBinding) {
    // The number is too short as well, but the missing session is reported first.
    EXPECT_EQ(err(run_await(send_phone_code(state_, "139"))), "请先登录");
    sign_in("me@example.com");
    EXPECT_EQ(err(run_await(send_phone_code(state_, "12345"))), std::string(kBadBindPhone));
    // Spaces, brackets and the hyphen are dropped before sending: "+86 (139) 1234-5678" becomes
    // "+8613912345678", the form under which the service keeps the code.
    ASSERT_TRUE(run_await(send_phone_code(state_, "+86 (139) 1234-5678")));
    EXPECT_EQ(last_body("/v1/me/phone/send-code"), (json{{"phone", "+8613912345678"}}));
    // Trimming leaves three characters, and such a short code gets the same message as an empty
    // one.
    EXPECT_EQ(err(run_await(bind_phone(state_, "+8613912345678", " 123 "))), std::string(kSmsCodeEmpty));
    const std::string code = code_for("phone:+8613912345678");
    // The number is written differently from the call that requested the code. Both reduce to the
    // same digits, so the code still matches.
    auto bound = run_await(bind_phone(state_, "+86 139 1234 5678", " " + code + " "));
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_EQ((*bound)["bound"], true);
    EXPECT_EQ(last_body("/v1/me/phone/bind"), (json{{"phone", "+8613912345678"}, {"verification_code", code}}));
}

// The id is put into the middle of a path, so it is trimmed and then encoded. Left as they are,
// ".." would lead to the parent path and "a/b" would add a segment.
TEST_F(AccountCommands, AnnouncementIdsStayOneSegment) {
    sign_in("me@example.com");
    EXPECT_EQ(err(run_await(mark_announcement_read(state_, "  "))), "公告 ID 为空。");
    ASSERT_TRUE(run_await(mark_announcement_read(state_, " 42 ")));
    ASSERT_TRUE(run_await(mark_announcement_read(state_, "..")));
    ASSERT_TRUE(run_await(mark_announcement_read(state_, "a/b")));
    std::vector<std::string> raw;
    // Compares the path as it went over the wire, since a decoded one would hide whether the id
    // was encoded. Only the marking calls are POSTs.
    for (const auto& r : service().control("GET", "/__control/requests"))
        if (r["method"] == "POST") raw.push_back(r["raw_path"]);
    EXPECT_EQ(raw, (std::vector<std::string>{"/v1/me/announcements/42/read", "/v1/me/announcements/%2E%2E/read",
                                             "/v1/me/announcements/a%2Fb/read"}));
    auto pending = run_await(list_pending_announcements(state_));
    ASSERT_TRUE(pending) << pending.error();
    EXPECT_EQ((*pending)["items"].size(), 1u);  // 42 was read
    auto banner = run_await(get_banner_announcement(state_));
    ASSERT_TRUE(banner);
    // Announcement 42 has been marked as read and is gone from the pending list, yet it is still
    // given as the banner.
    EXPECT_EQ((*banner)["banner"]["id"], "42");
}

TEST_F(AccountCommands, TalentMediaUploadAndItsRaceWithALogout) {
    const std::string png = "data:image/png;base64,iVBORw==";  // the bytes 89 50 4e 47
    EXPECT_EQ(err(run_await(upload_talent_media(state_, run_inline, "avatar", png, std::nullopt))), "请先登录");
    sign_in("me@example.com");
    // Four base64 characters without padding hold three bytes, the size expected of the thumbnail
    // part. The avatar's eight characters end in two padding signs and give four.
    auto sent = run_await(upload_talent_media(state_, run_inline, "avatar", png, "data:image/webp;base64,AAAA"));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ((*sent)["status"], 200);
    EXPECT_EQ((*sent)["data"]["kind"], "avatar");
    const json parts = service().control("GET", "/__control/media").back();
    // The order of the parts is checked along with their content: the kind, the file, then the
    // optional thumbnail.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0]["name"], "kind");
    EXPECT_EQ(parts[0]["text"], "avatar");
    EXPECT_EQ(parts[1]["name"], "file");
    EXPECT_EQ(parts[1]["filename"], "image");
    EXPECT_EQ(parts[1]["content_type"], "image/png");
    EXPECT_EQ(parts[1]["size"], 4);
    EXPECT_EQ(parts[2]["name"], "thumbnail");
    EXPECT_EQ(parts[2]["content_type"], "image/webp");
    EXPECT_EQ(parts[2]["size"], 3);

    // A refused image sends nothing.
    const auto before = service().requests_to("/v1/me/talent-media").size();
    EXPECT_EQ(err(run_await(upload_talent_media(state_, run_inline, "avatar", "data:image/gif;base64,AAAA", {}))),
              "请上传 JPEG、PNG 或 WebP 图片");
    EXPECT_EQ(service().requests_to("/v1/me/talent-media").size(), before);

    service().script(json{{"method", "POST"}, {"path", "/v1/me/talent-media"}, {"hold", true}, {"json", {{"ok", true}}}});
    auto pending = start(upload_talent_media(state_, run_inline, "background", png, std::nullopt));
    // The first upload already went to this path, so waiting for a non-empty list would return at
    // once; the count has to rise above the old one.
    ASSERT_TRUE(wait_until([&] { return service().requests_to("/v1/me/talent-media").size() > before; }));
    RecordingTeardown teardown;
    logout(state_, teardown);
    service().release("/v1/me/talent-media");
    // The service answers the upload with success, but the session that sent it has ended
    // meanwhile, so the caller gets an error and not the reply.
    EXPECT_EQ(err(pending.get()), "AUTH_EXPIRED: 登录状态已变更，请重新操作。");
}

TEST_F(AccountCommands, PassThroughRequests) {
    EXPECT_EQ(err(run_await(api_request(state_, {"GET", "/v1/me", {}, {}}))), "请先登录");
    // %61 is an encoded "a", so the path reads /v1/auth/login once decoded. The check has to see
    // through the encoding. No session is stored yet, so the address and the method on the next
    // line are judged before the sign-in.
    EXPECT_EQ(err(run_await(api_request(state_, {"GET", "/v1/%61uth/login", {}, {}}))), "请求地址无效。");
    EXPECT_EQ(err(run_await(api_request(state_, {"HEAD", "/v1/me", {}, {}}))), "请求方式无效。");
    sign_in("me@example.com");
    // The method is given in lower case and arrives as GET. The map orders the query by key, so a
    // comes before b, and the space in "2 3" is sent as a plus sign.
    auto got = run_await(api_request(
        state_, {"get", "/v2/x_y-z.~%20", std::map<std::string, std::string>{{"b", "2 3"}, {"a", "1"}}, {}}));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["status"], 200);
    EXPECT_EQ((*got)["data"]["method"], "GET");
    EXPECT_EQ((*got)["data"]["raw_path"], "/v2/x_y-z.~%20");  // sent as given
    EXPECT_EQ((*got)["data"]["query"], "a=1&b=2+3");
    auto posted = run_await(api_request(state_, {"PATCH", "/v1/me/things", {}, json{{"k", "值"}}}));
    ASSERT_TRUE(posted) << posted.error();
    // Compared after parsing, so it does not matter whether the Chinese character was sent as it
    // is or escaped.
    EXPECT_EQ(json::parse((*posted)["data"]["body"].get<std::string>()), (json{{"k", "值"}}));
    EXPECT_EQ(service().requests_to("/v1/me/things").back()["headers"]["content-type"], "application/json");

    // The service's own detail text is not passed on: a 401 gets the fixed message, so the
    // interface can recognise an ended session.
    service().script(json{{"method", "GET"}, {"path", "/v1/me/gone"}, {"status", 401}, {"detail", "x"}});
    EXPECT_EQ(err(run_await(api_request(state_, {"GET", "/v1/me/gone", {}, {}}))), std::string(kAuthExpiredMessage));
}

TEST_F(AccountCommands, GlossaryChangesWaitForNoSession) {
    sign_in("me@example.com");
    // An empty session object is enough to count as a running translation.
    state_.translation->session.emplace();
    const std::string refused = "停止翻译后再调整字幕设置。";
    EXPECT_EQ(err(run_await(api_request(state_, {"PUT", "/v1/me/vct-glossary", {}, json::object()}))), refused);
    // Only that exact method and path are guarded.
    EXPECT_TRUE(run_await(api_request(state_, {"PUT", "/v1/me/vct-glossary/", {}, json::object()})));
    EXPECT_TRUE(run_await(api_request(state_, {"POST", "/v1/me/vct-glossary", {}, json::object()})));
    state_.translation->session.reset();
    // The same change is accepted once the session is gone, also with the method in lower case.
    EXPECT_TRUE(run_await(api_request(state_, {"put", "/v1/me/vct-glossary", {}, json::object()})));
}

// The client keeps the last suitable reply with its ETag and sends that tag with the next read. A
// 304 is answered from the kept reply, so callers see status 200 either way.
TEST_F(AccountCommands, ExperienceConfigIsReadConditionally) {
    sign_in("me@example.com");
    const std::string path = "/v1/experience-config";
    auto read = [&] { return run_await(api_request(state_, {"GET", path, {}, {}})); };
    // Looks at the newest request to the path, so it must be called right after the read it is
    // about. The marker "(none)" keeps a missing header apart from an empty one.
    auto if_none_match = [&] {
        const json h = service().requests_to(path).back()["headers"];
        return h.contains("if-none-match") ? h["if-none-match"].get<std::string>() : std::string("(none)");
    };

    auto first = read();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(if_none_match(), "(none)");
    auto second = read();
    ASSERT_TRUE(second) << second.error();
    // The quotation marks are part of an ETag and must be sent back with it.
    EXPECT_EQ(if_none_match(), "\"g1\"");
    EXPECT_EQ(*second, *first);  // the 304 answers with the first envelope
    EXPECT_EQ((*second)["status"], 200);

    // A new generation no longer matches the kept tag, so the service sends the full reply and the
    // kept one is replaced.
    service().control("POST", "/__control/experience", json{{"generation", 2}});
    auto third = read();
    ASSERT_TRUE(third);
    EXPECT_EQ((*third)["data"]["generation"], 2);

    // A query or a body goes the plain way.
    ASSERT_TRUE(run_await(api_request(state_, {"GET", path, std::map<std::string, std::string>{{"a", "1"}}, {}})));
    EXPECT_EQ(if_none_match(), "(none)");

    // Unsuitable replies are answered but not kept: the next read asks anew.
    const json unsuitable[] = {
        {{"json", {{"a", 1}}}},                                                  // no ETag
        {{"json", json::array()}, {"headers", {{"ETag", "\"x\""}}}},            // data not an object
        {{"body", "{\"a\":\"" + std::string(1'048'577 - 8, 'x') + "\"}"}, {"headers", {{"ETag", "\"x\""}}}},
    };
    // Each turn begins with a kept reply, which the unsuitable one must also drop.
    for (const json& reply : unsuitable) {
        json script = reply;
        script["method"] = "GET";
        script["path"] = path;
        service().script(script);
        auto answered = read();
        ASSERT_TRUE(answered) << answered.error();
        EXPECT_EQ((*answered)["status"], 200);
        // The script is used up, so this read gets the service's own reply. It shows the missing
        // header and also fills the cache again for the next turn.
        ASSERT_TRUE(read());
        EXPECT_EQ(if_none_match(), "(none)") << reply.dump().substr(0, 80);
    }

    // A body cut off is a failed transfer, not an empty envelope.
    service().script(json{{"method", "GET"}, {"path", path}, {"cut_off", true}, {"json", {{"a", 1}}},
                          {"headers", {{"ETag", "\"cut\""}}}});
    // The status and headers arrive intact here, so only the incomplete body can reveal the
    // failure.
    auto cut = read();
    ASSERT_FALSE(cut) << cut->dump();
    EXPECT_NE(cut.error().find("中断"), std::string::npos) << cut.error();

    // A new session starts without a cached reply.
    RecordingTeardown teardown;
    logout(state_, teardown);
    // The same account signs in again, so it is the logout and not a change of account that
    // empties the cache.
    sign_in("me@example.com");
    ASSERT_TRUE(read());
    EXPECT_EQ(if_none_match(), "(none)");
}

}  // namespace
}  // namespace tsr
