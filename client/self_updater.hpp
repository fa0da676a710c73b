#pragma once
// The client's self-updater: asks the update endpoint whether a newer version
// is published, checks the answer against the configured minisign key, and
// keeps found updates in per-window resource tables until a download or an
// install consumes them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/http_client.hpp"
#include "common/json.hpp"
#include "common/minisign.hpp"
#include "common/result.hpp"

namespace tsr {

struct UpdaterConfig {
    std::string endpoint;  // the check address, running version put in
    std::string pubkey;    // Base64 of the minisign public-key file
    std::string current_version;
};

struct FoundUpdate {
    std::string current_version;
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    json raw;
    std::string url;
    MinisignSignature signature;
    // The downloaded package once its signature held; empty before.
    std::string package;
};

// "1.2.3" style versions, compared number by number (a pre-release or build
// suffix after "-" or "+" is ignored); nullopt when not numeric.
std::optional<std::vector<std::uint64_t>> parse_release_version(std::string_view text);
bool is_newer_version(std::string_view candidate, std::string_view current);

// Reads an endpoint's 200 answer: nullopt when its version is not newer.
tsr::Result<std::optional<FoundUpdate>> read_update_answer(std::string_view body,
                                                                          const UpdaterConfig& config);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// 204 is no update; a time-out of 0 fails at once.
boost::asio::awaitable<tsr::Result<std::optional<FoundUpdate>>> check_for_update(
    std::shared_ptr<HttpClient> http, UpdaterConfig config, std::chrono::milliseconds timeout, HeaderList headers);

// The page's reply for a found update, with the number it is kept under.
ordered_json update_reply(const FoundUpdate& update, std::uint32_t rid);

// The downloaded package, checked against the update's signature before any
// of it is kept.
tsr::Result<std::string> verify_update_package(const FoundUpdate& update, const UpdaterConfig& config,
                                                               std::string bytes);

// Found updates by window and number; each window numbers its own.
class UpdateResources {
  public:
    std::uint32_t add(const std::string& window, FoundUpdate update);
    std::optional<FoundUpdate> take(const std::string& window, std::uint32_t rid);
    void close(const std::string& window, std::uint32_t rid);
    // A copy of the entry, which stays.
    std::optional<FoundUpdate> get(const std::string& window, std::uint32_t rid);
    // Keeps a verified package with its entry; false when the entry is gone.
    bool keep_package(const std::string& window, std::uint32_t rid, std::string package);
    // A window that went away takes its entries with it.
    void drop_window(const std::string& window);
    std::size_t size(const std::string& window);

  private:
    struct Table {
        std::uint32_t next = 1;
        std::map<std::uint32_t, FoundUpdate> entries;
    };
    std::mutex mu_;
    std::map<std::string, Table> tables_;
};

}  // namespace tsr
