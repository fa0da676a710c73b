/*
 * Tests the command table, the dispatcher and the argument readers with GoogleTest. A call goes
 * through dispatch(), which wraps it in an Invocation whose reply fulfils a promise, and answer()
 * then waits on the matching future, so results from the calling thread and from workers are read
 * the same way. DispatcherTest gives its tests a fresh runtime, dispatcher and data directory,
 * with the routing commands registered first. The coroutine tests build their own runtimes because
 * the number of workers is part of what they prove. The reader table at the end calls the
 * conversions directly, with no dispatcher.
 */
#include "client/commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "client/diagnostics.hpp"
#include "platform/atomic_file.hpp"

namespace tsr {
namespace {

namespace fs = std::filesystem;

// Dispatches one call and hands back the answer.
struct Dispatched {
    bool found = false;
    // Sampled right after dispatch_command returns. A fast worker may have answered a task row by
    // then too, so true proves inline running only together with a thread check or for a row known
    // to run on the window thread.
    bool answered_inline = false;
    std::future<platform::CallResult> result;
};

Dispatched dispatch(CommandDispatcher& d, std::string name, json args = json::object(), std::string window = "main") {
    // Shared ownership lets the reply callback be copied and lets the promise outlive this
    // function, since a task may answer long after the return. A second answer reaching the
    // callback would make set_value throw.
    auto promise = std::make_shared<std::promise<platform::CallResult>>();
    Dispatched out;
    out.result = promise->get_future();
    platform::Reply reply([promise](platform::CallResult r) { promise->set_value(std::move(r)); });
    // The invocation gets a copy of the reply; the local one is kept so that answered() can be
    // asked below, which relies on copies sharing their answered state.
    out.found = d.dispatch_command(Invocation{std::move(name), std::move(args), std::move(window), reply});
    out.answered_inline = reply.answered();
    return out;
}

// Takes the result by rvalue because a future's get() may be called only once; callers with a
// named Dispatched must move it in.
platform::CallResult answer(Dispatched&& d) {
    EXPECT_EQ(d.result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return d.result.get();
}

TEST(CommandTable, NamesAreUniqueAndWithinTheLookupBounds) {
    auto table = command_table();
    // Pins the row count, so adding or removing a command means changing this number and the 89 in
    // UnbuiltCommandsNameTheMissingCapability.
    EXPECT_EQ(table.size(), 92u);
    std::set<std::string_view> names;
    for (const auto& c : table) {
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        EXPECT_GE(c.name.size(), kCommandNameMin) << c.name;
        EXPECT_LE(c.name.size(), kCommandNameMax) << c.name;
        // Compares addresses, not contents: the lookup must return the table's own row, and
        // command_table() must view the same storage on each call.
        EXPECT_EQ(find_command(c.name), &c);
    }
}

TEST(CommandTable, LookupIsExact) {
    // The first four differ from quit_app only by case or a space, while "quit" (4 bytes) and the
    // empty name fall below the minimum of 5.
    for (const char* name : {"Quit_app", "quit_app ", " quit_app", "QUIT_APP", "quit", ""})
        EXPECT_EQ(find_command(name), nullptr) << name;
    // The explicit length keeps the embedded NUL, giving 7 bytes, which is within the length
    // bounds. A lookup that stopped at the NUL would wrongly find "login".
    EXPECT_EQ(find_command(std::string("login\0x", 7)), nullptr);
    // Longer than any command, even when it starts with one.
    EXPECT_EQ(find_command("set_vb_cable_default_render_endpoint_"), nullptr);
    // 37 bytes is one more than kCommandNameMax, the first length refused for being too long.
    EXPECT_EQ(find_command(std::string(37, 'a')), nullptr);
}

class DispatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id plus test name keeps test processes running side by side out of each other's
        // directories.
        root_ = fs::temp_directory_path() / ("tsr-cmd-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left; a missing directory
        // is not an error here. The tests that check for an absent log file depend on this clean
        // start.
        fs::remove_all(root_);
        ::setenv("TESSARIN_LOCALAPPDATA", root_.c_str(), 1);
        // The variable is set before this call so that a path worked out during registration
        // already sees it. "cmd-test" must match the id the tests give to log_file_path.
        register_routing_commands(dispatcher_, "cmd-test");
    }
    void TearDown() override {
        // The runtime stops first, while the directory and the variable still exist, so that no
        // task is still using them when they are removed.
        runtime_.shutdown();
        ::unsetenv("TESSARIN_LOCALAPPDATA");
        fs::remove_all(root_);
    }
    fs::path root_;
    // Declared before the dispatcher, which keeps a reference to it; members are destroyed in
    // reverse order, so the runtime outlives its user.
    TaskRuntime runtime_{2, 2};
    CommandDispatcher dispatcher_{runtime_, nullptr};
};

TEST_F(DispatcherTest, UnknownNamesAreNotTaken) {
    for (const char* name : {"Get_settings", "get_settings ", "plugin:window|show", "nope"}) {
        auto d = dispatch(dispatcher_, name);
        EXPECT_FALSE(d.found) << name;
        // The reply was left to the caller and dropped unanswered here.
        EXPECT_FALSE(d.answered_inline) << name;
    }
}

TEST_F(DispatcherTest, ArgumentErrorsUseTheShellTexts) {
    struct Case {
        const char* cmd;
        json args;
        std::string error;
    } cases[] = {
        {"record_diagnostic_event", {{"kind", "k"}}, "command record_diagnostic_event missing required key message"},
        {"record_diagnostic_event", json::object(), "command record_diagnostic_event missing required key kind"},
        {"record_diagnostic_event",
         {{"kind", 5}, {"message", "m"}},
         "invalid args `kind` for command `record_diagnostic_event`: invalid type: an integer, expected a string"},
        {"record_diagnostic_event",
         {{"kind", "k"}, {"message", nullptr}},
         "invalid args `message` for command `record_diagnostic_event`: invalid type: null, expected a string"},
        {"record_dev_frontend_events", json::object(), "command record_dev_frontend_events missing required key events"},
        {"record_dev_frontend_events",
         {{"events", {{{"level", "info"}}}}},
         "invalid args `events` for command `record_dev_frontend_events`: missing field `event`"},
        // A value the page sent is quoted, but only its start.
        {"record_dev_frontend_events",
         {{"events", {{{"level", "info"}, {"event", "e"}, {"arguments", json::array()}, {"message", "m"},
                       {"frames", {{{"file", "f"}, {"line", std::string(1 << 20, '9')}, {"column", 1}}}}}}}},
         "invalid args `events` for command `record_dev_frontend_events`: invalid value: \"" + std::string(199, '9') +
             "…, expected u32 for `line`"},
    };
    // The cases also fix the reading order: with neither key present, the error names kind, not
    // message. In the last case the quoted value is cut to 200 characters, the opening quote and
    // 199 of the 1,048,576 nines, followed by an ellipsis.
    for (const auto& c : cases) {
        auto r = answer(dispatch(dispatcher_, c.cmd, c.args));
        ASSERT_FALSE(r.has_value()) << c.cmd << " " << c.args.dump();
        EXPECT_EQ(r.error(), c.error);
    }
    // None of the refused calls reached the log.
    EXPECT_FALSE(fs::exists(log_file_path("cmd-test")));
}

TEST_F(DispatcherTest, RoutingCommandsAnswer) {
    auto d = dispatch(dispatcher_, "dev_log_enabled");
    EXPECT_TRUE(d.found);
    EXPECT_TRUE(d.answered_inline);
    EXPECT_EQ(answer(std::move(d)).value(), json(false));

    json events = json::array({{{"level", "error"},
                                {"event", "window.onerror"},
                                {"arguments", {"a"}},
                                {"message", "boom"},
                                {"frames", {{{"file", "main.js"}, {"line", 3}, {"column", 7}}}}}});
    EXPECT_EQ(answer(dispatch(dispatcher_, "record_dev_frontend_events", {{"events", events}})).value(), json(nullptr));
    // Valid events are accepted with a null reply yet create no client log here, so the file read
    // below can only come from record_diagnostic_event.
    EXPECT_FALSE(fs::exists(log_file_path("cmd-test")));

    auto r = answer(dispatch(dispatcher_, "record_diagnostic_event", {{"kind", "page_error"}, {"message", "it broke"}}));
    EXPECT_EQ(r.value(), json(nullptr));
    // Read straight after the answer, so the handler must have written its line before replying.
    auto text = platform::read_whole_file(log_file_path("cmd-test"), 64 << 20);
    ASSERT_TRUE(text.has_value());
    EXPECT_NE(text->find(" page_error it broke"), std::string::npos) << *text;
}

TEST_F(DispatcherTest, UnbuiltCommandsNameTheMissingCapability) {
    auto r = answer(dispatch(dispatcher_, "list_audio_devices"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "not available in this build: audio devices and capture (command list_audio_devices)");
    auto missing = dispatcher_.unavailable_commands();
    // 92 rows less the three routing commands that SetUp registered.
    EXPECT_EQ(missing.size(), 89u);
    EXPECT_EQ(std::count(missing.begin(), missing.end(), "dev_log_enabled"), 0);
    // Replacing the default handler takes effect on the next dispatch.
    dispatcher_.set_handler("list_audio_devices", [](CommandCall&) -> CommandResult { return json::array(); });
    EXPECT_EQ(answer(dispatch(dispatcher_, "list_audio_devices")).value(), json::array());
}

TEST_F(DispatcherTest, HandlersRunWhereTheirRowSays) {
    // The test thread plays the window thread, since it is the one that calls dispatch_command.
    const auto caller = std::this_thread::get_id();
    struct Seen {
        std::thread::id thread;
        bool on_worker = false;
    };
    // The recording lambda is copied into several handlers; shared pointers make the copies write
    // to one map under one mutex.
    auto seen = std::make_shared<std::map<std::string, Seen>>();
    auto mu = std::make_shared<std::mutex>();
    auto record = [seen, mu, this](CommandCall& call) -> CommandResult {
        Seen s{std::this_thread::get_id(), runtime_.on_worker_thread()};
        std::lock_guard lock(*mu);
        (*seen)[std::string(call.entry.name)] = s;
        // Returning the window label also proves that it travels from the invocation to the
        // handler.
        return json(call.window);
    };
    for (const char* name : {"get_settings", "get_overlay_visible", "login", "stop_translation", "save_settings", "bootstrap"})
        dispatcher_.set_handler(name, record);

    for (const char* name : {"get_settings", "get_overlay_visible"}) {
        auto d = dispatch(dispatcher_, name, json::object(), "history");
        EXPECT_TRUE(d.answered_inline) << name;
        EXPECT_EQ(answer(std::move(d)).value(), json("history"));
        // Read without the lock: so far only inline handlers have run, all on this thread.
        EXPECT_EQ(seen->at(name).thread, caller);
    }
    for (const char* name : {"login", "stop_translation", "save_settings", "bootstrap"}) {
        EXPECT_EQ(answer(dispatch(dispatcher_, name)).value(), json("main")) << name;
        std::lock_guard lock(*mu);
        // at() finds the entry because the handler stores it before returning the result that
        // becomes the answer.
        const Seen& s = seen->at(name);
        EXPECT_NE(s.thread, caller) << name;
        EXPECT_TRUE(s.on_worker) << name;
    }
}

// A coroutine handler waiting for its blocking job leaves its worker free:
// with one worker, the command that releases the job still runs.
TEST(AsyncDispatch, AWaitingCoroutineHoldsNoWorker) {
    // A single worker is the point: if the suspended coroutine kept it, logout could never run and
    // the latch would never open.
    TaskRuntime runtime(1, 2);
    CommandDispatcher dispatcher(runtime, nullptr);
    std::latch release(1);
    // A coroutine lambda's captures live in the lambda object, not in the coroutine's frame, so
    // that object must survive each suspension. run_async_handler takes its handler by value,
    // which keeps a copy alive in its own frame.
    dispatcher.set_async_handler("save_settings", [&release](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        auto done = co_await call.co_blocking("保存", [&release] {
            release.wait();
            return 7;
        });
        if (!done) co_return std::unexpected(done.error());
        co_return json(*done);
    });
    dispatcher.set_handler("logout", [&release](CommandCall&) -> CommandResult {
        release.count_down();
        return nullptr;
    });
    // Both calls are dispatched before either answer is awaited; waiting for save_settings first
    // would hang. Its job blocks a pool thread on the latch, logout runs on the free worker and
    // counts 1 down to 0, then the job returns 7 and the coroutine resumes to reply with it.
    auto waiting = dispatch(dispatcher, "save_settings", {{"settings", json::object()}});
    auto releasing = dispatch(dispatcher, "logout");
    EXPECT_EQ(answer(std::move(releasing)).value(), json(nullptr));
    EXPECT_EQ(answer(std::move(waiting)).value(), json(7));

    dispatcher.set_async_handler("bootstrap", [&runtime](CommandCall& call) -> boost::asio::awaitable<CommandResult> {
        EXPECT_TRUE(runtime.on_worker_thread());
        // The job's exception arrives as a failed Result, not as a throw from co_await. The
        // explicit int return type is needed because a body that only throws would be deduced as
        // void, leaving no value for json(*r).
        auto r = co_await call.co_blocking("启动", []() -> int { throw std::runtime_error("device list gone"); });
        if (r) co_return json(*r);
        co_return std::unexpected(r.error());
    });
    auto failed = answer(dispatch(dispatcher, "bootstrap"));
    ASSERT_FALSE(failed);
    // The action given to co_blocking opens the text and the exception's words close it.
    EXPECT_EQ(failed.error(), "启动线程失败：device list gone");
    // Stops the threads while the latch and the dispatcher, which handlers refer to, still exist;
    // both are destroyed before the runtime.
    runtime.shutdown();
}

TEST(AsyncDispatchDeathTest, WindowThreadRowsTakeNoCoroutine) {
    TaskRuntime runtime(1, 1);
    CommandDispatcher dispatcher(runtime, nullptr);
    // A window-thread row must have answered when dispatch_command returns, which a coroutine that
    // may suspend cannot promise. The statement runs in a child process, and the expected text is
    // matched against its standard error.
    EXPECT_DEATH(dispatcher.set_async_handler("get_settings",
                                              [](CommandCall&) -> boost::asio::awaitable<CommandResult> { co_return nullptr; }),
                 "runs on the window thread");
}

TEST_F(DispatcherTest, EveryInvocationIsAnsweredOnce) {
    // A handler that returns without answering still leaves one reply, and a
    // stray exception becomes an error instead of silence: a sentence for the
    // player, the command and the exception's words in the client log.
    dispatcher_.set_handler("logout", [](CommandCall&) -> CommandResult { throw std::runtime_error("oops"); });
    // The unreachable co_return is what makes this lambda a coroutine, so the exception appears
    // when the handler is awaited, not when it is called. The plain logout handler covers the
    // direct throw.
    dispatcher_.set_async_handler("bootstrap", [](CommandCall&) -> boost::asio::awaitable<CommandResult> {
        throw std::runtime_error("device list gone");
        co_return nullptr;
    });
    struct Case {
        const char* cmd;
        const char* logged;
    } cases[] = {
        {"logout", " command_failed logout: oops"},
        {"bootstrap", " command_failed bootstrap: device list gone"},
    };
    for (const auto& c : cases) {
        auto r = answer(dispatch(dispatcher_, c.cmd));
        ASSERT_FALSE(r.has_value()) << c.cmd;
        EXPECT_EQ(r.error(), "操作失败，请重试；如果一直失败，请在「帮助与反馈」里上传诊断信息。") << c.cmd;
        // The log is read right after the answer, so the failure must be written before the reply
        // is sent.
        auto text = platform::read_whole_file(log_file_path("cmd-test"), 64 << 20);
        ASSERT_TRUE(text.has_value()) << c.cmd;
        EXPECT_NE(text->find(c.logged), std::string::npos) << *text;
    }
}

TEST(ArgumentReaders, Table) {
    struct Case {
        json value;
        std::function<std::string(const json&)> read;
        std::string expected;  // "ok:<dump>" or the error
    };
    // Flattens a Result of whatever type into one string so that all readers fit one table.
    // Dumping the converted value shows its new type: the integer 2 read as a double gives
    // "ok:2.0".
    auto show = [](auto r) -> std::string {
        if (r) return "ok:" + json(*r).dump();
        return r.error();
    };
    // A number of the wrong range or form is an "invalid value", another JSON kind an "invalid
    // type". 4294967296 is one above the 32-bit maximum, and 3.0 is refused although it is whole.
    // A bad element or member is reported by itself, without its position or key.
    std::vector<Case> cases = {
        {json(7), [&](const json& v) { return show(json_to_u32(v)); }, "ok:7"},
        {json(-1), [&](const json& v) { return show(json_to_u32(v)); }, "invalid value: -1, expected a 32-bit unsigned integer"},
        {json(4294967296ull), [&](const json& v) { return show(json_to_u32(v)); },
         "invalid value: 4294967296, expected a 32-bit unsigned integer"},
        {json(3.0), [&](const json& v) { return show(json_to_u32(v)); }, "invalid value: 3.0, expected a 32-bit unsigned integer"},
        {json("3"), [&](const json& v) { return show(json_to_u32(v)); }, "invalid type: a string, expected a 32-bit unsigned integer"},
        {json(2), [&](const json& v) { return show(json_to_f64(v)); }, "ok:2.0"},
        {json(true), [&](const json& v) { return show(json_to_f64(v)); }, "invalid type: a boolean, expected a number"},
        {json::array({0, 255}), [&](const json& v) { return show(json_to_bytes(v)); }, "ok:[0,255]"},
        {json::array({0, 256}), [&](const json& v) { return show(json_to_bytes(v)); }, "invalid value: 256, expected a byte (0 to 255)"},
        {json::array({"a"}), [&](const json& v) { return show(json_to_bytes(v)); }, "invalid type: a string, expected a byte (0 to 255)"},
        {json::object({{"a", "b"}}), [&](const json& v) { return show(json_to_string_map(v)); }, "ok:{\"a\":\"b\"}"},
        {json::object({{"a", 1}}), [&](const json& v) { return show(json_to_string_map(v)); }, "invalid type: an integer, expected a string"},
        {json(1), [&](const json& v) { return show(json_to_bool(v)); }, "invalid type: an integer, expected a boolean"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.value), c.expected) << c.value.dump();

    CommandArgs args("capture_ptt_key", {{"timeoutMs", nullptr}, {"combination", true}});
    // value() unwraps the Result and leaves the optional. Null here and the absent key below must
    // both give nullopt without an error.
    EXPECT_EQ(args.get_optional<std::uint32_t>("timeoutMs").value(), std::nullopt);
    EXPECT_EQ(args.get_optional<bool>("captureModifiers").value(), std::nullopt);
    EXPECT_EQ(args.get_optional<bool>("combination").value(), std::optional<bool>(true));
    // Optional covers only absent or null: a value that is present with the wrong type is still
    // refused.
    EXPECT_EQ(args.get_optional<std::string>("combination").error(),
              "invalid args `combination` for command `capture_ptt_key`: invalid type: a boolean, expected a string");
}

}  // namespace
}  // namespace tsr
