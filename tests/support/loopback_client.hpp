#pragma once
// A page's side of the loopback transport for program tests: connects to a
// window's WebSocket with the run's token and origin, sends commands and
// reads the replies and events.
#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "tests/support/client_process.hpp"
#include "tests/support/wait.hpp"

namespace tsr::testing {

struct LoopbackInfo {
    std::string url;  // http://127.0.0.1:PORT
    std::string token;
};

// Waits for the info file the client writes once it listens.
tsr::Result<LoopbackInfo> wait_loopback_info(const std::filesystem::path& file,
                                                            std::chrono::milliseconds limit);

class LoopbackPage {
  public:
    static tsr::Result<std::unique_ptr<LoopbackPage>> connect(const LoopbackInfo& info,
                                                                             const std::string& window);
    ~LoopbackPage();

    // Sends {"id":N,"cmd":…,"args":…}; returns N.
    std::uint64_t send(const std::string& cmd, const json& args = json::object());
    // The next message as text (a reply or an event), or nullopt when the
    // connection closed or nothing came in time.
    std::optional<std::string> next(std::chrono::milliseconds limit = kPatience);
    // The reply to `id`, skipping events; as ordered JSON so key order shows.
    std::optional<ordered_json> reply(std::uint64_t id, std::chrono::milliseconds limit = kPatience);
    // The payload of the next event of that name, the ones `reply` skipped
    // first; nullopt when none came in time.
    std::optional<json> event(const std::string& name, std::chrono::milliseconds limit = kPatience);
    // Listens for the event `name`: true once the client's reply is ok.
    bool listen(const std::string& name);

  private:
    // The next message as a JSON object before `deadline`, or nullopt.
    std::optional<ordered_json> next_object(std::chrono::steady_clock::time_point deadline);
    struct Impl;
    explicit LoopbackPage(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::uint64_t next_id_ = 1;
    std::deque<json> skipped_events_;
};

// A client started in `home` on the loopback transport, with its main page
// connected; the error names what failed, with the client's error output.
struct LoopbackClient {
    ClientProcess process;
    LoopbackInfo info;
    std::unique_ptr<LoopbackPage> main;
};
tsr::Result<LoopbackClient> start_loopback_client(ClientHome& home);

}  // namespace tsr::testing
