#pragma once
// Starts the stand-in service on a free loopback port for one test program
// and stops it at the end; the control calls script its replies and read
// what it received.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/process.hpp"
#include "client/auth/credentials.hpp"
#include "client/auth/requests.hpp"
#include "client/http_client.hpp"
#include "common/json.hpp"

namespace tsr::testing {

class StandinService {
  public:
    // `port` 0 takes a free one.
    static tsr::Result<std::unique_ptr<StandinService>> start(int port = 0);
    ~StandinService();
    StandinService(const StandinService&) = delete;
    StandinService& operator=(const StandinService&) = delete;

    const std::string& base_url() const { return base_url_; }
    const std::string& ca_file() const { return ca_file_; }

    // Options of a client that trusts the test authority.
    HttpClientOptions client_options() const;
    // An ApiClient on its own HTTP client with these options.
    ApiClient api_client(HttpClientOptions options) const;
    ApiClient api_client() const { return api_client(client_options()); }

    // A control call; a failure fails the current test and gives null.
    json control(const std::string& method, const std::string& path, const json& body = nullptr);
    void script(const json& reply) { control("POST", "/__control/script", reply); }
    void release(const std::string& path) { control("POST", "/__control/release", json{{"path", path}}); }
    void reset() { control("POST", "/__control/reset", json::object()); }
    // Requests received for a path, oldest first.
    std::vector<json> requests_to(const std::string& path);
    // Adds a user and gives a fresh session of it as stored tokens.
    Tokens seed_session(const std::string& account, std::int64_t access_expires_in = 3600);

  private:
    StandinService() = default;
    std::unique_ptr<platform::Child> child_;
    std::filesystem::path dir_;
    std::string base_url_;
    std::string ca_file_;
    std::shared_ptr<HttpClient> control_http_;
};

// A suite of tests that share one stand-in service; every test starts from a
// reset service and a fresh `api_`.
class StandinSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto started = StandinService::start();
        ASSERT_TRUE(started) << started.error();
        service_ = std::move(*started).release();
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(service_, nullptr);
        service_->reset();
        api_ = service_->api_client();
    }
    StandinService& service() { return *service_; }

    static inline StandinService* service_ = nullptr;
    ApiClient api_;
};

// The same, with the stand-in's authority trusted through SSL_CERT_FILE by
// the suite's own TLS clients.
class TrustedStandinSuite : public StandinSuite {
  protected:
    static void SetUpTestSuite() {
        StandinSuite::SetUpTestSuite();
        if (service_) ::setenv("SSL_CERT_FILE", service_->ca_file().c_str(), 1);
    }
};

}  // namespace tsr::testing
