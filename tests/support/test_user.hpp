#pragma once
// An unprivileged account made for one test, with a desktop session of its
// own: a home and a runtime folder under a folder the test removes, a
// session bus in the runtime folder and an unlocked keyring on that bus.
// Only root can make one (useradd); the account is removed at the end, and
// whatever still runs as it is ended first.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tsr::testing {

// Why accounts cannot be made here, or nullopt when they can.
std::optional<std::string> why_no_accounts();

// A folder the test account can reach, removed with everything in it.
struct SharedRoot {
    std::filesystem::path path;
    SharedRoot();
    ~SharedRoot();
    SharedRoot(const SharedRoot&) = delete;
    SharedRoot& operator=(const SharedRoot&) = delete;
};

class TestUser {
  public:
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::filesystem::path home, runtime;
    std::string bus;
    std::string error;  // empty when the account and its session are ready

    explicit TestUser(const std::filesystem::path& root);
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    // A command as this user, in the user's session: its standard output
    // when it exits with 0.
    std::optional<std::string> run_as_user(std::vector<std::string> args,
                                           std::map<std::string, std::string> extra = {}) const;

  private:
    // Sends SIGKILL to every process whose real user is this account; true
    // when there was one.
    bool kill_processes_of_account() const;

    bool made_ = false;
    std::vector<pid_t> session_;
};

}  // namespace tsr::testing
