// Share cards and videos: the names they are saved under, the video headers
// accepted, and saving into a Downloads folder of the test's own with a
// recording file manager (collisions, links and races never overwrite).
#include "client/share_image.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include "client/commands.hpp"
#include "client/testing/test_folder.hpp"
#include "common/result.hpp"
#include "common/task_runtime.hpp"
#include "platform/file_manager_fake.hpp"
#include "platform/webview_shell.hpp"

namespace tsr {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::string_view_literals;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes png(std::string_view tail = "card") {
    // Just these eight bytes are checked when saving, so `tail` can be anything and tells one
    // card's content from another's.
    Bytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

void put_be32(Bytes& b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// An ftyp box of `size` (as written) holding the brands, then `extra` bytes.
Bytes mp4(std::uint32_t size, std::string_view major, std::string_view minor, std::vector<std::string_view> compatible,
          std::size_t extra = 0) {
    Bytes b;
    // The size is written as given, not worked out from the parts, so a case can claim a box
    // shorter or longer than its bytes.
    put_be32(b, size);
    for (auto part : {std::string_view("ftyp"), major, minor}) b.insert(b.end(), part.begin(), part.end());
    for (auto brand : compatible) b.insert(b.end(), brand.begin(), brand.end());
    b.resize(b.size() + extra, 0);
    return b;
}

// Six fields of four bytes make 24: size, "ftyp", major brand, minor version and two brands. The
// sv keeps the minor version's leading zeros, which would otherwise end the literal.
Bytes good_mp4() { return mp4(24, "isom", "\0\0\2\0"sv, {"mp41", "avc1"}); }

// EBML header: ID 1A45DFA3, a one-byte size, the given children.
Bytes ebml(const Bytes& children, std::uint8_t size_byte = 0) {
    Bytes b{0x1A, 0x45, 0xDF, 0xA3};
    // A zero `size_byte` means the size is worked out: 0x80 | 7 = 0x87 for one "webm" DocType.
    // This form holds sizes up to 126, as 0xFF means unknown.
    b.push_back(size_byte ? size_byte : static_cast<std::uint8_t>(0x80 | children.size()));
    b.insert(b.end(), children.begin(), children.end());
    return b;
}

Bytes element(std::initializer_list<std::uint8_t> id, std::string_view body) {
    Bytes b(id);
    b.push_back(static_cast<std::uint8_t>(0x80 | body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes doc_type(std::string_view t) { return element({0x42, 0x82}, t); }
Bytes version() { return element({0x42, 0x86}, "\x01"); }
// The header's children take 4 + 7 = 11 bytes; the four bytes after them belong to the next
// element and are outside the header.
Bytes good_webm() { return cat({ebml(cat({version(), doc_type("webm")})), Bytes{0x18, 0x53, 0x80, 0x67}}); }

TEST(ShareNames, Images) {
    struct Case {
        const char* suggested;
        const char* saved;
    } cases[] = {
        {"..", "岚音桥-名片.png"},
        {"   ", "岚音桥-名片.png"},
        {"\\/:*?\"<>|", "岚音桥-名片.png"},
        {"a:b*c", "abc.png"},
        {"Card.PNG", "Card.PNG"},
        {"photo.jpg", "photo.jpg.png"},
        {"\x01tab\x7f\u0085end", "tabend.png"},
        // Dots go after white space, so a blank they uncover stays.
        {" . x . ", " x .png"},
        {"con", "con.png"},
        {"\u3000卡片\u3000", "卡片.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(share_image_file_name(c.suggested), c.saved) << c.suggested;
    // Image names have no length cut: 300 letters stay 300, where a video's base name stops at 160
    // bytes.
    const std::string long_name(300, 'x');
    EXPECT_EQ(share_image_file_name(long_name), long_name + ".png");
}

TEST(ShareNames, Videos) {
    // Each character takes three bytes, so 53 of them make 159 and a 54th would end at 162, past
    // the limit of 160. That is why the expected name is the first 159 bytes.
    std::string chinese;
    for (int i = 0; i < 300; ++i) chinese += "片";
    // In "Con.backup.x" the last part goes as the extension, and "Con" before the first dot is
    // still reserved. In the last case the blank ends at byte 160 and survives the cut, "b" would
    // end at 161, and the blank is then trimmed.
    struct Case {
        std::string suggested;
        const char* extension;
        std::string saved;
    } cases[] = {
        {"clip.final.webm", "mp4", "clip.final.mp4"},
        {" .. demo . ", "mp4", "demo.mp4"},
        {"con", "mp4", "_con.mp4"},
        {"Con.backup", "mp4", "_Con.mp4"},
        {"Con.backup.x", "webm", "_Con.backup.webm"},
        {"lpt1", "mp4", "_lpt1.mp4"},
        {"COM²", "mp4", "_COM².mp4"},
        {"conout$", "mp4", "_conout$.mp4"},
        {"com0", "mp4", "com0.mp4"},
        {"console", "mp4", "console.mp4"},
        {"", "webm", "岚音桥-名片.webm"},
        {".webm", "webm", "webm.webm"},
        {" . ", "webm", "岚音桥-名片.webm"},
        {chinese, "mp4", chinese.substr(0, 159) + ".mp4"},
        // Cut within 160 bytes, then a trailing blank or dot goes.
        {std::string(159, 'a') + " b", "mp4", std::string(159, 'a') + ".mp4"},
    };
    for (const auto& c : cases) EXPECT_EQ(share_video_file_name(c.suggested, c.extension), c.saved) << c.suggested;
}

TEST(ShareVideoHeaders, Mp4) {
    // Size 18 comes with 18 bytes of data, so just the multiple-of-four rule refuses it. Size 16
    // over 20 bytes puts "isom" behind the box's end, and an "isom" in the minor version's place
    // does not count.
    struct Case {
        const char* what;
        Bytes data;
        bool accepted;
    } cases[] = {
        {"major isom", good_mp4(), true},
        {"major unknown, first compatible isom", mp4(20, "qt  ", "\0\0\0\0"sv, {"isom"}), true},
        {"iso2 to iso9 and dash", mp4(24, "abcd", "\0\0\0\0"sv, {"xxxx", "iso9"}), true},
        {"dash", mp4(16, "dash", "\0\0\0\0"sv, {}), true},
        {"brand only as minor version", mp4(20, "qt  ", "isom", {"xxxx"}), false},
        {"iso1 is not known", mp4(16, "iso1", "\0\0\0\0"sv, {}), false},
        {"box size 18", mp4(18, "isom", "\0\0\0\0"sv, {}, 2), false},
        {"box size 8", mp4(8, "isom", "\0\0\0\0"sv, {}), false},
        {"box larger than the data", mp4(32, "isom", "\0\0\0\0"sv, {"mp42"}), false},
        {"not ftyp", [] { auto b = good_mp4(); b[4] = 'm'; return b; }(), false},
        {"15 bytes", [] { auto b = good_mp4(); b.resize(15); return b; }(), false},
        {"brand past the box", mp4(16, "qt  ", "\0\0\0\0"sv, {"isom"}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_share_mp4(c.data), c.accepted) << c.what;
}

TEST(ShareVideoHeaders, Webm) {
    // Size byte 0x88 claims eight bytes where seven follow. The truncated child has its ID inside
    // the header, but its size would start at the header's end. 40 07 is the two-byte form of
    // seven and is accepted like 0x87.
    struct Case {
        const char* what;
        Bytes data;
        bool accepted;
    } cases[] = {
        {"webm", good_webm(), true},
        {"header alone", ebml(doc_type("webm")), true},
        {"matroska", ebml(doc_type("matroska")), false},
        {"two DocTypes", ebml(cat({doc_type("webm"), doc_type("webm")})), false},
        {"no DocType", ebml(version()), false},
        {"DocType of size 5", ebml(doc_type("webmx")), false},
        {"unknown header size", cat({Bytes{0x1A, 0x45, 0xDF, 0xA3, 0xFF}, doc_type("webm")}), false},
        {"zero header size", Bytes{0x1A, 0x45, 0xDF, 0xA3, 0x80}, false},
        {"header past the data", ebml(doc_type("webm"), 0x88), false},
        {"a truncated child", ebml(cat({doc_type("webm"), Bytes{0x42, 0x86}})), false},
        {"child ID below 0x10", ebml(cat({element({0x0F, 0x01}, "x"), doc_type("webm")})), false},
        {"child of unknown size", ebml(cat({Bytes{0x42, 0x86, 0xFF}, doc_type("webm")})), false},
        {"another first element", cat({Bytes{0x18, 0x53, 0x80, 0x67, 0x80}}), false},
        {"two-byte size field", cat({Bytes{0x1A, 0x45, 0xDF, 0xA3, 0x40, 0x07}, doc_type("webm")}), true},
        {"empty", Bytes{}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_share_webm(c.data), c.accepted) << c.what;
}

// Gives a test a Downloads folder on disk and a target that points to it and to a file manager
// that records what it is asked to show.
class ShareSaving : public ::testing::Test {
  protected:
    void SetUp() override {
        // Downloads lies one level down, so a test can put files beside it, outside the save
        // folder; TearDown removes the parent and with it both.
        downloads_ = testing_support::fresh_test_folder("tsr-share") / "Downloads";
        fs::create_directories(downloads_);
        // The callback reads downloads_ through `this`, and the target points to files_, so the
        // target must not be used after the fixture is gone.
        target_ = ShareTarget{[this] { return std::optional(downloads_); }, &files_};
    }
    void TearDown() override { fs::remove_all(downloads_.parent_path()); }
    std::string saved(const fs::path& p) const { return (downloads_ / p).generic_string(); }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

    fs::path downloads_;
    platform::RecordingFileManager files_;
    ShareTarget target_;
};

TEST_F(ShareSaving, ImageSavedNumberedAndShownFromItsThread) {
    // With x.png and x (1).png taken, publishing fails twice and n = 2 gives the first free name.
    write(downloads_ / "x.png", "first");
    write(downloads_ / "x (1).png", "second");
    auto r = save_share_image_file(target_, "x", png());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, saved("x (2).png"));
    EXPECT_EQ(read(downloads_ / "x (2).png"), std::string("\x89PNG\r\n\x1a\ncard"));
    EXPECT_EQ(read(downloads_ / "x.png"), "first");
    auto calls = files_.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The blank in the name is written as %20 in the URI, while the brackets stay as they are.
    EXPECT_EQ(calls[0].uris, std::vector<std::string>{"file://" + saved("x%20(2).png")});
    // Linux keeps 15 characters of a thread's name, so "share-image-folder" is seen as
    // "share-image-fol".
    EXPECT_EQ(calls[0].thread_name, std::string(kShareFolderThreadName.substr(0, 15)));
}

TEST_F(ShareSaving, RefusalsInTheirOrder) {
    ShareTarget lost{[] { return std::optional<fs::path>(); }, &files_};
    // The saves run while this array is built. The GIF bytes are eight long, so the signature and
    // not the length refuses them, before the folder is asked for. For videos the folder comes
    // first: the size and "avi" would also be refused, yet the folder's message is returned.
    struct Case {
        const char* what;
        tsr::Result<std::string> got;
        std::string error_start;
    } cases[] = {
        {"7 bytes", save_share_image_file(target_, "a", [] { auto b = png(); b.resize(7); return b; }()), "分享图格式无效"},
        {"not a PNG before an unknown folder", save_share_image_file(lost, "a", bytes_of("GIF89a\0\0"sv)), "分享图格式无效"},
        {"image, no folder", save_share_image_file(lost, "a", png()), "找不到下载文件夹："},
        {"video, no folder first", save_share_video_file(lost, "a", Bytes(kShareVideoMaxBytes + 1), "avi"),
         "找不到下载文件夹："},
        {"over 80 MiB", save_share_video_file(target_, "a", Bytes(kShareVideoMaxBytes + 1), "mp4"),
         "分享视频不能超过 80 MiB"},
        {"mov", save_share_video_file(target_, "a", good_mp4(), "mov"), "分享视频仅支持 MP4 或 WebM 格式"},
        {"WebM data as mp4", save_share_video_file(target_, "a", good_webm(), "mp4"), "分享视频格式无效或与所选格式不符"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.got) << c.what;
        EXPECT_TRUE(c.got.error().starts_with(c.error_start)) << c.what << ": " << c.got.error();
    }
    EXPECT_TRUE(fs::is_empty(downloads_));
}

TEST_F(ShareSaving, VideoOfExactly80MiBBetweenBlanksInFormat) {
    Bytes big = good_webm();
    // Padding after the header is never looked at.
    big.resize(kShareVideoMaxBytes, 0x55);
    auto r = save_share_video_file(target_, "demo", big, " WebM ");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, saved("demo.webm"));
    EXPECT_EQ(fs::file_size(downloads_ / "demo.webm"), kShareVideoMaxBytes);
}

TEST_F(ShareSaving, VideoCollisionsFoldersAndTheLastNumber) {
    // A folder holds the name as firmly as a file would, so the save moves on to (1).
    fs::create_directory(downloads_ / "demo.mp4");
    auto r = save_share_video_file(target_, "demo", good_mp4(), "mp4");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, saved("demo (1).mp4"));
    // Fills 2 to 9999; (1) was taken by the save above. Empty files will do, as only the names
    // matter.
    for (int n = 2; n <= kShareVideoMaxNumber; ++n) write(downloads_ / ("demo (" + std::to_string(n) + ").mp4"), "");
    // Every name up to (9999) is now taken, so n reaches 10000 and the save gives up.
    auto full = save_share_video_file(target_, "demo", good_mp4(), "mp4");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "同名分享视频过多，请更换文件名后重试");
}

// A link left where the name is free is never followed, for cards as for
// videos: the file it points at keeps its content.
TEST_F(ShareSaving, LinksAreNeverFollowed) {
    const fs::path outside = downloads_.parent_path() / "outside.txt";
    write(outside, "keep");
    fs::create_symlink(outside, downloads_ / "card.png");
    // This link and the next point at nothing. A check that follows links would call the name
    // free, yet it has to count as taken.
    fs::create_symlink(downloads_.parent_path() / "missing", downloads_ / "card (1).png");
    fs::create_symlink(downloads_.parent_path() / "missing", downloads_ / "clip.mp4");
    auto image = save_share_image_file(target_, "card", png());
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(*image, saved("card (2).png"));
    auto video = save_share_video_file(target_, "clip", good_mp4(), "mp4");
    ASSERT_TRUE(video) << video.error();
    EXPECT_EQ(*video, saved("clip (1).mp4"));
    EXPECT_EQ(read(outside), "keep");
    // Writing through a dangling link would have created its target.
    EXPECT_FALSE(fs::exists(downloads_.parent_path() / "missing"));
}

// Saves racing for one name each get a file of their own, whole.
TEST_F(ShareSaving, RacingSavesNeverShareAFile) {
    constexpr int kSavers = 8;
    // One slot per thread, sized beforehand, so the threads write to separate elements and need no
    // lock.
    std::vector<tsr::Result<std::string>> results(kSavers);
    std::vector<std::thread> savers;
    for (int i = 0; i < kSavers; ++i)
        savers.emplace_back([&, i] { results[i] = save_share_image_file(target_, "same", png(std::string(5000, 'a' + i))); });
    for (auto& t : savers) t.join();
    std::set<std::string> paths;
    for (int i = 0; i < kSavers; ++i) {
        ASSERT_TRUE(results[i]) << results[i].error();
        paths.insert(*results[i]);
        // Skips the 8-byte signature. Each saver writes 5000 copies of its own letter, so a mixed
        // or short file would show.
        EXPECT_EQ(read(*results[i]).substr(8), std::string(5000, 'a' + i));
    }
    EXPECT_EQ(paths.size(), std::size_t(kSavers));
}

// Run in a child: a file-size limit makes every write fail part-way (EFBIG).
int save_past_a_size_limit(const ShareTarget& target, const fs::path& downloads) {
    // SIGXFSZ ends the process by default; when it is ignored, the write returns an error that the
    // save can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 4096 bytes, and both files are over 100000. The lowered limit
    // stays with the process, which is why this needs a child of its own.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto image = save_share_image_file(target, "big", png(std::string(100000, 'x')));
    // The box of 16 bytes is valid and the padding lies after it, so the header check passes and
    // the failure has to come from writing.
    auto video = save_share_video_file(target, "big", mp4(16, "isom", "\0\0\0\0"sv, {}, 100000), "mp4");
    // Answers through the exit code, since a failed expectation in the child would not reach the
    // parent's test result.
    const bool ok = !image && image.error().starts_with("保存失败：") && !video &&
                    video.error().starts_with("保存失败：") && fs::is_empty(downloads);
    return ok ? 0 : 1;
}

TEST_F(ShareSaving, AWriteThatFailsLeavesNoHalfFile) {
    EXPECT_EXIT(std::_Exit(save_past_a_size_limit(target_, downloads_)), ::testing::ExitedWithCode(0), "");
}

TEST_F(ShareSaving, FolderThatCannotBeShownKeepsTheFile) {
    files_.fail_with("no file manager");
    auto image = save_share_image_file(target_, "card", png());
    // An error result here does not mean an unsaved file, as the checks at the end confirm.
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), "分享图已保存到「下载」文件夹，但无法打开该目录，请手动查看。");
    auto video = save_share_video_file(target_, "clip", good_webm(), "webm");
    ASSERT_FALSE(video);
    EXPECT_EQ(video.error(), "分享视频已保存到「下载」文件夹，但无法打开该目录，请手动查看。");
    EXPECT_TRUE(fs::exists(downloads_ / "card.png"));
    EXPECT_TRUE(fs::exists(downloads_ / "clip.webm"));
}

}  // namespace
}  // namespace tsr

namespace tsr {
namespace {

// The shells read a page's `data` straight into bytes. A video message whose
// array breaks anywhere (the last item, deep in a long array) is refused with
// the same text as when the args are read as ordinary JSON, and nothing is
// written; the whole array saves the file.
TEST_F(ShareSaving, MalformedDataArrayRefusedWithTheDispatchersText) {
    TaskRuntime runtime{1, 1};
    CommandDispatcher dispatcher{runtime, nullptr};
    register_share_commands(dispatcher, target_);
    auto call = [&](json args) {
        // The reply writes into this local by reference, so the answer has to arrive before
        // dispatch_command returns; a later one would find it gone.
        std::optional<platform::CallResult> got;
        platform::Reply reply([&](platform::CallResult r) { got = std::move(r); });
        EXPECT_TRUE(dispatcher.dispatch_command(Invocation{"save_share_video", std::move(args), "main", reply}));
        EXPECT_TRUE(got.has_value()) << "a window-thread command answers before it returns";
        return got.value_or(std::unexpected(std::string("no answer")));
    };
    // Text of a long array without its last item. It starts with a valid WebM header, so the tail
    // is the one thing wrong; the trailing comma lets the tail follow directly.
    std::string items;
    for (std::uint8_t b : good_webm()) items += std::to_string(b) + ",";
    for (int i = 0; i < 100000; ++i) items += std::to_string(i % 256) + ",";
    struct Case {
        const char* tail;  // the array's last item
        const char* refusal;
    } cases[] = {
        {"256", "invalid args `data` for command `save_share_video`: invalid value: 256, expected a byte (0 to 255)"},
        {"2.0", "invalid args `data` for command `save_share_video`: invalid value: 2.0, expected a byte (0 to 255)"},
        {"\"7\"", "invalid args `data` for command `save_share_video`: invalid type: a string, expected a byte (0 to 255)"},
        {"-1", "invalid args `data` for command `save_share_video`: invalid value: -1, expected a byte (0 to 255)"},
        {"[1]", "invalid args `data` for command `save_share_video`: invalid type: an array, expected a byte (0 to 255)"},
    };
    for (const auto& c : cases) {
        const std::string args = R"({"fileName":"clip","format":"webm","data":[)" + items + c.tail + "]}";
        auto message = platform::parse_page_message(R"({"id":1,"cmd":"save_share_video","args":)" + args + "}");
        ASSERT_TRUE(message) << c.tail;
        // One text, two readings: the page reader may store `data` as bytes, json::parse leaves an
        // ordinary array, and both must give the same words.
        auto streamed = call(std::move(message->args));
        auto plain = call(json::parse(args));
        ASSERT_FALSE(streamed) << c.tail;
        EXPECT_EQ(streamed.error(), c.refusal);
        ASSERT_FALSE(plain) << c.tail;
        EXPECT_EQ(plain.error(), c.refusal);
    }
    EXPECT_TRUE(fs::is_empty(downloads_));

    // Drops the last comma, which would make the array invalid now that no tail follows.
    items.pop_back();
    auto whole = platform::parse_page_message(R"({"id":2,"cmd":"save_share_video","args":{"fileName":"clip","format":"webm","data":[)" +
                                              items + "]}}");
    ASSERT_TRUE(whole);
    auto saved_path = call(std::move(whole->args));
    ASSERT_TRUE(saved_path) << saved_path.error();
    const Bytes expected = [&] {
        Bytes b = good_webm();
        for (int i = 0; i < 100000; ++i) b.push_back(static_cast<std::uint8_t>(i % 256));
        return b;
    }();
    // The plain name is free because the refused calls wrote nothing.
    EXPECT_EQ(read(downloads_ / "clip.webm"), std::string(expected.begin(), expected.end()));
}

}  // namespace
}  // namespace tsr
