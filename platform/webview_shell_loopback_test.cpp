// The loopback transport's event loop and shutdown, driven by real clients
// on 127.0.0.1. The faults under test show as hangs, so each test runs under
// a watchdog that ends the program instead of waiting for the suite's limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/webview_shell.hpp"

namespace tsr::platform {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

class Watchdog {
  public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mu_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "the loopback shell hung\n");
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// A page connected to a window's WebSocket.
struct Page {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};

    Page(unsigned short port, const std::string& token, const std::string& label) {
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws.read_message_max(64u << 20);
        std::string origin = "http://127.0.0.1:" + std::to_string(port);
        ws.set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
        ws.handshake("127.0.0.1:" + std::to_string(port), "/ipc?window=" + label + "&token=" + token);
    }
    void send(std::uint64_t id, const std::string& cmd, json args = json::object()) {
        ws.write(asio::buffer(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump()));
    }
    std::string receive_text() {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
    json receive() { return json::parse(receive_text()); }
    // True once the program has closed the connection.
    bool closed_by_program() {
        beast::error_code ec;
        for (;;) {
            beast::flat_buffer buffer;
            ws.read(buffer, ec);
            if (ec) return true;
        }
    }
};

class LoopbackShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        watchdog_.emplace(std::chrono::seconds(60));
        dir_ = fs::temp_directory_path() / ("tsr-loopback-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        ShellOptions options;
        options.identity = {"test", "1.0", "test.loopback"};
        WindowConfig main;
        main.label = "main";
        main.url = "index.html";
        options.windows.push_back(main);
        options.handlers.on_call = [this](PageCall call) { on_call(std::move(call)); };
        auto shell = create_loopback_shell(std::move(options), dir_ / "info.json");
        ASSERT_TRUE(shell.has_value()) << shell.error();
        shell_ = std::move(*shell);
        ASSERT_TRUE(shell_->start().has_value());
        std::ifstream in(dir_ / "info.json");
        std::stringstream text;
        text << in.rdbuf();
        json info = json::parse(text.str());
        token_ = info["token"].get<std::string>();
        port_ = static_cast<unsigned short>(std::stoi(info["url"].get<std::string>().substr(17)));
    }
    void TearDown() override {
        end_shell();
        watchdog_.reset();
        fs::remove_all(dir_);
    }
    void end_shell() {
        if (quitter_.joinable()) quitter_.join();
        shell_.reset();
    }

    // "quit" ends the loop from another thread, as a task does; "plugin:…"
    // goes to the shell; anything else is echoed.
    void on_call(PageCall call) {
        if (call.cmd.starts_with("plugin:")) {
            shell_->run_builtin(call);
        } else if (call.cmd == "quit") {
            quit_from_another_thread(call.args.value("code", 0));
        } else if (call.cmd == "emit-ordered") {
            ordered_json payload;
            payload["zulu"] = 1;
            payload["alpha"] = 2;
            auto sent = shell_->emit_ordered_to("main", call.args.value("event", ""), std::move(payload));
            call.reply.ok(sent ? ordered_json("sent") : ordered_json(sent.error()));
        } else if (call.cmd == "bytes") {
            const json& data = call.args["data"];
            if (!data.is_binary()) {
                call.reply.ok(json_kind_name(data));
                return;
            }
            std::uint64_t sum = 0;
            for (std::uint8_t b : data.get_binary()) sum = sum * 31 + b;
            call.reply.ok(json{{"size", data.get_binary().size()}, {"sum", sum}});
        } else if (call.cmd == "big-event-then-quit") {
            shell_->emit_to("main", "big", std::string(16u << 20, 'x'));
            // Posted after the event's delivery, so its write is under way.
            shell_->post([this] { quit_from_another_thread(3); });
        } else {
            call.reply.ok(call.cmd);
        }
    }
    void quit_from_another_thread(int code) {
        quitter_ = std::thread([this, code] { shell_->quit(code); });
    }

    std::optional<Watchdog> watchdog_;  // covers the shell's end too
    fs::path dir_;
    std::unique_ptr<Shell> shell_;
    std::string token_;
    unsigned short port_ = 0;
    std::thread quitter_;
};

TEST_F(LoopbackShellTest, QuitFromAnotherThreadBeforeRunEndsItAtOnce) {
    // Before the loop starts: run returns at once.
    quit_from_another_thread(4);
    quitter_.join();
    EXPECT_EQ(shell_->run(), 4);
    EXPECT_TRUE(shell_->stopping());
}

TEST_F(LoopbackShellTest, QuitFromAnotherThreadWhileThePageWaits) {
    Page page(port_, token_, "main");
    page.send(1, "quit", {{"code", 5}});
    EXPECT_EQ(shell_->run(), 5);
}

// The program ends with connections in every state: a page whose messages
// the stopped loop never handled and whose large event is still being
// written, an idle keep-alive request, a half-sent request and a silent
// connection. Every one of them is closed and the shell goes at once.
TEST_F(LoopbackShellTest, ShutdownClosesEveryConnection) {
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port_);
    asio::io_context io;
    tcp::socket silent(io), half(io), idle(io);
    silent.connect(ep);
    half.connect(ep);
    asio::write(half, asio::buffer(std::string("GET /w/main/index.html HTTP/1.1\r\nHost: 127.0.0.1")));
    idle.connect(ep);
    {
        http::request<http::empty_body> req{http::verb::get, "/w/main/index.html?token=" + token_, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
        req.keep_alive(true);
        http::write(idle, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(idle, buffer, res);
        ASSERT_TRUE(res.keep_alive());
    }

    Page page(port_, token_, "main");
    page.send(1, "plugin:event|listen", {{"event", "big"}});
    page.send(2, "big-event-then-quit");
    // The loop handles the listen call, starts the event's delivery and stops.
    EXPECT_EQ(shell_->run(), 3);
    // The page still waits for both replies and reads nothing.
    end_shell();

    EXPECT_TRUE(page.closed_by_program());
    for (tcp::socket* s : {&silent, &half, &idle}) {
        char byte;
        beast::error_code ec;
        asio::read(*s, asio::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
}

// A newly connected page of a window replaces the old one, which the program
// closes; the new page is answered.
TEST_F(LoopbackShellTest, NewPageReplacesTheOldOne) {
    std::thread window([this] { shell_->run(); });
    Page old_page(port_, token_, "main");
    old_page.send(1, "echo");
    EXPECT_EQ(old_page.receive(), (json{{"id", 1}, {"ok", "echo"}}));
    Page new_page(port_, token_, "main");
    new_page.send(1, "again");
    EXPECT_EQ(new_page.receive(), (json{{"id", 1}, {"ok", "again"}}));
    EXPECT_TRUE(old_page.closed_by_program());
    new_page.send(2, "quit");
    window.join();
}

// A share file's array arrives in many small frames and reaches the call as
// its bytes, whatever form the page wrote it in; an array that is not all
// bytes reaches it as an array. A binary message is passed over.
TEST_F(LoopbackShellTest, ByteArraysInSmallFramesReachTheCallWhole) {
    std::thread window([this] { shell_->run(); });
    Page page(port_, token_, "main");
    page.ws.auto_fragment(true);
    page.ws.write_buffer_bytes(8);
    std::string compact, spaced;
    std::uint64_t sum = 0;
    const std::size_t size = 100000;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned b = (i * 131 + 7) & 0xFF;
        sum = sum * 31 + b;
        compact += (i ? "," : "") + std::to_string(b);
        spaced += (i ? ", " : "") + std::to_string(b);
    }
    const json whole = {{"size", size}, {"sum", sum}};
    struct Case {
        std::string args;
        json reply;
    };
    const Case cases[] = {
        {R"({"name":"x[1,2]","data":[)" + compact + "]}", whole},
        {R"({"data":[ )" + spaced + " ]}", whole},
        {R"({"data":[)" + compact + ",256]}", "an array"},
        {R"({"data":[)" + compact + ",]}", json()},
        {R"({"data":[]})", json{{"size", 0}, {"sum", 0}}},
    };
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        page.ws.binary(true);
        page.ws.write(asio::buffer(std::string("[1,2,3]")));
        page.ws.binary(false);
        page.ws.write(asio::buffer(R"({"id":)" + std::to_string(++id) + R"(,"cmd":"bytes","args":)" + c.args + "}"));
        const json reply = page.receive();
        if (c.reply.is_null()) {
            EXPECT_TRUE(reply.contains("err")) << reply.dump().substr(0, 200);
        } else {
            EXPECT_EQ(reply, (json{{"id", id}, {"ok", c.reply}})) << c.args.substr(0, 40);
        }
    }
    page.ws.write_buffer_bytes(4096);
    page.send(++id, "quit");
    window.join();
}

// A message whose text or file outgrows what the channel holds is answered
// with a refusal as soon as it passes the limit, its rest read past, and the
// page goes on; one just within the limits reaches its call.
TEST_F(LoopbackShellTest, AMessagePastTheChannelsLimitsIsRefusedAndThePageGoesOn) {
    std::thread window([this] { shell_->run(); });
    Page page(port_, token_, "main");
    page.ws.auto_fragment(true);
    page.ws.write_buffer_bytes(1u << 20);
    // Messages of hundreds of MiB: each is built once, in place.
    auto message = [](std::uint64_t id, std::size_t text, std::size_t file) {
        std::string m = R"({"id":)" + std::to_string(id) + R"(,"cmd":"bytes","args":{"s":")";
        m.reserve(m.size() + text + 2 * file + 32);
        m.append(text, 'a');
        m += R"(","data":[)";
        for (std::size_t i = 0; i < file; ++i) m += i ? ",7" : "7";
        return m + "]}}";
    };
    struct Case {
        const char* what;
        std::size_t text, file;
        bool refused;
    };
    const Case cases[] = {
        {"a text past the limit", kMaxPageTextBytes, 0, true},
        {"a file one byte past the limit", 0, kMaxPageFileBytes + 1, true},
        {"a file at the limit", 0, kMaxPageFileBytes, false},
    };
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        page.ws.write(asio::buffer(message(++id, c.text, c.file)));
        const json reply = page.receive();
        if (c.refused) {
            EXPECT_EQ(reply, (json{{"id", id}, {"err", kPageMessageTooLarge}}));
        } else {
            EXPECT_EQ(reply["ok"]["size"], kMaxPageFileBytes) << reply.dump().substr(0, 200);
        }
    }
    page.send(++id, "quit");
    window.join();
}

// An ordered payload reaches the page with its keys as given; a name outside
// the event alphabet and a shell past its loop are refused with a reason.
TEST_F(LoopbackShellTest, OrderedEventsKeepTheirKeysOrSayWhyTheyWentNowhere) {
    std::thread window([this] { shell_->run(); });
    Page page(port_, token_, "main");
    page.send(1, "plugin:event|listen", {{"event", "ordered:event"}});
    EXPECT_EQ(page.receive(), (json{{"id", 1}, {"ok", nullptr}}));
    page.send(2, "emit-ordered", {{"event", "ordered:event"}});
    std::vector<std::string> got{page.receive_text(), page.receive_text()};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{R"({"event":"ordered:event","payload":{"zulu":1,"alpha":2}})",
                                             R"({"id":2,"ok":"sent"})"}));
    page.send(3, "emit-ordered", {{"event", "ordered event"}});
    EXPECT_EQ(page.receive(), (json{{"id", 3}, {"ok", "invalid event name: ordered event"}}));
    page.send(4, "quit");
    window.join();
    auto late = shell_->emit_ordered_to("main", "ordered:event", ordered_json::object());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "the window thread has stopped");
}

// Two monitors side by side, the second with a panel on top: the window's
// monitor is the one it overlaps most, else the nearest.
TEST(MonitorForWindow, PicksTheMonitorTheWindowIsOn) {
    const std::vector<MonitorInfo> two{{"left", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}},
                                       {"right", {1920, 0, 3200, 1024}, {1920, 40, 3200, 1024}}};
    struct Case {
        PixelRect window;
        const char* want;
    };
    const Case cases[] = {
        {{100, 100, 700, 520}, "left"},
        {{2000, 200, 2600, 620}, "right"},
        {{1700, 0, 2300, 420}, "right"},   // 220 px on the left, 380 on the right
        {{1500, 0, 2100, 420}, "left"},    // 420 against 180
        {{4000, 300, 4600, 720}, "right"}, // off every monitor: the nearest
        {{-900, -700, -300, -280}, "left"},
    };
    for (const auto& c : cases) {
        const MonitorInfo* m = monitor_for_window(two, c.window);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->name, c.want) << c.window.left << "," << c.window.top;
    }
    EXPECT_EQ(monitor_for_window({}, {0, 0, 10, 10}), nullptr);
}

// The emulated screen is every window's monitor, wherever it was moved.
TEST_F(LoopbackShellTest, MonitorOfTheWindow) {
    std::thread window([this] { shell_->run(); });
    Page page(port_, token_, "main");
    const json screen = {{"name", "loopback"},
                         {"position", {{"x", 0}, {"y", 0}}},
                         {"scaleFactor", 1.0},
                         {"size", {{"width", 1920}, {"height", 1080}}},
                         {"workArea", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 1920}, {"height", 1080}}}}}};
    page.send(1, "plugin:window|set_position", {{"x", -700}, {"y", 200}});
    EXPECT_EQ(page.receive()["id"], 1);
    page.send(2, "plugin:window|current_monitor");
    EXPECT_EQ(page.receive(), (json{{"id", 2}, {"ok", screen}}));
    page.send(3, "plugin:window|available_monitors");
    EXPECT_EQ(page.receive(), (json{{"id", 3}, {"ok", json::array({screen})}}));
    page.send(4, "quit");
    window.join();
}

}  // namespace
}  // namespace tsr::platform
