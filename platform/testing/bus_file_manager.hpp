#pragma once
// For tests: a session bus of the test's own, and a file manager on it that
// owns org.freedesktop.FileManager1 and records every ShowItems call.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tsr::platform::testing {

// A dbus-daemon of its own; DBUS_SESSION_BUS_ADDRESS names it from start to
// the end of the process (the library keeps its first session bus).
class PrivateSessionBus {
  public:
    static tsr::Result<std::unique_ptr<PrivateSessionBus>> start();
    ~PrivateSessionBus();
    const std::string& address() const { return address_; }

  private:
    PrivateSessionBus() = default;
    int pid_ = -1;
    std::string address_;
};

class BusFileManager {
  public:
    struct Call {
        std::vector<std::string> uris;
        std::string startup_id;
    };
    // Owns the name on the session bus; with `answer` false the calls are
    // recorded and never answered.
    static tsr::Result<std::unique_ptr<BusFileManager>> start(bool answer = true);
    ~BusFileManager();
    std::vector<Call> calls() const;

    struct Impl;

  private:
    explicit BusFileManager(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tsr::platform::testing
