// An 80 MiB share video saved by the client in both shells.
//  - Loopback: the real client program; the page's message holds the bytes
//    as a JSON array, about 290 MiB of text, sent over the WebSocket in
//    frames of 131,000 bytes as Chromium sends it, until the reply arrives.
//  - WebKitGTK (needs a display): a child process runs the client's shell and
//    share commands with a page that sends the file as the pages' bridge
//    does in the window (bytes in parts on the shell's scheme, then the
//    message); a save counts from its first part until the file is written
//    and the folder asked for.
// Both report the client's peak resident memory; the WebKitGTK row also its
// idle size and the goal, idle + file + 64 MiB.
#include <benchmark/benchmark.h>
#include <poll.h>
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

#include "client/app_context.hpp"
#include "client/share_image.hpp"
#include "client/shell_host.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/file_manager.hpp"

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

std::size_t status_kib(pid_t pid, std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::stoul(line.substr(key.size()));
    return 0;
}
std::size_t peak_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }
std::size_t rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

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
        // Frames of the size Chromium sends a long message in.
        ws.auto_fragment(true);
        ws.write_buffer_bytes(131000);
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
        state.counters["message_MiB"] = static_cast<double>(save_message(id).size()) / (1024.0 * 1024.0);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    fs::remove_all(root);
}
BENCHMARK(BM_SaveShareVideo80MiBOverLoopback)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

using tsr::platform::Asset;

constexpr int kGtkSaves = 3;

// The page of the WebKitGTK case: the same bytes as above, sent as the
// pages' bridge sends a message with a file in the window: the bytes in
// parts of 4 MiB to the shell's scheme, then the message's text. First a
// small save named "idle" (the client's resident size then is its idle
// size), then one save after another, each named by the time of its first
// part (Unix ms).
const std::string kGtkPage = R"js(
const handler = window.webkit.messageHandlers.tsr;
const { path, token } = window.__tsrBytes;
const size = 83886080, header = [0x1A, 0x45, 0xDF, 0xA3, 0x87, 0x42, 0x82, 0x84, 0x77, 0x65, 0x62, 0x6D];
const bytes = new Uint8Array(size);
for (let i = 0; i < size; i++) bytes[i] = i < header.length ? header[i] : (i * 131) & 0xFF;
const part = 4 << 20;
async function post(q, body) {
  const r = await fetch(location.origin + path + q + "&token=" + token, { method: "POST", body });
  if (!r.ok) throw new Error("status " + r.status);
}
let next = 1;
async function save(file, name) {
  const id = next++;
  for (let offset = 0; offset === 0 || offset < file.length; offset += part)
    await post(`bytes?call=${id}&offset=${offset}&total=${file.length}`, file.subarray(offset, offset + part));
  const head = `{"id":${id},"cmd":"save_share_video","args":{"data":`;
  await post(`call?call=${id}&at=${new TextEncoder().encode(head).length}`, `${head}[],"fileName":"bench-${name}","format":"webm"}}`);
}
window.addEventListener("tsr:message", (e) => {
  const m = JSON.parse(e.detail);
  if (m.id !== undefined && next <= )js" + std::to_string(kGtkSaves + 1) + R"js() save(bytes, Date.now());
});
save(bytes.subarray(0, 4096), "idle");
)js";

// Each save reported on the pipe: the post's time, then when the folder was
// asked for (Unix ms).
class ReportingFileManager final : public tsr::platform::FileManager {
  public:
    explicit ReportingFileManager(int fd) : fd_(fd) {}
    tsr::Result<void> show_items(const std::vector<std::string>& uris,
                                                std::chrono::milliseconds) override {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const std::string& uri = uris.empty() ? std::string() : uris.front();
        const auto at = uri.rfind("bench-");
        const std::string line =
            (at == std::string::npos ? std::string("0") : uri.substr(at + 6, uri.find('.', at) - at - 6)) + " " +
            std::to_string(now) + "\n";
        (void)!::write(fd_, line.data(), line.size());
        return {};
    }

  private:
    int fd_;
};

class BenchPage final : public tsr::platform::AssetProvider {
  public:
    std::optional<Asset> get(std::string_view path) const override {
        if (path == "/index.html")
            return Asset{"<!doctype html><html><head><meta charset=utf-8><script src=\"bench.js\"></script></head>"
                         "<body></body></html>",
                         "text/html"};
        if (path == "/bench.js") return Asset{kGtkPage, "text/javascript"};
        return std::nullopt;
    }
    std::vector<std::pair<std::string, Asset>> list() const override { return {}; }
    std::vector<std::string> script_hashes(std::string_view) const override { return {}; }
    std::vector<std::string> style_hashes(std::string_view) const override { return {}; }
};

// The child: the client's shell with its share commands, until killed.
int run_gtk_child(const char* downloads, int report_fd) {
    ::unsetenv("TESSARIN_LOOPBACK_INFO");
    tsr::AppContext context = tsr::create_app_context();
    context.assets = std::make_shared<BenchPage>();
    ReportingFileManager files(report_fd);
    tsr::ClientShellOptions options;
    options.storage_id = "share-bench";
    options.register_commands = [&](tsr::CommandDispatcher& d) {
        tsr::register_share_commands(d, tsr::ShareTarget{[downloads] { return std::filesystem::path(downloads); }, &files});
    };
    auto client = tsr::ClientShell::create(std::move(context), std::move(options));
    if (!client || !(*client)->start()) return 1;
    return (*client)->run();
}

void BM_SaveShareVideo80MiBInWebKitGtk(benchmark::State& state) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        state.SkipWithError("no display (run under scripts/test-env)");
        return;
    }
    const fs::path root = fs::temp_directory_path() / ("tsr-share-gtk-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "Downloads");
    int report[2];
    if (::pipe(report) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        const std::string self = fs::canonical("/proc/self/exe").string();
        const std::string fd = std::to_string(report[1]);
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        ::execl(self.c_str(), self.c_str(), "--gtk-child", (root / "Downloads").c_str(), fd.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(report[1]);
    std::string pending;
    // One line per save; the page's first build of its bytes is slow.
    auto next_line = [&]() -> std::optional<std::string> {
        while (true) {
            if (auto nl = pending.find('\n'); nl != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return line;
            }
            pollfd p{report[0], POLLIN, 0};
            if (::poll(&p, 1, 300000) <= 0) return std::nullopt;
            char buf[256];
            const ssize_t n = ::read(report[0], buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    };
    std::size_t idle_kib = 0;
    if (auto first = next_line(); first && first->starts_with("idle ")) {
        idle_kib = rss_kib(pid);
    } else {
        state.SkipWithError("the page's first save did not finish");
    }
    for (auto _ : state) {
        if (idle_kib == 0) break;
        auto line = next_line();
        if (!line) {
            state.SkipWithError("the page's save did not finish");
            break;
        }
        const auto space = line->find(' ');
        const double posted = std::stod(line->substr(0, space)), done = std::stod(line->substr(space + 1));
        state.SetIterationTime((done - posted) / 1000.0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVideoBytes));
    state.counters["client_peak_MiB"] = static_cast<double>(peak_kib(pid)) / 1024.0;
    state.counters["idle_MiB"] = static_cast<double>(idle_kib) / 1024.0;
    state.counters["goal_MiB"] = static_cast<double>(idle_kib) / 1024.0 + 80 + 64;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(report[0]);
    fs::remove_all(root);
}
BENCHMARK(BM_SaveShareVideo80MiBInWebKitGtk)->Unit(benchmark::kMillisecond)->Iterations(kGtkSaves)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--gtk-child") return run_gtk_child(argv[2], std::atoi(argv[3]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
