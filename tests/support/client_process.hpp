#pragma once
// Starts the built tessarin-client for program tests: its own folders (local
// data and a private runtime folder), extra environment, stdout and stderr
// kept in files, and a bounded wait for its exit.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tests/support/wait.hpp"

namespace tsr::testing {

// A fresh home for one client: TESSARIN_LOCALAPPDATA and XDG_RUNTIME_DIR.
class ClientHome {
  public:
    ClientHome();
    ~ClientHome();
    ClientHome(const ClientHome&) = delete;
    ClientHome& operator=(const ClientHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path local_data() const { return root_ / "local"; }
    std::filesystem::path runtime_dir() const { return root_ / "run"; }
    // The storage folder of the default build's normal edition.
    std::filesystem::path storage_folder() const;
    std::filesystem::path log_file() const { return storage_folder() / "logs" / "client.log"; }

    std::map<std::string, std::string> env;  // applied over the inherited environment

  private:
    std::filesystem::path root_;
};

std::filesystem::path client_program();
std::string read_text(const std::filesystem::path& p);

class ClientProcess {
  public:
    // `program`: a copy of the client elsewhere (files it keeps beside itself).
    static tsr::Result<ClientProcess> start(const ClientHome& home, std::vector<std::string> args,
                                                           std::string name = "client",
                                                           std::optional<std::filesystem::path> program = std::nullopt);
    // `program` as another user, in exactly the environment `env` (nothing inherited).
    struct User {
        uid_t uid;
        gid_t gid;
    };
    static tsr::Result<ClientProcess> start_as(const ClientHome& home, User user,
                                                              const std::filesystem::path& program,
                                                              std::vector<std::string> args,
                                                              const std::map<std::string, std::string>& env,
                                                              std::string name);
    ClientProcess(ClientProcess&& other) noexcept;
    ClientProcess& operator=(ClientProcess&&) = delete;
    ~ClientProcess();

    // The exit code, or nullopt when it has not ended in time (or ended by a signal).
    std::optional<int> wait(std::chrono::milliseconds limit = kPatience);
    bool running();
    void kill_now();

    std::string out() const { return read_text(out_); }
    std::string err() const { return read_text(err_); }
    pid_t pid() const { return pid_; }

  private:
    ClientProcess() = default;
    static tsr::Result<ClientProcess> launch(const ClientHome& home, const std::filesystem::path& program,
                                                            std::vector<std::string> args,
                                                            const std::map<std::string, std::string>& env,
                                                            std::optional<User> user, std::string name);
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::optional<int> code_;
    std::filesystem::path out_, err_;
};

// Runs a command and gives its standard output (trailing line feed removed)
// when it exits with 0.
std::optional<std::string> command_output(const std::vector<std::string>& args);

}  // namespace tsr::testing
