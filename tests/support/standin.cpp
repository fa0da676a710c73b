/*
 * Runs a Python HTTP service as a child process and drives it from a test through its control
 * paths. Starting it makes a temporary folder, launches the script and waits for its ready file,
 * whose address and certificate authority then configure the clients made here. The control calls
 * share one HTTP client, and the request list and the seeded sessions are built on them. The
 * folder and the child belong to the object, so its destructor cleans up after a failed start as
 * well.
 */
#include "tests/support/standin.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "client/auth/service_values.hpp"
#include "common/result.hpp"
#include "tests/support/client_process.hpp"
#include "tests/support/wait.hpp"
#include "platform/clock.hpp"

namespace tsr::testing {

namespace fs = std::filesystem;

tsr::Result<std::unique_ptr<StandinService>> StandinService::start(int port) {
    std::unique_ptr<StandinService> s(new StandinService());
    std::string pattern = (fs::temp_directory_path() / "tsr-standin-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::unexpected(std::string("mkdtemp failed"));
    s->dir_ = pattern;
    const fs::path ready = s->dir_ / "ready.json";
    const fs::path log = s->dir_ / "server.log";
    const std::string script = std::string(TSR_SOURCE_DIR) + "/tests/standin-service/server.py";

    std::vector<std::string> args = {"/usr/bin/python3", script, "--state-dir", s->dir_.string(), "--ready-file",
                                     ready.string(), "--port", std::to_string(port)};
    // Each pair becomes a "--path name=path" argument, so the service answers on the same paths
    // the client's own auth code uses.
    const std::pair<const char*, AuthEndpoint> paths[] = {
        {"login", AuthEndpoint::Login},           {"register", AuthEndpoint::Register},
        {"register_code", AuthEndpoint::RegisterCode}, {"reset_code", AuthEndpoint::ResetCode},
        {"reset_confirm", AuthEndpoint::ResetConfirm}, {"refresh", AuthEndpoint::Refresh},
    };
    for (const auto& [name, endpoint] : paths) {
        args.push_back("--path");
        args.push_back(std::string(name) + "=" + auth_endpoint_path(endpoint));
    }
    platform::SpawnOptions o;
    o.argv = std::move(args);
    o.out = o.err = platform::Stdio::to_file(log);
    // The service must not outlive a test program that crashed.
    o.parent_death_signal = SIGTERM;
    auto child = platform::spawn(o);
    if (!child) return std::unexpected("the stand-in service cannot start: " + child.error().text());
    // Handed to the object at once: a return further down then ends the child through the
    // destructor.
    s->child_ = std::make_unique<platform::Child>(std::move(*child));

    // Python, aiohttp and a fresh certificate authority: slow on a busy machine.
    bool ended_early = false;
    // Stops early when the child has ended, or its state cannot be read, instead of using up the
    // whole wait.
    const bool up = wait_until(
        [&] {
            if (fs::exists(ready)) return true;
            auto ended = s->child_->try_wait();
            ended_early = !ended || *ended;
            return ended_early;
        },
        kPatience, std::chrono::milliseconds(20));
    // Tested before `up`, which is also true when the child ended early. The log is read while the
    // folder still exists.
    if (ended_early) return std::unexpected("the stand-in service ended at start: " + read_text(log));
    if (!up) return std::unexpected("the stand-in service did not become ready: " + read_text(log));
    json info = json::parse(read_text(ready));
    s->base_url_ = info["base_url"].get<std::string>();
    s->ca_file_ = info["ca_file"].is_string() ? info["ca_file"].get<std::string>() : "";
    // client_options reads the address and the authority file, so both are set first.
    s->control_http_ = make_http_client(s->client_options());
    return s;
}

// The child is gone before its folder is removed, because its log and state live there. It gets
// three seconds to end after SIGTERM.
StandinService::~StandinService() {
    control_http_.reset();
    if (child_) {
        (void)child_->signal(SIGTERM);
        auto ended = child_->wait_for(std::chrono::seconds(3));
        if (!ended || !*ended) child_.reset();  // killed and reaped
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

HttpClientOptions StandinService::client_options() const {
    HttpClientOptions o;
    o.https_only = base_url_.starts_with("https://");
    o.ca_file = ca_file_;
    return o;
}

// Every call makes a new HTTP client, so tests do not share connections through it.
ApiClient StandinService::api_client(HttpClientOptions options) const {
    ApiClient api;
    api.config = load_runtime_config_from_text("BACKEND_BASE_URL=" + base_url_ + "\n", kEditionNormal);
    api.http = make_http_client(std::move(options));
    return api;
}

// A null body sends neither content nor a Content-Type header, while an empty object is sent as
// "{}".
json StandinService::control(const std::string& method, const std::string& path, const json& body) {
    HttpRequest r;
    r.method = method;
    r.url = base_url_ + path;
    if (!body.is_null()) {
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = body.dump();
    }
    HttpResult result = control_http_->send_blocking(std::move(r));
    // Fails on no response, on a body that could not be read, and on a status other than 200.
    if (!result || !result->body || result->status != 200) {
        ADD_FAILURE() << "stand-in control call " << method << " " << path << " failed: "
                      << (result ? (result->body ? *result->body : result->body.error().description)
                                 : result.error().description);
        return nullptr;
    }
    // Parsing without exceptions: a body that is not JSON gives a discarded value, which the
    // callers' is_array and is_object checks turn down.
    return json::parse(*result->body, nullptr, false);
}

std::vector<json> StandinService::requests_to(const std::string& path) {
    std::vector<json> out;
    json all = control("GET", "/__control/requests");
    if (!all.is_array()) return out;
    for (auto& r : all)
        if (r["path"] == path) out.push_back(r);
    return out;
}

// The user is added before the session that names it. Without an object in reply, the tokens stay
// at their defaults.
Tokens StandinService::seed_session(const std::string& account, std::int64_t access_expires_in) {
    control("POST", "/__control/users", json{{"account", account}, {"password", "correct-horse"}});
    json reply = control("POST", "/__control/sessions",
                         json{{"account", account}, {"access_expires_in", access_expires_in}});
    Tokens t;
    if (!reply.is_object()) return t;
    t.access = reply.value("access_token", "");
    t.refresh = reply.value("refresh_token", "");
    t.role = reply.value("role", "user");
    // Counted from this process's clock: at second 1000, a lifetime of 3600 gives 4600, and -60
    // gives 940, a token already expired.
    t.access_expires_at = static_cast<std::int64_t>(platform::unix_seconds(platform::system_clock().system_now())) +
                          access_expires_in;
    return t;
}

}  // namespace tsr::testing
