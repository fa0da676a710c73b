// An 80 MiB share video saved by the real client through the loopback
// transport: the page's message (the bytes as a JSON array, about 300 MiB of
// text) sent over the WebSocket until the reply arrives. Reports the time per
// save and the client's peak resident memory.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kVideoBytes = 83886080;

// The page's message, with a WebM header before bytes of every value.
std::string save_message(std::uint64_t id) {
    static const std::uint8_t header[] = {0x1A, 0x45, 0xDF, 0xA3, 0x87, 0x42, 0x82, 0x84, 'w', 'e', 'b', 'm'};
    std::string text = R"({"id":)" + std::to_string(id) +
                       R"(,"cmd":"save_share_video","args":{"fileName":"bench","format":"webm","data":[)";
    text.reserve(kVideoBytes * 4);
    for (std::size_t i = 0; i < kVideoBytes; ++i) {
        const unsigned b = i < sizeof header ? header[i] : static_cast<unsigned>((i * 131) & 0xFF);
        if (i) text += ',';
        text += std::to_string(b);
    }
    text += "]}}";
    return text;
}

std::size_t peak_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
    return 0;
}

void BM_SaveShareVideo80MiBOverLoopback(benchmark::State& state) {
    const fs::path client = fs::canonical("/proc/self/exe").parent_path().parent_path() / "client" / "tessarin-client";
    const fs::path root = fs::temp_directory_path() / ("tsr-share-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "Downloads");
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all);
    const fs::path info = root / "loopback.json";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("TESSARIN_LOOPBACK_INFO", info.c_str(), 1);
        ::setenv("TESSARIN_DOWNLOADS", (root / "Downloads").c_str(), 1);
        ::setenv("TESSARIN_LOCALAPPDATA", (root / "local").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
        // No file manager: the save is measured, not the folder window.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        ::execl(client.c_str(), client.c_str(), nullptr);
        ::_exit(127);
    }
    tsr::json where;
    for (int i = 0; i < 600 && where.is_null(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream in(info);
        if (in) where = tsr::json::parse(in, nullptr, false);
        if (where.is_discarded()) where = nullptr;
    }
    if (where.is_null()) {
        state.SkipWithError("the client did not start");
    } else {
        const std::string url = where["url"];
        const std::string token = where["token"];
        const std::string port = url.substr(url.rfind(':') + 1);
        asio::io_context io;
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::stoi(port)));
        ws.set_option(websocket::stream_base::decorator([port](websocket::request_type& req) {
            req.set(beast::http::field::origin, "http://127.0.0.1:" + port);
        }));
        ws.handshake("127.0.0.1:" + port, "/ipc?window=main&token=" + token);
        std::uint64_t id = 1000;
        for (auto _ : state) {
            state.PauseTiming();
            const std::string message = save_message(++id);
            state.ResumeTiming();
            ws.write(asio::buffer(message));
            // Events may come first; the reply names the id.
            while (true) {
                beast::flat_buffer buffer;
                ws.read(buffer);
                const std::string text = beast::buffers_to_string(buffer.data());
                if (text.find("\"id\":" + std::to_string(id)) != std::string::npos) {
                    if (text.find("\"err\"") != std::string::npos &&
                        text.find("无法打开该目录") == std::string::npos)
                        state.SkipWithError(text.c_str());
                    break;
                }
            }
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVideoBytes));
        state.counters["client_peak_MiB"] = static_cast<double>(peak_kib(pid)) / 1024.0;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(root);
}
BENCHMARK(BM_SaveShareVideo80MiBOverLoopback)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
