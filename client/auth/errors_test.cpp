/*
 * Pins down the user texts for failed service calls and the envelope built from a reply. Most
 * tests are tables of inputs with the expected text or value, run through the public functions, so
 * the private helpers for statuses, field names and retry times are covered from outside. The
 * expected texts are written out in full, which means that a change of wording in the code or in
 * the error table has to be repeated here.
 */
#include "client/auth/errors.hpp"

#include <gtest/gtest.h>

#include <set>

#include "client/auth/errors_table.hpp"

namespace tsr {
namespace {

std::string detail(const std::string& text) { return json{{"detail", text}}.dump(); }

TEST(ErrorMessages, StatusDetailAndAuthorisation) {
    struct Case {
        int status;
        std::string body;
        bool authorised;
        const char* message;
    };
    // Has to outlive the table below, which keeps the pointer from c_str().
    const std::string auth_expired = "AUTH_EXPIRED: 登录状态已失效，请重新登录。";
    // The first rows show the order of the rules: the same detail gives the login text without
    // authorisation and the expired text with it. Details match exactly, so a capital letter or a
    // trailing space falls back to the text for 400. A known detail is used even with status 200,
    // while 200 with "{}" gets the general text. 502 and 503 share a text of their own; 500, 501,
    // 504 and 599 use the one for the rest of the range, and 600 is outside it.
    const Case cases[] = {
        {401, detail("invalid credentials"), false, "登录失败：邮箱或密码错误。"},
        {401, detail("invalid credentials"), true, auth_expired.c_str()},
        {401, detail("phone already bound"), true, auth_expired.c_str()},
        {401, "", false, "登录失败：邮箱或密码错误。"},
        {400, detail("Invalid credentials"), false, "请求内容有误，请检查后重试。"},
        {400, detail("invalid credentials "), false, "请求内容有误，请检查后重试。"},
        {503, detail("服务暂时不可用"), true, "服务暂时不可用"},
        {503, detail("服务暂时不可用。"), true, "服务暂时不可用，请稍后再试。"},
        {200, detail("forbidden"), true, "当前账号没有执行此操作的权限。"},
        {200, "{}", true, "请求失败，请稍后再试。"},
        {403, "", true, "当前账号不能执行此操作。"},
        {404, "", true, "没有找到相关内容，可能已失效。"},
        {409, "", true, "当前状态无法完成操作，请刷新后重试。"},
        {410, "", true, "相关内容已过期，请重新操作。"},
        {413, "", true, "上传内容过大，请缩小后重试。"},
        {422, "", true, "填写内容格式不正确，请检查后重试。"},
        {429, "", true, "请求太频繁，请稍后再试。"},
        {500, "", true, "服务器暂时异常，请稍后再试。"},
        {501, "", true, "服务器暂时异常，请稍后再试。"},
        {504, "", true, "服务器暂时异常，请稍后再试。"},
        {599, "", true, "服务器暂时异常，请稍后再试。"},
        {502, "", true, "服务暂时不可用，请稍后再试。"},
        {503, "", true, "服务暂时不可用，请稍后再试。"},
        {405, "", true, "请求失败，请稍后再试。"},
        {418, "", true, "请求失败，请稍后再试。"},
        {451, "", true, "请求失败，请稍后再试。"},
        {302, "", true, "请求失败，请稍后再试。"},
        {600, "", true, "请求失败，请稍后再试。"},
        // Bodies without a string detail fall through to the status.
        {409, R"({"detail":{"x":"forbidden"}})", true, "当前状态无法完成操作，请刷新后重试。"},
        {409, R"({"detail":403})", true, "当前状态无法完成操作，请刷新后重试。"},
        {409, R"(["forbidden"])", true, "当前状态无法完成操作，请刷新后重试。"},
        {409, "forbidden", true, "当前状态无法完成操作，请刷新后重试。"},
        {409, R"({"detail":""})", true, "当前状态无法完成操作，请刷新后重试。"},
        // Every area of the table.
        {400, detail("TALENT_PROFILE_INCOMPLETE：请先完善名片"), true,
         "名片尚未完善，请先在“我的名片”填写名字、好友码、联系方式和日常服务器并保存。"},
        {400, detail("请求格式错误"), true, "填写内容的格式不正确，请重新编辑后提交。"},
        {404, detail("announcement_id is invalid"), true, "该通知已失效。"},
        {413, detail("audio too large"), true, "音频文件超过 10 MB，请压缩或裁剪后重试。"},
        {400, detail("voice preview only available for official voices"), true, "仅官方音色支持试听"},
        {400, detail("头像压缩版不能超过 128 像素"), true, "头像缩略图尺寸超过 128×128，请重新选择头像生成缩略图。"},
        {400, detail("联系方式账号不能包含分隔符“·”"), true, "联系方式账号不能包含分隔符“·”"},
        {400, detail("角色纵向位置（-25 至 25）无效，请在自由设计中重新调整"), true,
         "角色纵向位置（-25 至 25）无效，请在自由设计中重新调整"},
        {400, detail("password must contain only printable ASCII characters without spaces"), false,
         "密码只能包含英文字母、数字和半角符号，不能包含中文或空格。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message_for_status(static_cast<std::uint16_t>(c.status), c.body, c.authorised), c.message)
            << c.status << " " << c.body << " authorised=" << c.authorised;
    }
}

TEST(ErrorMessages, TableKeysAreDistinctAndMessagesNeverEmpty) {
    std::set<std::string_view> keys;
    std::size_t as_written = 0;
    for (const auto& e : kServiceErrors) {
        // The lookup stops at the first match, so the message of a repeated key could not be
        // reached. An array slot left without an entry would also fail here or at the next check,
        // as its key is empty.
        EXPECT_TRUE(keys.insert(e.key).second) << e.key;
        EXPECT_FALSE(e.key.empty());
        auto mapped = map_service_error(e.key);
        ASSERT_TRUE(mapped) << e.key;
        EXPECT_FALSE(mapped->empty());
        if (*mapped == e.key) ++as_written;
    }
    // Counts the entries shown to the user word for word, which includes those with an empty
    // message. Adding or removing such an entry means changing this number.
    EXPECT_EQ(as_written, 51u);
    EXPECT_FALSE(map_service_error(""));
    EXPECT_FALSE(map_service_error("Forbidden"));
}

TEST(PassthroughEnvelope, Cases) {
    EXPECT_EQ(passthrough_envelope_to_json(passthrough_envelope(204, "")),
              json::parse(R"({"business_error":false,"data":null,"issues":[],"message":"",
                              "retry_after_seconds":null,"status":204})"));
    EXPECT_EQ(passthrough_envelope_to_json(passthrough_envelope(401, detail("unauthorized"))),
              json::parse(R"({"business_error":true,"data":{"detail":"unauthorized"},"issues":[],
                              "message":"AUTH_EXPIRED: 登录状态已失效，请重新登录。",
                              "retry_after_seconds":null,"status":401})"));
    // "forbidden" is a known detail, but a success status keeps the message empty and the flag
    // off. error_message_for_status alone would have returned the mapped text for the same input.
    auto ok_forbidden = passthrough_envelope(200, detail("forbidden"));
    EXPECT_EQ(ok_forbidden.message, "");
    EXPECT_FALSE(ok_forbidden.business_error);
    auto unknown = passthrough_envelope(500, detail("boom"));
    EXPECT_EQ(unknown.message, "服务器暂时异常，请稍后再试。");
    EXPECT_FALSE(unknown.business_error);
    auto plain = passthrough_envelope(502, "Bad Gateway");
    EXPECT_TRUE(plain.data.is_null());
    EXPECT_EQ(plain.message, "服务暂时不可用，请稍后再试。");
    EXPECT_TRUE(plain.issues.empty());

    // Keys come out in alphabetical order.
    EXPECT_EQ(passthrough_envelope_to_json(passthrough_envelope(200, "[1]")).dump(),
              R"({"business_error":false,"data":[1],"issues":[],"message":"","retry_after_seconds":null,"status":200})");
}

TEST(PassthroughEnvelope, RetryAfterSeconds) {
    struct Case {
        // Raw JSON text, pasted into the body as it stands, so that 30, 30.0 and 3e1 stay
        // different spellings; just the plain integer counts. The last case is 2^64, one more than
        // an unsigned 64-bit number can hold.
        const char* value;
        std::optional<std::uint32_t> expected;
    };
    const Case cases[] = {
        {"30", 30},    {"1", 1},       {"86400", 86400}, {"86401", {}}, {"0", {}},   {"-5", {}},
        {"2.5", {}},   {"30.0", {}},   {"3e1", {}},      {"\"30\"", {}}, {"null", {}},
        {"18446744073709551616", {}},
    };
    for (const auto& c : cases) {
        // The retry time is read from successful replies as well as failed ones.
        for (int status : {200, 429}) {
            auto env = passthrough_envelope(static_cast<std::uint16_t>(status),
                                            std::string(R"({"retry_after_seconds":)") + c.value + "}");
            EXPECT_EQ(env.retry_after_seconds, c.expected) << c.value << " status " << status;
        }
    }
}

// The defaults are a valid code and a known message, so a test that varies one argument knows
// which one caused the refusal.
json issue(const std::string& field, const std::string& code = "invalid_value",
           const std::string& message = "请求格式错误") {
    return json{{"field", field}, {"code", code}, {"message", message}};
}

TEST(TalentFieldErrors, AcceptedFieldsCodesAndMessages) {
    // "+1" and "004" pass because a row is judged by its value, with an optional plus sign and
    // leading zeros allowed.
    for (const char* field : {"name", "bio", "backgroundOpacity", "card", "layout.avatar", "layout.custom-tag-1",
                              "layout.tag-5", "contact.0.platform", "contact.4.account", "contact.+1.platform",
                              "contact.004.platform"}) {
        EXPECT_TRUE(map_talent_field_error(issue(field))) << field;
    }
    // Near misses of the accepted forms: wrong case, row 5 above the limit of 4, a minus sign, an
    // empty row, a plus without digits, too few or too many parts. "layout.layout" fails because
    // "layout" is a field of its own but not an element inside the layout.
    for (const char* field : {"Bio", "", "contact.5.account", "contact.-1.account", "contact..account",
                              "contact.1.name", "contact.+.account", "contact.1", "layout.tag-6", "layout.tag-1.x",
                              "layout.", "layout.layout", "bio.x"}) {
        EXPECT_FALSE(map_talent_field_error(issue(field))) << field;
    }
    EXPECT_FALSE(map_talent_field_error(issue("bio", "too_long")));
    EXPECT_FALSE(map_talent_field_error(issue("bio", "invalid_value", "unknown text")));
    EXPECT_FALSE(map_talent_field_error(json{{"field", "bio"}, {"code", "invalid_value"}}));
    EXPECT_FALSE(map_talent_field_error(json{{"field", 1}, {"code", "invalid_value"}, {"message", "请求格式错误"}}));
    EXPECT_FALSE(map_talent_field_error(json::array({"bio"})));

    auto mapped = map_talent_field_error(issue("bio", "content_rejected", "个人简介未通过内容审核，请修改后重试"));
    ASSERT_TRUE(mapped);
    // Field and code are handed on as received; the message alone is replaced by the text from the
    // table.
    EXPECT_EQ(*mapped, (FieldIssue{"bio", "content_rejected", "个人简介未通过内容审核，请修改简介后重新保存。"}));
    EXPECT_EQ(field_issue_to_json(*mapped).dump(),
              R"({"code":"content_rejected","field":"bio","message":"个人简介未通过内容审核，请修改简介后重新保存。"})");
}

TEST(TalentFieldErrors, EnvelopeReadsTheFirst64Entries) {
    json body = json::object();
    body["issues"] = json::array();
    body["issues"].push_back(issue("Bio"));  // dropped, the rest still read
    // Makes 70 entries with the dropped one in front. The first 64 are read and one of them is
    // refused, which leaves 63. Once that entry is erased, 69 valid ones remain and the limit
    // gives 64.
    for (int i = 0; i < 69; ++i) body["issues"].push_back(issue(i % 2 ? "name" : "layout.tag-0"));
    auto env = passthrough_envelope(422, body.dump());
    EXPECT_EQ(env.issues.size(), 63u);
    body["issues"].erase(0);
    EXPECT_EQ(passthrough_envelope(200, body.dump()).issues.size(), 64u);
    // The refused entry leaves no gap: index 0 holds the entry made with i = 0, an even number and
    // so "layout.tag-0".
    EXPECT_EQ(env.issues[0], (FieldIssue{"layout.tag-0", "invalid_value", "填写内容的格式不正确，请重新编辑后提交。"}));
}

TEST(NetworkFailureMessage, TimeOutOrNot) {
    // The failure's own description does not appear in the result; the flag alone picks the text.
    EXPECT_EQ(network_failure_message({true, "Operation timed out"}),
              "请求超时，暂未确认操作结果，请检查网络后确认当前状态。");
    EXPECT_EQ(network_failure_message({false, "Connection refused"}),
              "网络连接中断，暂未确认操作结果，请检查网络后重试。");
}

}  // namespace
}  // namespace tsr
