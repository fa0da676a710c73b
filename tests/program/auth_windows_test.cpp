// The standalone authentication windows of the built client, through the
// loopback transport: opening, reuse, the other window closed, completion
// reported to the main page.
#include <gtest/gtest.h>

#include "tests/support/client_process.hpp"
#include "tests/support/loopback_client.hpp"
#include "tests/support/run.hpp"

namespace tsr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the built client's authentication windows from outside, by sending page commands over a
// loopback connection and comparing the replies. SetUp starts the client, waits for the file that
// tells where to connect, and joins as the "main" page. call() turns a reply into a plain value or
// an err object, and windows() and window() build on it to ask which windows exist and how they
// look. TearDown asks the client to quit and expects a clean end.
class AuthWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path info_file = home_.root() / "loopback.json";
        home_.env["TESSARIN_LOOPBACK_INFO"] = info_file.string();
        auto p = ClientProcess::start(home_, {});
        ASSERT_TRUE(p) << p.error();
        // Stored before the next assertions, so that TearDown can still wait for the client if one
        // of them ends SetUp early.
        client_.emplace(std::move(*p));
        auto info = wait_loopback_info(info_file, 30s);
        ASSERT_TRUE(info) << info.error() << client_->err();
        auto page = LoopbackPage::connect(*info, "main");
        ASSERT_TRUE(page) << page.error();
        main_ = std::move(*page);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, so both members may still be empty here.
        if (main_) main_->send("quit_app");
        if (client_) {
            EXPECT_EQ(client_->wait(20s), 0) << client_->err();
        }
    }
    // The reply's value, or its error as {"err": …}.
    ordered_json call(const std::string& cmd, const json& args = json::object()) {
        // A missing reply becomes an err object too, so a comparison with the expected value fails
        // instead of reading an empty result.
        auto r = main_->reply(main_->send(cmd, args));
        if (!r) return ordered_json{{"err", "no reply"}};
        if (r->contains("ok")) return (*r)["ok"];
        return ordered_json{{"err", (*r)["err"]}};
    }
    // The authentication windows that exist.
    std::vector<std::string> windows() {
        std::vector<std::string> out;
        for (const auto& w : call("plugin:window|get_all_windows"))
            if (w.get<std::string>().starts_with("auth-")) out.push_back(w.get<std::string>());
        std::sort(out.begin(), out.end());
        return out;
    }
    ordered_json window(const std::string& op, const std::string& label) {
        return call("plugin:window|" + op, json{{"label", label}});
    }

    ClientHome home_;
    std::optional<ClientProcess> client_;
    // Declared last and so destroyed first: the connection goes before the process, and the
    // process before its home.
    std::unique_ptr<LoopbackPage> main_;
};

TEST_F(AuthWindows, OpenReuseSwitchAndComplete) {
    // The page subscribes before any window completes, since the event is awaited on this same
    // connection later.
    ASSERT_EQ(call("plugin:event|listen", json{{"event", "auth:completed"}}).contains("err"), false);
    EXPECT_EQ(call("open_auth_window", json{{"mode", "login"}}), (ordered_json{{"err", "不支持的认证窗口。"}}));

    // The spaces around the mode are trimmed, and success is a null reply.
    EXPECT_EQ(call("open_auth_window", json{{"mode", " register "}}), nullptr);
    EXPECT_EQ(windows(), (std::vector<std::string>{"auth-register"}));
    EXPECT_EQ(window("title", "auth-register"), "岚音桥 · 创建账号");
    EXPECT_EQ(window("is_visible", "auth-register"), true);
    EXPECT_EQ(window("is_resizable", "auth-register"), false);
    EXPECT_EQ(window("is_decorated", "auth-register"), false);
    // Parsed again as plain json, so the order of width and height does not count.
    EXPECT_EQ(json::parse(window("inner_size", "auth-register").dump()), (json{{"width", 420.0}, {"height", 660.0}}));

    // Opening it again reuses it; opening the other mode closes it.
    EXPECT_EQ(call("open_auth_window", json{{"mode", "register"}}), nullptr);
    EXPECT_EQ(windows(), (std::vector<std::string>{"auth-register"}));
    EXPECT_EQ(call("open_auth_window", json{{"mode", "reset"}}), nullptr);
    // Polled, because the old window may still be listed when the reply arrives.
    EXPECT_TRUE(wait_until([&] { return windows() == std::vector<std::string>{"auth-reset"}; }));
    EXPECT_EQ(window("title", "auth-reset"), "岚音桥 · 找回密码");

    EXPECT_EQ(call("close_auth_window", json{{"label", "main"}}), (ordered_json{{"err", "只能关闭独立认证窗口。"}}));
    // A register completion from the reset window is refused, and the window must stay open.
    EXPECT_EQ(call("complete_auth_window", json{{"label", "auth-reset"}, {"mode", "register"}, {"email", ""}}),
              (ordered_json{{"err", "认证窗口与操作不匹配。"}}));
    EXPECT_EQ(windows(), (std::vector<std::string>{"auth-reset"}));

    // Sent without waiting for its reply, because the reply and the event may come in either
    // order. The spaces around the label and the e-mail must be trimmed.
    const auto id = main_->send("complete_auth_window",
                                json{{"label", " auth-reset "}, {"mode", "reset"}, {"email", "  me@example.com "}});
    std::optional<ordered_json> event;
    // Reads at most ten messages; one that is not an event must be the reply to this command.
    for (int i = 0; i < 10 && !event; ++i) {
        auto text = main_->next(5s);
        ASSERT_TRUE(text);
        auto m = ordered_json::parse(*text);
        if (m.contains("event")) event = m;
        else EXPECT_EQ(m["id"], id) << *text;
    }
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["event"], "auth:completed");
    // The payload's keys in their order: the mode, then the e-mail.
    EXPECT_EQ((*event)["payload"].dump(), R"({"mode":"reset","email":"me@example.com"})");
    EXPECT_TRUE(wait_until([&] { return windows().empty(); }));
    // Closing a window that is gone still brings the main window forward.
    EXPECT_EQ(call("close_auth_window", json{{"label", "auth-register"}}), nullptr);
}

}  // namespace
}  // namespace tsr::testing
