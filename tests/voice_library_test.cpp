// The voice library commands against the stand-in service over TLS: the
// session check first, the requests' methods, paths and queries, the three
// enrolment forms byte for byte, hostile ids kept in one path segment, and
// the recording commands with a scripted recorder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "client/settings/store.hpp"
#include "client/voice_library.hpp"
#include "tests/support/account_state.hpp"
#include "tests/support/run.hpp"
#include "tests/support/standin.hpp"

namespace tsr {
namespace voice_library_test {

namespace fs = std::filesystem;
using testing::run_await;

// Flattens a result to one string, so a single comparison covers both outcomes and a failure
// prints the actual text. An empty object reads "ok: {}", and the prefix keeps success apart from
// an error message.
std::string err(const CommandResult& r) { return r ? "ok: " + r->dump() : r.error(); }

std::string sha256_hex(const std::string& bytes);

// A WAV of `size` bytes whose samples are a counting pattern.
std::string wav_bytes(std::size_t size) {
    // Takes off 44 bytes for the header and two bytes a sample: 6000 gives 2978 samples. The size
    // must be even and at least 44, as the unsigned subtraction would wrap below that.
    std::vector<std::int16_t> samples((size - 44) / 2);
    // The pattern wraps around in 16 bits, so it covers negative values too: sample 886 is 32782,
    // stored as -32754.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::int16_t(i * 37);
    auto w = encode_wav_pcm16(samples);
    return std::string(w.begin(), w.end());
}

class VoiceLibrary : public testing::StandinSuite {
  protected:
    void SetUp() override {
        StandinSuite::SetUp();
        // Process id and test name make the folder unique to a test. It is cleared first, since an
        // interrupted run may have left one with the same name.
        root_ = fs::temp_directory_path() / ("tsr-voices-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        // The vault lives in memory and is new for every test, so a test starts signed out until
        // it calls sign_in().
        state_ = testing::account_test_state(service(), api_, std::make_shared<platform::MemoryVault>(),
                                             "tsr-test-voices");
        // This version and the language below are the two values the expected query string is made
        // of.
        state_.config.client_version = "9.8.7";
        Settings s;
        s.communication_language = "ja";
        state_.settings = std::make_shared<SettingsStore>(root_ / "settings.json", s, false);
    }
    void TearDown() override { fs::remove_all(root_); }
    // Creates the account before seeding a session for it, then stores the tokens where the
    // commands look for them. Without this call the session commands answer "请先登录".
    void sign_in() {
        service().control("POST", "/__control/users", json{{"account", "me@example.com"}, {"password", "password1"}});
        ASSERT_TRUE(store_tokens(*state_.credentials, service().seed_session("me@example.com")));
    }
    std::vector<json> requests() { return service().control("GET", "/__control/requests").get<std::vector<json>>(); }
    json enrolments() { return service().control("GET", "/__control/voices")["enrolments"]; }

    fs::path root_;
    AppState state_;
    TaskRuntime runtime_{2, 2};
};

// For cases where recording must not begin: being called at all fails the test, whatever the
// command returns afterwards.
ClipRecorder no_recorder() {
    return [](std::string, float) -> Fallible<Clip> {
        ADD_FAILURE() << "the microphone was opened";
        return std::unexpected(std::string("no"));
    };
}

TEST_F(VoiceLibrary, EverySessionCommandAsksForALoginFirst) {
    fs::path missing = root_ / "missing.wav";
    // The commands run while this table is being built. The missing file, the broken base64 and
    // the name are there to show that the login check wins over any complaint about the arguments.
    const std::pair<std::string, CommandResult> cases[] = {
        {"list", run_await(list_voices(state_))},
        {"activate", run_await(activate_voice(state_, "x"))},
        {"default", run_await(activate_default_voice(state_))},
        {"delete", run_await(delete_voice(state_, "x"))},
        {"file", run_await(enroll_voice_file(state_, runtime_, missing.string(), "bad name"))},
        {"sample", run_await(enroll_voice_sample(state_, "not base64", "bad name"))},
        {"record", run_await(record_and_enroll_voice(state_, runtime_, no_recorder(), "bad name", 5))},
    };
    for (const auto& [name, r] : cases) EXPECT_EQ(err(r), "请先登录") << name;
    // The refusal is decided locally, without a single request being sent.
    EXPECT_TRUE(requests().empty());
}

TEST_F(VoiceLibrary, LibraryCallsTheirPathsAndQueries) {
    sign_in();
    const std::string wav = wav_bytes(6000);
    ClipRecorder recorder = [&](std::string, float) -> Fallible<Clip> {
        // The recorder returns a fixed clip and ignores the device and the seconds it is given.
        return Clip{std::vector<std::uint8_t>(wav.begin(), wav.end()), 0.06f};
    };
    auto recorded = run_await(record_voice_sample(state_, runtime_, recorder, 5));
    ASSERT_TRUE(recorded) << recorded.error();
    // The 32-bit length in its shortest form, not widened to 0.05999999865889549.
    EXPECT_NE(recorded->dump().find(R"("durationSeconds":0.06)"), std::string::npos) << recorded->dump();
    const std::string b64 = (*recorded)["wavBase64"];
    // The line feed and the blanks around the base64 must be tolerated, and the name is trimmed: "
    // alpha " is listed as "alpha" below.
    auto added = run_await(enroll_voice_sample(state_, "\n" + b64 + " ", " alpha "));
    ASSERT_TRUE(added) << added.error();
    const std::string id = (*added)["voice"]["id"];

    auto listed = run_await(list_voices(state_));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)["voices"][0]["name"], "alpha");
    // The id comes from the enrolment's answer, so the calls from here to the deletion depend on
    // that step.
    EXPECT_EQ(err(run_await(activate_voice(state_, id))), "ok: {\"active\":\"" + id + "\"}");
    EXPECT_EQ(err(run_await(activate_default_voice(state_))), "ok: {\"active\":\"default\"}");
    EXPECT_EQ(err(run_await(delete_voice(state_, id))), "ok: {}");  // 204, empty body

    std::vector<std::string> seen;
    for (const auto& r : requests())
        seen.push_back(r["method"].get<std::string>() + " " + r["raw_path"].get<std::string>() + "?" +
                       r["query"].get<std::string>());
    const std::string q = "client_version=9.8.7&communication_language=ja";
    // The list is exact and in order. Recording a sample does not appear in it, because that
    // command sends nothing by itself.
    EXPECT_EQ(seen, (std::vector<std::string>{"POST /v1/voices/enroll?" + q, "GET /v1/voices?" + q,
                                              "POST /v1/voices/" + id + "/activate?" + q,
                                              "POST /v1/voices/default/activate?" + q,
                                              "DELETE /v1/voices/" + id + "?" + q}));
    // rfind with position 0 can match only at the start, so this is a prefix test on the header.
    for (const auto& r : requests()) EXPECT_EQ(r["headers"]["authorization"].get<std::string>().rfind("Bearer ", 0), 0u);
    // Index 2 is the activation by id, after the enrolment and the listing. It sends an empty JSON
    // object and not an empty body.
    EXPECT_EQ(requests()[2]["body"], "{}");
}

TEST_F(VoiceLibrary, HostileIdsStayOneSegment) {
    sign_in();
    struct Case {
        // The expected path as sent, before decoding. Dots of a ".." are encoded as well as the
        // slashes, since a bare ".." segment could be resolved to the parent path; the hyphens of
        // a plain id stay as they are.
        std::string id, path;
    } cases[] = {
        {"../../me/phone/bind", "/v1/voices/%2E%2E%2F%2E%2E%2Fme%2Fphone%2Fbind"},
        {"a?b#c", "/v1/voices/a%3Fb%23c"},
        {"..", "/v1/voices/%2E%2E"},
        {"{6F9619FF-8B86-D011-B42D-00CF4FC964FF}", "/v1/voices/%7B6F9619FF-8B86-D011-B42D-00CF4FC964FF%7D"},
        {"6f9619ff-8b86-d011-b42d-00cf4fc964ff", "/v1/voices/6f9619ff-8b86-d011-b42d-00cf4fc964ff"},
    };
    for (const auto& c : cases) {
        // Clears the request log so that the count below belongs to this case alone. The session
        // is then set up again, as the commands send nothing without one.
        service().reset();
        sign_in();
        (void)run_await(delete_voice(state_, c.id));
        (void)run_await(activate_voice(state_, c.id));
        auto seen = requests();
        // Two requests show that neither command turned the id away; it was encoded and sent. The
        // results themselves are ignored, since no such voice exists.
        ASSERT_EQ(seen.size(), 2u) << c.id;
        EXPECT_EQ(seen[0]["method"], "DELETE");
        EXPECT_EQ(seen[0]["raw_path"], c.path) << c.id;
        EXPECT_EQ(seen[1]["raw_path"], c.path + "/activate") << c.id;
    }
}

TEST_F(VoiceLibrary, TheThreeEnrolmentFormsArriveByteForByte) {
    sign_in();
    // Three different sizes, so forms that got swapped would show up in the size as well as in the
    // hash.
    const std::string file_wav = wav_bytes(4096), sample_wav = wav_bytes(5000), recorded_wav = wav_bytes(48044);
    fs::create_directories(root_ / "录音");
    // A folder name outside ASCII, a blank in the file name and a capital extension all have to
    // survive. The call below also wraps the path in blanks and a tab, which must be trimmed.
    const fs::path file = root_ / "录音" / "My Voice.WAV";
    std::ofstream(file, std::ios::binary) << file_wav;

    auto from_file = run_await(enroll_voice_file(state_, runtime_, "  " + file.string() + "\t", "filevoice"));
    ASSERT_TRUE(from_file) << from_file.error();
    std::string b64;
    {
        // The recorder's WAV, handed back as base64 and enrolled.
        ClipRecorder recorder = [&](std::string, float) -> Fallible<Clip> {
            return Clip{std::vector<std::uint8_t>(sample_wav.begin(), sample_wav.end()), 0.05f};
        };
        auto recorded = run_await(record_voice_sample(state_, runtime_, recorder, std::nullopt));
        ASSERT_TRUE(recorded) << recorded.error();
        b64 = (*recorded)["wavBase64"];
    }
    // An empty name falls back to "myvoice", which also supplies the file name "myvoice.wav".
    ASSERT_TRUE(run_await(enroll_voice_sample(state_, b64, "")));
    float asked = 0;
    ClipRecorder recorder = [&](std::string, float seconds) -> Fallible<Clip> {
        asked = seconds;
        return Clip{std::vector<std::uint8_t>(recorded_wav.begin(), recorded_wav.end()), 0.5f};
    };
    // The name of 70 letters is cut to 64, and the requested 1 second is raised to 3 before it
    // reaches the recorder.
    ASSERT_TRUE(run_await(record_and_enroll_voice(state_, runtime_, recorder, std::string(70, 'r'), 1)));
    EXPECT_EQ(asked, 3.0f);

    json forms = enrolments();
    ASSERT_EQ(forms.size(), 3u);
    struct Want {
        std::string name, file_name, type;
        // Points at the local WAV strings, which outlive the table, instead of copying them.
        const std::string* bytes;
    } want[] = {{"filevoice", "My Voice.WAV", "audio/wav", &file_wav},
                {"myvoice", "myvoice.wav", "audio/wav", &sample_wav},
                {std::string(64, 'r'), std::string(64, 'r') + ".wav", "audio/wav", &recorded_wav}};
    // The forms are compared in the order of the enrolments above. A file keeps its own name,
    // capitals included, while the other two take the voice's name with ".wav" added.
    for (std::size_t i = 0; i < 3; ++i) {
        const json& parts = forms[i];
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0]["name"], "name");
        EXPECT_EQ(parts[0]["text"], want[i].name);
        EXPECT_EQ(parts[1]["name"], "audio");
        EXPECT_EQ(parts[1]["filename"], want[i].file_name);
        EXPECT_EQ(parts[1]["content_type"], want[i].type);
        EXPECT_EQ(parts[1]["size"], want[i].bytes->size());
        // The service reports a hash and not the content, so equal size and equal SHA-256 stand
        // for "byte for byte".
        EXPECT_EQ(parts[1]["sha256"], sha256_hex(*want[i].bytes));
    }
}

}  // namespace
}  // namespace tsr

#include <openssl/sha.h>

namespace tsr {
namespace voice_library_test {
// Defined down here, after the OpenSSL header, while the tests above use the earlier declaration.
std::string sha256_hex(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        // High half first, two digits for each byte: 0x0a becomes "0a". Leading zeros are kept,
        // and the text is always 64 characters long.
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}
}  // namespace
}  // namespace tsr
