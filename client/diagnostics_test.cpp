/*
 * Exercises the client log on real files: redaction, line format, cutting, concurrent appends, and
 * the queue with its writer thread. It also covers the reading of frontend events and the panic
 * hook. The tests that write a log first point TESSARIN_LOCALAPPDATA at a folder of their own. The
 * writer is shared by the whole process, so the fixture stops it before and after each of its
 * tests.
 */
#include "client/diagnostics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/panic.hpp"
#include "platform/atomic_file.hpp"
#include "tests/support/wait.hpp"

namespace tsr {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep the folders of parallel runs and of different
        // tests apart.
        root_ = fs::temp_directory_path() /
                ("tsr-log-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        ::setenv("TESSARIN_LOCALAPPDATA", root_.c_str(), 1);
        // Whatever an earlier test started, this one starts without a writer.
        stop_diagnostics();
    }
    void TearDown() override {
        // The writer has to be gone before the folder is removed: an append creates missing
        // folders, so a late line would bring the folder back.
        stop_diagnostics();
        ::unsetenv("TESSARIN_LOCALAPPDATA");
        fs::remove_all(root_);
    }
    // A log that can't be read gives "", so a search for an expected line then fails instead of
    // the read throwing.
    std::string file() { return platform::read_whole_file(log_file_path("id-client"), 64 << 20).value_or(""); }
    fs::path root_;
};

TEST(RedactLogText, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"line one\r\nline two", "line one line two"},
        {"Authorization: Bearer abc.def", "Authorization: Bearer <redacted>"},
        {"[bearer] secret tail", "[bearer] <redacted> tail"},
        {"ends with bearer", "ends with bearer"},
        {"bearer bearer word", "bearer <redacted> word"},
        {"tok eyJhbGc.eyJzdWI.sig x", "tok <redacted> x"},
        {"tok eyJhbGc.onlyone x", "tok eyJhbGc.onlyone x"},
        {"cb https://h/cb?x=1&access_token=abc done", "cb <redacted> done"},
        {"k sk-live123 refresh_token=1 password=2 Password=3", "k <redacted> <redacted> <redacted> <redacted>"},
        // Secret forms in any case, in JSON and after a colon.
        {R"({"authorization":"Bearer abc"})", R"({"authorization":"Bearer <redacted>)"},
        {"Authorization:Bearer abc", "Authorization:Bearer <redacted>"},
        {R"({"access_token":"t","password":"p"})", R"({"access_token":"<redacted>","password":"<redacted>"})"},
        {R"(reply {"Refresh_Token" : "r1 r2", "n":1})", R"(reply {"Refresh_Token" : "<redacted>", "n":1})"},
        {R"(body {\"password\":\"p w\",\"a\":1})", R"(body {\"password\":\"<redacted>\",\"a\":1})"},
        {R"({"password":12345})", R"({"password":<redacted>})"},
        {"Access_Token=t PASSWORD=p x", "<redacted> <redacted> x"},
        {"Access_Token=Zq4Bearer9 next", "<redacted> <redacted>"},
        // One line of valid UTF-8: control bytes shown, bad bytes replaced.
        {"a\x01" "b \x7f c\xC2\x85" "d", "a\\x01b \\x7f c d"},
        {"bad \xff\xfe end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
        {"esc \x1b[31mred", "esc \\x1b[31mred"},
        {"c1 \xC2\x90" "x", "c1 \\u0090x"},
        {"  spaced\t\u3000out  ", "spaced out"},
        {"bearerx token", "bearerx token"},
    };
    // 1200 characters is more than any row holds, so only redaction and clean-up shape these
    // results, not the length limit.
    for (const auto& c : cases) EXPECT_EQ(redact_log_text(c.in, 1200), c.out) << c.in;
}

// Redaction first gives "a <redacted>", whose first 6 characters are "a <red". Cutting first would
// leave "a eyJ.", which has one dot, and the table above shows a one-dot token passing unredacted.
TEST(RedactLogText, CutComesAfterRedaction) {
    EXPECT_EQ(redact_log_text("a eyJ.x.y", 6), "a <red");
}

TEST_F(LogTest, LineFormatAndCharacterLimits) {
    std::string tag(100, 't');
    std::string msg;
    // Each of these characters takes three bytes, so the 1200 that are kept fill 3600 bytes: the
    // limit must count characters, not bytes.
    for (int i = 0; i < 1500; ++i) msg += "语";
    append_log_line("id-client", tag, msg);
    append_log_line("id-client", "empty", "");
    std::string text = file();
    // The expression works on bytes, so the group is needed to make {1200} repeat the whole
    // three-byte character. The second line keeps the blank after its tag although its message is
    // empty.
    std::regex first("^[0-9]+ t{80} (语){1200}\n[0-9]+ empty \n$");
    EXPECT_TRUE(std::regex_search(text, first)) << text.substr(0, 200);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(LogTest, CutsOnlyFilesOverAMillionBytes) {
    auto path = log_file_path("id-client");
    fs::create_directories(path.parent_path());
    // The cut needs a size above the threshold: a file of exactly 1,000,000 bytes is left whole,
    // one byte more is cut.
    for (std::size_t size : {std::size_t{1'000'000}, std::size_t{1'000'001}}) {
        std::string content(size, 'x');
        // Put a three-byte character across the cut point so it turns into U+FFFD.
        content.replace(size - 500'001, 3, "语");
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        append_log_line("id-client", "tag", "m");
        std::string text = file();
        // Uncut, the old content must still stand in front of the new line.
        if (size == 1'000'000) {
            EXPECT_GT(text.size(), 1'000'000u);
            EXPECT_EQ(text.compare(0, content.size(), content), 0);
        } else {
            // The kept 500,000 bytes start at the character's second byte. Its two leftover bytes
            // become two U+FFFD of three bytes each, so the tail grows to 500,004 bytes, and the
            // short new line stays well within the margin.
            EXPECT_LT(text.size(), 500'100u);
            EXPECT_TRUE(text.starts_with("\xEF\xBF\xBD")) << text.substr(0, 8);
            EXPECT_TRUE(text.ends_with(" tag m\n"));
        }
    }
}

TEST_F(LogTest, ReadLogTailReplacesInvalidBytes) {
    EXPECT_FALSE(read_log_tail("id-client", 10).has_value());  // no file yet
    auto path = log_file_path("id-client");
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "abc\xE8\xAF\xAD";
    // The last two bytes are the end of a three-byte character, and each is replaced on its own.
    EXPECT_EQ(read_log_tail("id-client", 2).value(), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // A limit above the file's six bytes returns all of it.
    EXPECT_EQ(read_log_tail("id-client", 100).value(), "abc语");
}

TEST_F(LogTest, ConcurrentWritersAcrossACutLoseNoLine) {
    auto path = log_file_path("id-client");
    fs::create_directories(path.parent_path());
    // Ten bytes short of the threshold: the first line takes the file past it, so a following
    // append has to cut while other threads are waiting to write. The 400 lines are far smaller
    // than the kept half megabyte, so a cut is no excuse for a missing one.
    std::ofstream(path, std::ios::binary) << std::string(999'990, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) append_log_line("id-client", "w" + std::to_string(t), std::to_string(i));
        });
    for (auto& th : threads) th.join();
    // Searching with the newline included keeps " w1 1" from being found inside " w1 11".
    std::string text = file();
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 50; ++i)
            EXPECT_NE(text.find(" w" + std::to_string(t) + " " + std::to_string(i) + "\n"), std::string::npos)
                << t << "/" << i;
}

TEST(LogQueue, SixtyFifthEntryIsDroppedAtOnce) {
    LogQueue queue(kLogQueueCapacity);  // no consumer: the writer is "busy"
    for (int i = 0; i < 64; ++i) EXPECT_TRUE(queue.try_send({"id", "t", std::to_string(i)}));
    auto start = std::chrono::steady_clock::now();
    // With nobody receiving, a send that waited for room would hang here; it has to return false
    // at once.
    EXPECT_FALSE(queue.try_send({"id", "t", "64"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(LogTest, TraceEventsBeforeAndAfterInit) {
    // No queue is published before `init_diagnostics`, so this event is dropped, while the direct
    // append below needs no writer.
    queue_trace_event("id-client", "early", "dropped");
    append_log_line("id-client", "direct", "written");
    init_diagnostics("id-client");
    queue_trace_event("id-client", "trace", "hello world");
    std::string text;
    (void)testing::wait_until([&] { return (text = file()).find(" trace ") != std::string::npos; });
    EXPECT_NE(text.find(" direct written\n"), std::string::npos);
    // Meaningful only after the wait: the queue is written in order, so a kept "early" entry would
    // stand before the trace line.
    EXPECT_EQ(text.find("early"), std::string::npos);
    EXPECT_TRUE(std::regex_search(text, std::regex(" trace event_ms=[0-9]{13} hello world\n"))) << text;
}

TEST_F(LogTest, StoppingWritesEveryQueuedLineFirst) {
    init_diagnostics("id-client");
    // 40 entries fit the queue's 64 places even if the writer takes none, so none may be dropped.
    for (int i = 0; i < 40; ++i) queue_trace_event("id-client", "queued", "line-" + std::to_string(i));
    stop_diagnostics();
    // Read without waiting, because stopping joins the writer thread.
    const std::string text = file();
    for (int i = 0; i < 40; ++i)
        EXPECT_NE(text.find(" line-" + std::to_string(i) + "\n"), std::string::npos) << i << "\n" << text;
    // Stopped: nothing is queued until the next start.
    queue_trace_event("id-client", "late", "after-stop");
    // A second start and stop would write out the late event had it been kept.
    init_diagnostics("id-client");
    stop_diagnostics();
    EXPECT_EQ(file().find("after-stop"), std::string::npos);
}

TEST(FrontendEvents, Reading) {
    // The unknown key "extra" is tolerated, and the column is the largest 32-bit unsigned value.
    const char* good =
        R"([{"level":"error","event":"e","arguments":["a"],"message":"m","extra":1,)"
        R"("frames":[{"file":"f.js","line":1,"column":4294967295}]}])";
    auto ok = parse_frontend_events(good);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ((*ok)[0].frames[0].column, 4294967295u);

    // In order: missing frames, a negative line, a fraction, one past the 32-bit range, a repeated
    // key, and a number where text belongs.
    const char* bad[] = {
        R"([{"level":"e","event":"e","arguments":[],"message":"m"}])",
        R"([{"level":"e","event":"e","arguments":[],"message":"m","frames":[{"file":"f","line":-1,"column":0}]}])",
        R"([{"level":"e","event":"e","arguments":[],"message":"m","frames":[{"file":"f","line":1.5,"column":0}]}])",
        R"([{"level":"e","event":"e","arguments":[],"message":"m","frames":[{"file":"f","line":4294967296,"column":0}]}])",
        R"([{"level":"e","level":"e","event":"e","arguments":[],"message":"m","frames":[]}])",
        R"([{"level":1,"event":"e","arguments":[],"message":"m","frames":[]}])",
    };
    for (const char* b : bad) EXPECT_FALSE(parse_frontend_events(b).has_value()) << b;
    // The error has to name the missing field.
    EXPECT_NE(parse_frontend_events(bad[0]).error().find("frames"), std::string::npos);
}

TEST(PanicHookDeathTest, LogsUnderPanicTagThenCallsPrevious) {
    auto root = fs::temp_directory_path() / ("tsr-panic-" + std::to_string(::getpid()));
    fs::remove_all(root);
    ::setenv("TESSARIN_LOCALAPPDATA", root.c_str(), 1);
    // The block runs in a child process, so the hook and the panic end there. The pattern is
    // matched against the child's error output; the log file it leaves behind is read by the
    // parent afterwards.
    EXPECT_DEATH(
        {
            install_panic_hook("id-client");
            panic("invariant broken");
        },
        "panicked at .*diagnostics_test.cpp:[0-9]+:[0-9]+: invariant broken");
    std::string text = platform::read_whole_file(log_file_path("id-client"), 64 << 20).value_or("");
    EXPECT_TRUE(std::regex_search(text, std::regex("^[0-9]+ panic panicked at .*: invariant broken\n"))) << text;
    ::unsetenv("TESSARIN_LOCALAPPDATA");
    fs::remove_all(root);
}

}  // namespace
}  // namespace tsr
