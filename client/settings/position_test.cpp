/*
 * Checks the subtitle position file from both sides: texts put on disk by hand are loaded, and
 * saved positions are compared with the file byte for byte. Each test gets a fresh folder with a
 * settings store in it, since the file's path is derived from the store's. The later tests cover a
 * save that fails and saves that overlap.
 */
#include "client/settings/position.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "client/settings/store.hpp"
#include "client/testing/test_folder.hpp"
#include "common/json.hpp"
#include "platform/atomic_file.hpp"

namespace tsr {
namespace {

namespace fs = std::filesystem;

class PositionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testing_support::fresh_test_folder("tsr-position");
        store_ = std::make_unique<SettingsStore>(dir_ / "settings.json", default_settings(false), false);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Goes round save_subtitle_position, so that a test can place text the program itself would
    // not write.
    void write(const std::string& text) { std::ofstream(dir_ / "subtitle-position.json", std::ios::binary) << text; }
    // The fallback text matches no expected content, so a missing file shows up in a failed
    // comparison.
    std::string file() { return platform::read_whole_file(dir_ / "subtitle-position.json", 64 << 20).value_or("<missing>"); }
    fs::path dir_;
    std::unique_ptr<SettingsStore> store_;
};

TEST_F(PositionTest, ReadingGivesNoneForEveryProblem) {
    EXPECT_EQ(subtitle_position_path(*store_), dir_ / "subtitle-position.json");
    EXPECT_EQ(load_subtitle_position(*store_), std::nullopt);  // no file
    // Among these are a repeated x, trailing text after a valid object, arrays of the wrong
    // length, and 2147483648, which is one more than a signed 32-bit integer holds.
    for (const char* text : {"null", "", " ", R"({"x":1})", R"({"bottom":1})", R"({"x":12.5,"bottom":3})",
                             R"({"x":"1","bottom":3})", R"({"x":1,"bottom":3,"x":2})", R"({"x":2147483648,"bottom":0})",
                             R"({"x":1,"bottom":2} x)", "[1]", "[1,2,3]", "[1,null]", "5", "nul"}) {
        write(text);
        EXPECT_EQ(load_subtitle_position(*store_), std::nullopt) << text;
    }
    fs::remove(dir_ / "subtitle-position.json");
    fs::create_directories(dir_ / "subtitle-position.json" / "inner");  // unreadable: a folder
    EXPECT_EQ(load_subtitle_position(*store_), std::nullopt);
}

TEST_F(PositionTest, ReadsObjectsAndArrays) {
    struct Case {
        const char* text;
        OverlayPosition pos;
    };
    // Member order and surrounding blanks do not matter, unknown members may even repeat, and an
    // array is read as x, then bottom. The last case holds both ends of the 32-bit range.
    for (const auto& c : std::vector<Case>{{R"({"x":-50,"bottom":1080})", {-50, 1080}},
                                           {" \n{\"bottom\":7,\"x\":8}\t", {8, 7}},
                                           {R"({"x":1,"bottom":2,"extra":{"x":9},"extra":1})", {1, 2}},
                                           {R"([-2147483648,2147483647])", {-2147483648, 2147483647}}}) {
        write(c.text);
        EXPECT_EQ(load_subtitle_position(*store_), c.pos) << c.text;
    }
}

TEST_F(PositionTest, SavingWritesCompactTextAndDropsExtraMembers) {
    write(R"({"x":1,"bottom":2,"extra":true})");
    ASSERT_EQ(load_subtitle_position(*store_), (OverlayPosition{1, 2}));
    ASSERT_TRUE(save_subtitle_position(*store_, OverlayPosition{120, 980}));
    EXPECT_EQ(file(), R"({"x":120,"bottom":980})");
    ASSERT_TRUE(save_subtitle_position(*store_, OverlayPosition{-3, 0}));
    EXPECT_EQ(file(), R"({"x":-3,"bottom":0})");
    ASSERT_TRUE(save_subtitle_position(*store_, std::nullopt));
    EXPECT_EQ(file(), "null");
    EXPECT_EQ(load_subtitle_position(*store_), std::nullopt);
    EXPECT_FALSE(fs::exists(dir_ / "subtitle-position.json.tmp"));
}

TEST_F(PositionTest, FailedSaveKeepsThePreviousFile) {
    ASSERT_TRUE(save_subtitle_position(*store_, OverlayPosition{5, 6}));
    // A folder with content sits where the temporary file has to go, so the save fails before the
    // real file is replaced.
    fs::create_directories(dir_ / "subtitle-position.json.tmp" / "x");
    auto r = save_subtitle_position(*store_, OverlayPosition{7, 8});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().text.empty());
    EXPECT_EQ(file(), R"({"x":5,"bottom":6})");
}

TEST_F(PositionTest, OverlappingSavesNeverInterleave) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Odd threads save null and even ones a position, so the texts differ in length
                // and a mixture would not parse. Thread 2 at i = 7 saves x 2007 and bottom -7.
                auto pos = t % 2 ? std::optional<OverlayPosition>() : OverlayPosition{t * 1000 + i, -i};
                if (!save_subtitle_position(*store_, pos)) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Which save comes last is open; what counts is that the file holds one whole text.
    const std::string last = file();
    EXPECT_TRUE(last == "null" || load_subtitle_position(*store_).has_value()) << last;
}

}  // namespace
}  // namespace tsr
