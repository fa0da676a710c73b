// Voice previews against the stand-in service and its object store over TLS,
// the store's host name sent to loopback through the test hook.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "client/auth/account_rules.hpp"
#include "client/settings/store.hpp"
#include "client/voice_preview.hpp"
#include "tests/support/account_state.hpp"
#include "tests/support/run.hpp"
#include "tests/support/standin.hpp"

namespace tsr {
namespace {

namespace fs = std::filesystem;
using testing::run_await;

constexpr const char* kStoreHost = "voices.cos.ap-test-1.storage.tessarin.test";
// The canonical spelling, lower case without braces, which cache file names are expected to use
// whatever spelling was asked for.
const std::string kVoice = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";

std::string err(const CommandResult& r) { return r ? "ok" : r.error(); }

// The environment variables belong to the whole process, so two of these tests must not run at
// once in one process. TearDown removes them so that later suites do not inherit them.
class VoicePreview : public testing::StandinSuite {
  protected:
    void SetUp() override {
        StandinSuite::SetUp();
        // The process id and test name keep parallel runs apart. Leftovers of a run that had the
        // same id are cleared before use.
        root_ = fs::temp_directory_path() / ("tsr-previews-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        ::setenv("TESSARIN_LOCALAPPDATA", root_.c_str(), 1);
        // Every HTTP client of the process trusts the test authority this way.
        ::setenv("SSL_CERT_FILE", service().ca_file().c_str(), 1);
        const std::string port = service().base_url().substr(service().base_url().rfind(':') + 1);
        ::setenv("TESSARIN_TEST_CONNECT_TO", (std::string(kStoreHost) + ":443:127.0.0.1:" + port).c_str(), 1);
        state_ = testing::account_test_state(service(), api_, std::make_shared<platform::MemoryVault>(),
                                             "tsr-test-previews");
        state_.settings = std::make_shared<SettingsStore>(root_ / "settings.json", Settings{}, false);
        service().control("POST", "/__control/users", json{{"account", "me@example.com"}, {"password", "password1"}});
        ASSERT_TRUE(store_tokens(*state_.credentials, service().seed_session("me@example.com")));
        // Stored with spaces and capitals on purpose. folder() asks for the plain lower-case
        // address, so the file checks hold only if both spellings lead to one folder.
        ASSERT_TRUE(write_entry(*state_.credentials, kEntryEmail, " Me@Example.com "));
    }
    void TearDown() override {
        ::unsetenv("TESSARIN_TEST_CONNECT_TO");
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("TESSARIN_LOCALAPPDATA");
        fs::remove_all(root_);
    }
    CommandResult preview(const std::string& id, const std::string& version = "v1") {
        return run_await(preview_voice(state_, runtime_, id, version));
    }
    void plan(const json& p) { service().control("POST", "/__control/store", p); }
    json store() { return service().control("GET", "/__control/store"); }
    // The log holds the store's downloads as well as the service's requests, so only paths ending
    // in /preview are counted.
    std::size_t preview_requests() {
        std::size_t n = 0;
        for (const auto& r : service().control("GET", "/__control/requests"))
            if (r["path"].get<std::string>().ends_with("/preview")) ++n;
        return n;
    }
    fs::path folder() { return *preview_cache_path("tsr-test-previews", service().base_url(), "me@example.com"); }
    // The error code makes a missing folder an empty list instead of an exception. Directory order
    // is unspecified, hence the sort.
    std::vector<std::string> files() {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(folder(), ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root_;
    AppState state_;
    TaskRuntime runtime_{2, 2};
};

TEST_F(VoicePreview, DownloadedOnceThenAnsweredFromTheCache) {
    auto first = preview("{6F9619FF-8B86-D011-B42D-00CF4FC964FF}");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["mime_type"], "audio/wav");
    EXPECT_EQ((*first)["preview_version"], "v1");
    auto wav = decode_base64_strict((*first)["audio_base64"].get<std::string>());
    ASSERT_TRUE(wav);
    EXPECT_TRUE(is_preview_wav(*wav));
    EXPECT_EQ(files(), std::vector<std::string>{kVoice + "-v1.wav"});
    // The service saw the id as sent, one encoded segment.
    auto sent = service().control("GET", "/__control/requests");
    EXPECT_EQ(sent[0]["raw_path"], "/v1/voices/%7B6F9619FF-8B86-D011-B42D-00CF4FC964FF%7D/preview");
    EXPECT_FALSE(sent[1]["headers"].contains("authorization"));  // the store gets no credentials

    // The other spelling of the same id has to hit the same cache entry, so the request and
    // download counts stay at 1.
    auto again = preview(kVoice);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["audio_base64"], (*first)["audio_base64"]);
    EXPECT_EQ(preview_requests(), 1u);
    EXPECT_EQ(store()["served"], 1);

    // Signed out, the cache answers nothing.
    clear_credentials(*state_.credentials);
    // The file is still on disk here, so this error shows that being signed in is required even
    // for a cached preview.
    EXPECT_EQ(err(preview(kVoice)), "请先登录");
}

TEST_F(VoicePreview, TheStoresAnswersThatAreRefused) {
    // The first and third cases pin the limit: 960044 bytes pass and 960045 do not. Raw bytes
    // within the limit fail as invalid, while oversized raw bytes fail as too large, so size is
    // judged before content.
    struct Case {
        json plan;
        std::string out;
    } cases[] = {
        {{{"mode", "wav"}, {"bytes", 960044}}, "ok"},
        {{{"mode", "wav"}, {"bytes", 960044}, {"declared", false}}, "ok"},
        {{{"mode", "raw"}, {"bytes", 960045}}, "试听音频过大"},
        // Far more than loopback socket buffers hold, so the store sees the stop.
        {{{"mode", "raw"}, {"bytes", 32000000}, {"declared", false}}, "试听音频过大"},
        {{{"mode", "redirect"}}, "试听音频下载失败，请重试。"},
        {{{"mode", "raw"}, {"bytes", 4000}}, "试听音频无效"},
    };
    for (const auto& c : cases) {
        plan(c.plan);
        // Without this, the file cached by the first case would answer all the later ones and the
        // store would never be asked.
        fs::remove_all(folder());
        EXPECT_EQ(err(preview(kVoice)), c.out) << c.plan.dump();
    }
    // The undeclared oversized body was cut off well before its end.
    auto sent = store()["sent"];
    // One entry per case, so index 3 is the undeclared 32000000-byte body. The assertion stops the
    // test before a bad index is read.
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_LT(sent[3].get<std::size_t>(), 32000000u);
}

TEST_F(VoicePreview, AVersionMismatchOrABlockedFolderCachesNothing) {
    // The service answers v2 to a request for v1. The audio is fetched once, but nothing may be
    // kept under the v1 name.
    service().control("POST", "/__control/preview", json{{"preview_version", "v2"}});
    EXPECT_EQ(err(preview(kVoice)), "试听版本已更新，请刷新音色列表后重试。");
    EXPECT_EQ(store()["served"], 1);
    EXPECT_TRUE(files().empty());

    service().control("POST", "/__control/preview", json::object());
    fs::create_directories(folder().parent_path());
    // A regular file where the folder belongs makes caching impossible. The preview must still
    // succeed, leave that file alone and drop no temporary beside it.
    std::ofstream(folder()) << "in the way";
    EXPECT_EQ(err(preview(kVoice)), "ok");
    EXPECT_TRUE(fs::is_regular_file(folder()));
    for (auto& e : fs::recursive_directory_iterator(folder().parent_path()))
        EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();

    // The folder is still blocked, so no cached copy can answer and the download address really is
    // examined.
    service().control("POST", "/__control/preview", json{{"download_url", "https://evil.example/voice-previews/x.wav"}});
    EXPECT_EQ(err(preview(kVoice)), "试听下载地址无效");
    // The bad download address is still in force, so getting these messages instead shows that the
    // id and version are checked first.
    EXPECT_EQ(err(preview("not-a-uuid")), "音色 ID 无效");
    EXPECT_EQ(err(preview(kVoice, "v.1")), "试听版本无效，请刷新音色列表。");
}

// A store killed mid-write leaves its temporary file; the next preview of
// the account removes every such leftover and nothing else.
TEST_F(VoicePreview, TemporariesLeftByKilledStoresAreRemovedAndNothingElse) {
    ASSERT_TRUE(preview(kVoice));
    // A different voice and version from the one previewed, because the cleanup covers the whole
    // account folder.
    const std::string other = "0f9619ff-8b86-d011-b42d-00cf4fc964ff-v3";
    const std::string uuid = "3b241101-e2bb-4255-8caf-4136c566a962";
    const std::vector<std::string> left{kVoice + "-v1." + uuid + ".tmp", other + "." + uuid + ".tmp"};
    // Near misses: a name without voice and version, an upper-case UUID and a part that is no
    // UUID. None has the exact form of a store's temporary.
    const std::vector<std::string> kept{kVoice + "-v1.wav", "notes.tmp", other + ".3B241101-E2BB-4255-8CAF-4136C566A962.tmp",
                                        other + ".not-a-uuid.tmp"};
    for (const auto& name : left) std::ofstream(folder() / name) << std::string(900000, 'w');
    // The finished v1 file already exists and must not be overwritten with text, or the next
    // preview would find no valid audio.
    for (const auto& name : kept)
        if (!fs::exists(folder() / name)) std::ofstream(folder() / name) << "not a store's";
    fs::create_directory(folder() / (other + "." + uuid + ".tmp.d"));

    auto cached = preview(kVoice);
    ASSERT_TRUE(cached) << cached.error();
    std::vector<std::string> expect = kept;
    expect.push_back(other + "." + uuid + ".tmp.d");
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(files(), expect);
    // Still one request, so the cleanup also happens on a call answered from the cache.
    EXPECT_EQ(preview_requests(), 1u);
}

}  // namespace
}  // namespace tsr
