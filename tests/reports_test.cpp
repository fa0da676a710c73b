// The diagnostics upload and the feedback form against the stand-in service:
// what reaches the service, the log lines around an upload, and the refusals
// without a session or with a failing service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/diagnostics.hpp"
#include "client/reports.hpp"
#include "client/settings/store.hpp"
#include "common/text.hpp"
#include "platform/atomic_file.hpp"
#include "tests/support/account_state.hpp"
#include "tests/support/run.hpp"
#include "tests/support/standin.hpp"

namespace tsr {
namespace {

namespace fs = std::filesystem;
using testing::run_await;

class Reports : public testing::StandinSuite {
  protected:
    void SetUp() override {
        StandinSuite::SetUp();
        // The process id keeps test processes that run side by side apart; a folder left by an
        // earlier process with the same id is cleared before use.
        root_ = fs::temp_directory_path() / ("tsr-reports-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        ::setenv("TESSARIN_LOCALAPPDATA", root_.c_str(), 1);
        state_ = testing::account_test_state(service(), api_, std::make_shared<platform::MemoryVault>(),
                                             "tsr-test-reports");
        Settings s;
        // Both values come back in the upload's platform block, where the upload test looks for
        // true and "ja".
        s.streamer_mode = true;
        s.communication_language = "ja";
        state_.settings = std::make_shared<SettingsStore>(root_ / "settings.json", s, false);
    }
    void TearDown() override {
        ::unsetenv("TESSARIN_LOCALAPPDATA");
        fs::remove_all(root_);
    }
    void sign_in() { ASSERT_TRUE(store_tokens(*state_.credentials, service().seed_session("me@example.com"))); }
    // A log that cannot be read counts as empty, so a file that was never made compares equal to
    // "".
    std::string log() { return platform::read_whole_file(log_file_path("tsr-test-reports"), 64 << 20).value_or(""); }
    json reports() { return service().control("GET", "/__control/reports"); }

    fs::path root_;
    AppState state_;
};

TEST_F(Reports, UploadSendsTheStartOfTheLogTailAndLogsBothLines) {
    sign_in();
    // 20,000 bytes of older lines, then a multi-byte line: the excerpt is the
    // first characters of the log's last 12,000 bytes, so neither that line
    // nor the "requested" line after it is among them.
    fs::create_directories(log_file_path("tsr-test-reports").parent_path());
    {
        // The inner block closes the stream, which flushes the lines to disk before the upload
        // reads the log.
        std::ofstream f(log_file_path("tsr-test-reports"));
        // Each line is 50 bytes plus the digits of i: 10 × 51 + 90 × 52 + 300 × 53 = 21,090 bytes,
        // well over the 12,000 of the tail. The number at the end makes each line different.
        for (int i = 0; i < 400; ++i) f << "1700000000 older line " << std::string(26, 'a' + i % 26) << " " << i << "\n";
        f << "1700000001 字幕 配音 测试行\n";
    }
    auto first = run_await(upload_diagnostics(state_));
    ASSERT_TRUE(first) << first.error();
    auto second = run_await(upload_diagnostics(state_));
    ASSERT_TRUE(second) << second.error();
    std::string id = first->get<std::string>();
    // The id has the form of a version 4 UUID in hex without hyphens: 32 digits, with the version
    // digit after the first 8 + 4, at index 12.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(id, second->get<std::string>());

    json sent = reports()["errors"];
    ASSERT_EQ(sent.size(), 2u);
    const json& r = sent[0];
    EXPECT_EQ(r["code"], "USER_DIAGNOSTICS_UPLOAD");
    EXPECT_EQ(r["message"], "User uploaded diagnostics " + id);
    EXPECT_EQ(r["stack"], "");
    EXPECT_EQ(r["platform"]["diagnostic_id"], id);
    EXPECT_EQ(r["platform"]["os"], "linux");
    EXPECT_EQ(r["platform"]["edition"], "normal");
    EXPECT_EQ(r["platform"]["streamer_mode"], true);
    EXPECT_EQ(r["platform"]["communication_language"], "ja");
    EXPECT_EQ(r["platform"]["translation"]["running"], false);
    std::string details = r["details"].get<std::string>();
    // Counted in characters, not bytes, and with the heading included: the excerpt fills exactly
    // what the heading leaves.
    EXPECT_EQ(char_count(details), kDiagnosticsDetailsChars);
    EXPECT_TRUE(details.starts_with(std::string(kDiagnosticsHeading) + "\n"));
    EXPECT_EQ(details.find("requested id="), std::string::npos) << details.substr(details.size() - 200);
    EXPECT_EQ(details.find("字幕 配音 测试行"), std::string::npos);
    // The excerpt starts 12,000 bytes before the log's end, in an older line.
    const std::string excerpt = details.substr(std::string(kDiagnosticsHeading).size() + 1);
    // Without the heading and its newline the rest is raw log text, so it must occur unbroken in
    // the log; a position above 0 shows it was not taken from the beginning of the file.
    const std::size_t at = log().find(excerpt);
    EXPECT_NE(at, std::string::npos);
    EXPECT_GT(at, 0u);

    std::string text = log();
    for (const auto& one : {id, second->get<std::string>()}) {
        EXPECT_NE(text.find("diagnostic_upload requested id=" + one), std::string::npos);
        EXPECT_NE(text.find("diagnostic_upload completed id=" + one), std::string::npos);
    }
}

TEST_F(Reports, RefusalsLogNoCompletion) {
    // Not signed in: nothing logged, nothing sent.
    auto r = run_await(upload_diagnostics(state_));
    ASSERT_FALSE(r);
    EXPECT_EQ(log(), "");
    auto f = run_await(submit_feedback(state_, json{{"text", "x"}}));
    EXPECT_FALSE(f);
    EXPECT_TRUE(reports()["errors"].empty());

    sign_in();
    service().script({{"method", "POST"}, {"path", "/v1/client/errors"}, {"status", 500}, {"detail", "boom"}});
    auto failed = run_await(upload_diagnostics(state_));
    ASSERT_FALSE(failed);
    // The "requested" line is written before the outcome is known, so a refused upload leaves it
    // without a "completed" line.
    EXPECT_NE(log().find("requested id="), std::string::npos);
    EXPECT_EQ(log().find("completed id="), std::string::npos);
}

TEST_F(Reports, FeedbackPayloadGoesUnchanged) {
    sign_in();
    // An object, a bare string and a mixed array with a null: the payload need not be an object.
    for (const json& payload : {json{{"category", "bug"}, {"text", "字幕不同步"}}, json("只是一句话"),
                                json::array({1, "two", nullptr})}) {
        auto r = run_await(submit_feedback(state_, payload));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["received"], true);
        EXPECT_EQ(reports()["feedback"].back(), payload);
    }
}

}  // namespace
}  // namespace tsr
