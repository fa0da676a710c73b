#pragma once
// One connection to the PulseAudio server on its own threaded main loop, with
// the queries and changes the audio layer makes. Internal to platform/: the
// only header that brings in libpulse.
#include <pulse/pulseaudio.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_endpoints.hpp"

namespace tsr::platform::pulse {

using audio::Error;
using audio::Result;
using Props = std::map<std::string, std::string>;

struct NodeInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    Props props;
    pa_sample_spec sample{};
    bool port_unavailable = false;
    bool is_monitor = false;  // sources only
    std::uint32_t owner_module = PA_INVALID_INDEX;
    std::string monitor_source;  // sinks only
};

struct SinkInputInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;
    std::uint32_t owner_module = PA_INVALID_INDEX;
    Props props;
};

struct ServerDefaults {
    std::string sink;
    std::string source;
};

// pa_strerror and the HRESULT the layer reports for it.
Error error_of(int pa_error);

class Connection {
  public:
    // Connects to the server named by PULSE_SERVER (else the user's), never
    // starting one.
    static Result<std::unique_ptr<Connection>> open();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Result<std::vector<NodeInfo>> sinks();
    Result<std::vector<NodeInfo>> sources();  // monitors included, marked
    Result<std::vector<SinkInputInfo>> sink_inputs();
    Result<ServerDefaults> defaults();
    Result<std::uint32_t> load_module(const std::string& name, const std::string& arguments);
    Result<void> unload_module(std::uint32_t index);
    Result<void> set_default_sink(const std::string& name);
    Result<void> set_default_source(const std::string& name);

    // For streams and subscriptions on this connection; calls on them hold
    // the loop's lock.
    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    Error context_error();

  private:
    Connection() = default;
    template <class Start>
    bool run(Start start);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// `k="v" k="v"` with `\` and `"` escaped in every value: a proplist text that
// the server's parser reads back as the same values. Values holding `'`
// are refused, since the whole text goes inside single quotes.
Result<std::string> proplist_text(const std::vector<std::pair<std::string, std::string>>& props);

}  // namespace tsr::platform::pulse
