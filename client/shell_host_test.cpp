/*
 * Exercises page-call routing, window-thread hand-over and close requests against a loopback shell
 * with real commands and a real task runtime. The fixture builds the shell, the runtime and the
 * dispatcher itself instead of going through `ClientShell`, and replaces the main-close path with
 * a counter. Some tests run the shell's loop on the test thread, others on a `WindowLoop` thread
 * that can be held busy, and the rest run no loop at all. Handlers are installed under the
 * existing command name `stop_translation`, and answers come back through promises with a
 * ten-second limit.
 */
#include "client/shell_host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "common/result.hpp"
#include "platform/atomic_file.hpp"

namespace tsr {
namespace {

namespace fs = std::filesystem;
using platform::PageCall;
using platform::PageOrigin;
using platform::WindowEventKind;
using platform::WindowOp;
using platform::WindowOpKind;

// A free coroutine, so that nothing owning memory is made inside a co_await.
boost::asio::awaitable<CommandResult> hide_then_quit(CommandCall& c, std::thread::id& seen) {
    // The closure refers to `c` and `seen` by reference, which holds because this coroutine stays
    // suspended until the closure has run or been given up.
    auto hidden = co_await c.window_thread([&c, &seen] {
        seen = std::this_thread::get_id();
        return c.shell->apply(c.window, WindowOp{WindowOpKind::Hide}).has_value();
    });
    // Quits before looking at the result: the test's own thread sits in `run()`, and would stay
    // there if a failed hide returned early.
    c.shell->quit(0);
    if (!hidden) co_return std::unexpected(hidden.error());
    co_return json(*hidden);
}

// Turns the window thread's result into a command result. A handler can then be a plain lambda
// that builds its closure first and passes the pending call in, with no coroutine of its own.
boost::asio::awaitable<CommandResult> reply_of(boost::asio::awaitable<tsr::Result<ordered_json>> pending) {
    auto r = co_await std::move(pending);
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(*r);
}

// The shell's loop on a thread of its own, which becomes the window thread;
// `hold` keeps that thread busy until `release`.
class WindowLoop {
  public:
    explicit WindowLoop(platform::Shell& shell) : shell_(shell), thread_([this] { shell_.run(); }) {}
    // The order matters: a held loop cannot reach the quit until it is released, and the thread
    // must be joined because destroying a joinable std::thread terminates the process. All three
    // steps may already have been done by the test.
    ~WindowLoop() {
        release();
        shell_.quit(0);
        join();
    }
    void hold() {
        std::promise<void> busy;
        auto started = busy.get_future();
        // The promise can only be moved, so it sits behind a shared pointer to keep the closure
        // copyable. `freed` is a shared future taken by value, so the closure does not touch this
        // object's members.
        shell_.post([busy = std::make_shared<std::promise<void>>(std::move(busy)), freed = freed_] {
            busy->set_value();
            freed.wait();
        });
        // Returning only once the closure has begun guarantees that anything posted afterwards
        // queues behind it.
        ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    // Setting a promise twice throws, so the flag makes a second call harmless; the destructor
    // calls this again after a test has done so.
    void release() {
        if (!released_) free_.set_value();
        released_ = true;
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    platform::Shell& shell_;
    std::promise<void> free_;
    std::shared_future<void> freed_ = free_.get_future().share();
    bool released_ = false;
    // Declared last, so that `shell_` is already bound when the new thread starts using it.
    std::thread thread_;
};

// A headless shell (the loopback transport, no page connected) with the
// client's windows, driven directly on this thread.
class ShellHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time out of each other's
        // directories.
        dir_ = fs::temp_directory_path() / ("tsr-host-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        auto ctx = generate_app_context(nullptr);
        ASSERT_TRUE(ctx.has_value());
        context_ = std::move(*ctx);
        auto options = shell_options_for(context_);
        // Adds a third window, "auth-register", which the close hook has no special case for.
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
        // Shared with the reply closure, so the promise lives as long as either side needs it. No
        // loop runs meanwhile, so this suits commands that finish without the window thread.
        auto promise = std::make_shared<std::promise<platform::CallResult>>();
        auto fut = promise->get_future();
        PageCall c{std::move(window), origin, std::move(cmd), std::move(args),
                   platform::Reply([promise](platform::CallResult r) { promise->set_value(std::move(r)); })};
        route_page_call(context_, *dispatcher_, *shell_, std::move(c));
        EXPECT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return fut.get();
    }

    // The one worker has run what was queued before this: a call dispatched
    // earlier has posted its window work and waits for it.
    void settle() {
        auto ran = std::make_shared<std::promise<void>>();
        // Relies on `runtime_` having one worker: with a second one, this task could overtake a
        // dispatched call that has not yet reached its wait.
        runtime_.spawn([ran] { ran->set_value(); });
        ASSERT_EQ(ran->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the worker is held";
    }

    // An own command straight to the dispatcher, from any window.
    std::future<platform::CallResult> dispatch(std::string cmd, std::string window) {
        auto promise = std::make_shared<std::promise<platform::CallResult>>();
        auto fut = promise->get_future();
        // Skips `route_page_call` and with it the permission check, so the window label may be one
        // that has no window, such as "one" or "two".
        dispatcher_->dispatch_command(Invocation{std::move(cmd), json::object(), std::move(window),
                                                 platform::Reply([promise](platform::CallResult r) {
                                                     promise->set_value(std::move(r));
                                                 })});
        return fut;
    }

    fs::path dir_;
    AppContext context_;
    TaskRuntime runtime_{1, 2};
    std::unique_ptr<platform::Shell> shell_;
    std::unique_ptr<CommandDispatcher> dispatcher_;
    // Atomic because the close tasks add to it on a worker while the test reads it on its own
    // thread.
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
    // The same command gives different answers by window and origin: "dev_log_enabled" is served
    // for a local page and refused for a remote one. With a trailing space it passes the check but
    // matches no command, so the message has two spaces before "not found".
    for (const auto& c : cases) EXPECT_EQ(call(c.window, c.cmd, json::object(), c.origin), c.expected) << c.window << " " << c.cmd;

    // A name is said back as sent, but never a megabyte of it.
    const std::string long_name(1 << 20, 'x');
    // The name has 1 << 20 = 1,048,576 characters; 200 of them and an ellipsis come back, in the
    // not-found answer and in the refusal alike.
    const std::string said = std::string(200, 'x') + "…";
    EXPECT_EQ(call("main", long_name.c_str(), json::object(), PageOrigin::Local),
              platform::CallResult(std::unexpected("Command " + said + " not found")));
    EXPECT_EQ(call("main", long_name.c_str(), json::object(), PageOrigin::Remote),
              platform::CallResult(std::unexpected("Command " + said + " not allowed by ACL")));
}

TEST_F(ShellHostTest, TasksReachTheWindowThread) {
    std::thread::id seen;
    dispatcher_->set_async_handler("stop_translation", [&](CommandCall& c) { return hide_then_quit(c, seen); });
    // Shown first, so that the hidden state checked at the end can only come from the handler.
    ASSERT_TRUE(shell_->apply("main", WindowOp{WindowOpKind::Show}).has_value());
    auto promise = std::make_shared<std::promise<platform::CallResult>>();
    route_page_call(context_, *dispatcher_, *shell_,
                    PageCall{"main", PageOrigin::Local, "stop_translation", json::object(),
                             platform::Reply([promise](platform::CallResult r) { promise->set_value(std::move(r)); })});
    EXPECT_EQ(shell_->run(), 0);  // this thread is the window thread
    // Taking the future after the answer may have been set is fine: the promise's shared state
    // keeps the value.
    auto fut = promise->get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fut.get(), platform::CallResult(json(true)));
    EXPECT_EQ(seen, std::this_thread::get_id());
    EXPECT_FALSE(shell_->window_state("main")->visible);
}

// More window-thread calls than workers wait while the window thread is
// busy; the workers stay free for other tasks, and once the thread is free
// every call gets its own answer, made there.
TEST_F(ShellHostTest, WaitingForTheWindowThreadHoldsNoWorker) {
    // The handler itself is not a coroutine, so `fn` is complete and moved into the call before
    // anything suspends. It reports which thread it ran on, and the window label tells the answers
    // apart.
    dispatcher_->set_async_handler("stop_translation", [](CommandCall& c) {
        auto fn = [&c] { return ordered_json(c.window + (c.shell->on_window_thread() ? " there" : " elsewhere")); };
        return reply_of(c.window_thread(std::move(fn)));
    });
    WindowLoop loop(*shell_);
    loop.hold();
    std::vector<std::future<platform::CallResult>> replies;
    // Five calls against one worker: if a waiting call blocked its worker, the second would never
    // start and `settle` would time out.
    const std::vector<std::string> windows = {"main", "history", "auth-register", "one", "two"};
    for (const auto& w : windows) replies.push_back(dispatch("stop_translation", w));

    settle();
    // A zero wait only polls: with the window thread held, no call may have been answered yet.
    for (auto& r : replies) EXPECT_EQ(r.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    loop.release();
    for (std::size_t i = 0; i < windows.size(); ++i) {
        ASSERT_EQ(replies[i].wait_for(std::chrono::seconds(10)), std::future_status::ready) << windows[i];
        EXPECT_EQ(replies[i].get(), platform::CallResult(json(windows[i] + " there")));
    }
}

// Work the loop leaves unrun at its end, or gets after it, is freed at once
// and its waiter answered: no task waits for a window thread that is gone.
TEST_F(ShellHostTest, WindowThreadCallsAfterQuitEndWithTheStoppedError) {
    std::atomic<int> ran{0};
    std::mutex mu;
    std::vector<std::weak_ptr<int>> held;
    dispatcher_->set_async_handler("stop_translation", [&](CommandCall& c) {
        // The closure's copy is the only owner left once the handler returns, so the weak pointer
        // in `held` expires exactly when the closure is destroyed.
        auto token = std::make_shared<int>(0);
        {
            std::lock_guard lock(mu);
            held.push_back(token);
        }
        auto fn = [&ran, token] { return ordered_json(++ran); };
        return reply_of(c.window_thread(std::move(fn)));
    });
    const platform::CallResult stopped = std::unexpected(std::string(kWindowThreadStopped));
    {
        WindowLoop loop(*shell_);
        loop.hold();
        // Posted before the quit, behind the held work: the loop ends first.
        auto queued = dispatch("stop_translation", "main");
        settle();
        // Quitting while the thread is still held puts the end of the loop in place before the
        // queued closure gets a turn; releasing first would let it run.
        shell_->quit(0);
        loop.release();
        loop.join();
        ASSERT_EQ(queued.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(queued.get(), stopped);
    }
    // The loop has ended and its thread is joined, so this call is posted to a shell that nobody
    // runs.
    auto late = dispatch("stop_translation", "main");
    ASSERT_EQ(late.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(late.get(), stopped);
    EXPECT_EQ(ran.load(), 0);
    std::lock_guard lock(mu);
    // One token each from the queued and the late call: both handlers did start, although neither
    // closure ran.
    ASSERT_EQ(held.size(), 2u);
    for (const auto& token : held) EXPECT_TRUE(token.expired()) << "the unrun work was kept";
}

// The statement runs in a child process. Its main thread waits on a promise that is never set, so
// the child can end only through the stop on the worker, whose message is then matched.
TEST(ShellHostDeathTest, WaitingForTheWindowThreadOnATaskWorkerStopsTheProcess) {
    EXPECT_DEATH(
        {
            auto shell = platform::create_loopback_shell(platform::ShellOptions{}, fs::temp_directory_path() / "unused");
            TaskRuntime runtime(1, 1);
            std::promise<void> never;
            runtime.spawn([&] { (void)wait_for_window_thread(**shell, [] { return 0; }); });
            never.get_future().wait();
        },
        "wait_for_window_thread on a task worker");
}

TEST_F(ShellHostTest, CloseRequestsOfTheFixedWindows) {
    // Hidden at start would prove nothing, so the window is made visible before the close is asked
    // for.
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
    // Ends the workers before the count is read, so that no close task can still be adding to it.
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
    // (1920 - 1180) / 2 = 370, the left edge of a 1180-wide window on a 1920-wide screen.
    EXPECT_EQ(main->x, (1920 - 1180) / 2.0);  // centred
    // The main window cannot be resized beyond its fixed size.
    ASSERT_TRUE(shell_->apply("main", WindowOp{WindowOpKind::SetSize, 0, 0, platform::LogicalSize{2000, 100}}).has_value());
    // The request asked for 2000 by 100, too wide and too low at once; both sides keep their fixed
    // values.
    EXPECT_EQ(shell_->window_state("main")->width, 1180);
    EXPECT_EQ(shell_->window_state("main")->height, 760);
    auto info = platform::read_whole_file(dir_ / "info.json", 64 << 20);
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->starts_with("{\"url\":\"http://127.0.0.1:")) << *info;
}

}  // namespace
}  // namespace tsr
