#include "client/shell_host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "platform/atomic_file.hpp"

namespace tsr {
namespace {

namespace fs = std::filesystem;
using platform::PageCall;
using platform::PageOrigin;
using platform::WindowEventKind;
using platform::WindowOp;
using platform::WindowOpKind;

// A headless shell (the loopback transport, no page connected) with the
// client's windows, driven directly on this thread.
class ShellHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tsr-host-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        auto ctx = generate_app_context(nullptr);
        ASSERT_TRUE(ctx.has_value());
        context_ = std::move(*ctx);
        auto options = shell_options_for(context_);
        options.windows.push_back(*auth_window_config("register"));
        options.handlers.on_window_event = [this](std::string_view label, WindowEventKind kind) {
            return handle_window_event(*shell_, runtime_, label, kind, [this] { main_closes_++; });
        };
        auto shell = platform::create_loopback_shell(std::move(options), dir_ / "info.json");
        ASSERT_TRUE(shell.has_value()) << shell.error();
        shell_ = std::move(*shell);
        ASSERT_TRUE(shell_->start().has_value());
        dispatcher_ = std::make_unique<CommandDispatcher>(runtime_, shell_.get());
        register_routing_commands(*dispatcher_, "host-test");
    }
    void TearDown() override {
        runtime_.shutdown();
        dispatcher_.reset();
        shell_.reset();
        fs::remove_all(dir_);
    }

    platform::CallResult call(std::string window, std::string cmd, json args = json::object(),
                              PageOrigin origin = PageOrigin::Local) {
        auto promise = std::make_shared<std::promise<platform::CallResult>>();
        auto fut = promise->get_future();
        PageCall c{std::move(window), origin, std::move(cmd), std::move(args),
                   platform::Reply([promise](platform::CallResult r) { promise->set_value(std::move(r)); })};
        route_page_call(context_, *dispatcher_, *shell_, std::move(c));
        EXPECT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return fut.get();
    }

    fs::path dir_;
    AppContext context_;
    TaskRuntime runtime_{2, 2};
    std::unique_ptr<platform::Shell> shell_;
    std::unique_ptr<CommandDispatcher> dispatcher_;
    std::atomic<int> main_closes_{0};
};

TEST_F(ShellHostTest, RoutingOfPageCalls) {
    struct Case {
        const char* window;
        const char* cmd;
        PageOrigin origin;
        platform::CallResult expected;
    } cases[] = {
        {"main", "dev_log_enabled", PageOrigin::Local, json(false)},
        {"history", "dev_log_enabled", PageOrigin::Local, json(false)},
        {"main", "dev_log_enabled", PageOrigin::Remote, std::unexpected(std::string("Command dev_log_enabled not allowed by ACL"))},
        {"main", "dev_log_enabled ", PageOrigin::Local, std::unexpected(std::string("Command dev_log_enabled  not found"))},
        {"main", "plugin:app|version", PageOrigin::Local, json("3.7.0")},
        {"auth-register", "plugin:app|identifier", PageOrigin::Local, json("games.tessarin.client")},
        {"history", "plugin:app|version", PageOrigin::Local,
         std::unexpected(std::string("Command plugin:app|version not allowed by ACL"))},
        {"main", "plugin:window|show", PageOrigin::Local,
         std::unexpected(std::string("Command plugin:window|show not allowed by ACL"))},
        {"main", "plugin:app|version", PageOrigin::Remote,
         std::unexpected(std::string("Command plugin:app|version not allowed by ACL"))},
        // Granted, but this shell has no menus.
        {"main", "plugin:menu|new", PageOrigin::Local,
         std::unexpected(std::string("plugin:menu|new is not available in this shell"))},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.window, c.cmd, json::object(), c.origin), c.expected) << c.window << " " << c.cmd;
}

TEST_F(ShellHostTest, TasksReachTheWindowThread) {
    std::thread::id seen;
    dispatcher_->set_handler("stop_translation", [&](CommandCall& c) -> CommandResult {
        auto hidden = c.on_window_thread([&] {
            seen = std::this_thread::get_id();
            return shell_->apply(c.window, WindowOp{WindowOpKind::Hide}).has_value();
        });
        shell_->quit(0);
        if (!hidden) return std::unexpected(hidden.error());
        return json(*hidden);
    });
    ASSERT_TRUE(shell_->apply("main", WindowOp{WindowOpKind::Show}).has_value());
    auto promise = std::make_shared<std::promise<platform::CallResult>>();
    route_page_call(context_, *dispatcher_, *shell_,
                    PageCall{"main", PageOrigin::Local, "stop_translation", json::object(),
                             platform::Reply([promise](platform::CallResult r) { promise->set_value(std::move(r)); })});
    EXPECT_EQ(shell_->run(), 0);  // this thread is the window thread
    auto fut = promise->get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fut.get(), platform::CallResult(json(true)));
    EXPECT_EQ(seen, std::this_thread::get_id());
    EXPECT_FALSE(shell_->window_state("main")->visible);
}

TEST_F(ShellHostTest, CloseRequestsOfTheFixedWindows) {
    ASSERT_TRUE(shell_->apply("history", WindowOp{WindowOpKind::Show}).has_value());
    // History: the close is prevented and the window hidden; it stays alive.
    ASSERT_TRUE(shell_->apply("history", WindowOp{WindowOpKind::Close}).has_value());
    ASSERT_TRUE(shell_->has_window("history"));
    EXPECT_FALSE(shell_->window_state("history")->visible);

    // Main: never closed by the shell; the shutdown path starts as a task,
    // once per request.
    ASSERT_TRUE(shell_->apply("main", WindowOp{WindowOpKind::Close}).has_value());
    ASSERT_TRUE(shell_->apply("main", WindowOp{WindowOpKind::Close}).has_value());
    EXPECT_TRUE(shell_->has_window("main"));
    runtime_.shutdown();
    EXPECT_EQ(main_closes_.load(), 2);

    // Other windows close normally.
    ASSERT_TRUE(shell_->apply("auth-register", WindowOp{WindowOpKind::Close}).has_value());
    EXPECT_FALSE(shell_->has_window("auth-register"));
}

TEST_F(ShellHostTest, TheLoopbackStartStateOfTheConfiguredWindows) {
    auto main = shell_->window_state("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_FALSE(main->visible);
    EXPECT_EQ(main->width, 1180);
    EXPECT_EQ(main->x, (1920 - 1180) / 2.0);  // centred
    // The main window cannot be resized beyond its fixed size.
    ASSERT_TRUE(shell_->apply("main", WindowOp{WindowOpKind::SetSize, 0, 0, platform::LogicalSize{2000, 100}}).has_value());
    EXPECT_EQ(shell_->window_state("main")->width, 1180);
    EXPECT_EQ(shell_->window_state("main")->height, 760);
    auto info = platform::read_whole_file(dir_ / "info.json");
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->starts_with("{\"url\":\"http://127.0.0.1:")) << *info;
}

}  // namespace
}  // namespace tsr
