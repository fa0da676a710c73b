#include "tests/support/client_process.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "client/runtime_config.hpp"

namespace tsr::testing {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

ClientHome::ClientHome() {
    std::string pattern = (fs::temp_directory_path() / "tsr-client-XXXXXX").string();
    if (::mkdtemp(pattern.data())) root_ = pattern;
    fs::create_directories(local_data());
    fs::create_directories(runtime_dir());
    ::chmod(runtime_dir().c_str(), 0700);
    env["TESSARIN_LOCALAPPDATA"] = local_data().string();
    env["XDG_RUNTIME_DIR"] = runtime_dir().string();
}

ClientHome::~ClientHome() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
}

fs::path ClientHome::storage_folder() const {
    return local_data() / load_runtime_config(kEditionNormal).storage_id;
}

fs::path client_program() {
    const char* build = std::getenv("TSR_BUILD_DIR");
    return fs::path(build ? build : "build") / "client" / "tessarin-client";
}

std::expected<ClientProcess, std::string> ClientProcess::start(const ClientHome& home, std::vector<std::string> args,
                                                               std::string name) {
    ClientProcess p;
    p.out_ = home.root() / (name + ".out");
    p.err_ = home.root() / (name + ".err");

    platform::SpawnOptions o;
    o.argv = {client_program().string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    for (const auto& [k, v] : home.env) o.env[k] = v;
    o.out = platform::Stdio::to_file(p.out_);
    o.err = platform::Stdio::to_file(p.err_);
    o.parent_death_signal = SIGKILL;
    auto child = platform::spawn(o);
    if (!child) return std::unexpected(child.error().text());
    p.child_ = std::make_unique<platform::Child>(std::move(*child));
    return p;
}

bool ClientProcess::running() {
    auto done = child_->try_wait();
    return done && !*done;
}

std::optional<int> ClientProcess::wait(std::chrono::milliseconds limit) {
    auto done = child_->wait_for(limit);
    if (!done || !*done) return std::nullopt;
    return (*done)->code;
}

void ClientProcess::kill_now() {
    (void)child_->signal(SIGKILL);
    (void)child_->wait();
}

std::optional<std::string> command_output(const std::vector<std::string>& args) {
    auto run = platform::run_captured(args);
    if (!run || !run->status.success()) return std::nullopt;
    std::string out = std::move(run->out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace tsr::testing
