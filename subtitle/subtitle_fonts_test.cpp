/*
 * Runs the font loading against the real shipped files and against scratch folders with wrong or
 * missing ones. A probe counts folder lookups and cache clears, which shows whether a load went to
 * disk or reused a held font, and whether layouts were dropped exactly when the design font
 * changed. The last test lays out mixed text to see which font each character came from.
 */
#include "subtitle/subtitle_fonts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/canvas.hpp"

namespace tsr::subtitle {
namespace {

namespace fs = std::filesystem;

// TSR_BUILD_DIR must be set, since a null from getenv cannot be made into a path.
fs::path program_dir() { return fs::path(std::getenv("TSR_BUILD_DIR")) / "subtitle"; }

// A scratch program folder holding copies of chosen shipped font files.
struct Folder {
    // Process id and test name keep runs that overlap from sharing, and deleting, each other's
    // folder.
    fs::path root = fs::temp_directory_path() / ("tsr-fonts-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Folder() { fs::create_directories(root); }
    ~Folder() { fs::remove_all(root); }
    // Source and target are separate so that a test can plant one font's data under another font's
    // name. Missing parent folders are created first, as copy_file does not make them.
    void put(std::string_view rel, std::string_view from_rel) {
        fs::create_directories((root / rel).parent_path());
        fs::copy_file(program_dir() / from_rel, root / rel, fs::copy_options::overwrite_existing);
    }
};

// These repeat the loader's relative paths; a font moved in only one of the two places makes the
// copy throw or the load fail.
constexpr std::string_view kKuaile = "resources/fonts/subtitle-fonts/zcoolkuaile/ZCOOLKuaiLe-Regular.woff2";
constexpr std::string_view kInter = "resources/fonts/inter/Inter.ttf";
constexpr std::string_view kNoto = "resources/fonts/subtitle-fonts/notosanssc/NotoSansSC[wght].woff2";

// The callbacks capture this, so a probe must outlive the environments it hands out and must not
// be moved meanwhile.
struct Probe {
    int dir_calls = 0;
    int cache_clears = 0;
    FontEnvironment env(FontDirResult dir) {
        return {.resource_dir = [this, dir] { ++dir_calls; return dir; },
                .clear_layout_cache = [this] { ++cache_clears; }};
    }
};

// Each failure must be reported by the load itself, with the slot empty and no layouts cleared.
// The wrong format is caught here too, long before a face is asked for.
TEST(SubtitleFonts, FailuresLeaveTheSlotsAsTheyWere) {
    Folder folder;
    folder.put(kKuaile, kInter);  // TrueType where WOFF2 belongs
    folder.put(kNoto, kNoto);     // app-default without its Inter file
    struct Case {
        // "Inter" with a capital is an unknown id. Its second case also has a bad folder, and that
        // error must win because the folder is resolved first.
        std::string_view id;
        FontDirResult dir;
        std::string_view error_start;
    } cases[] = {
        {"zcoolkuaile", folder.root, "载入字幕字体失败（解压字体）："},
        {"app-default", folder.root, "字体资源读取失败，请重新安装客户端。"},
        {"mashanzheng", folder.root, "字体资源读取失败，请重新安装客户端。"},
        {"Inter", folder.root, "字幕字体资源无效。"},
        {"Inter", std::unexpected(std::string("字体资源目录不可用。")), "字体资源目录不可用。"},
    };
    for (const Case& c : cases) {
        Probe probe;
        FontSlots slots;
        auto r = load_font(slots, c.id, probe.env(c.dir));
        ASSERT_FALSE(r) << c.id;
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.id << ": " << r.error();
        EXPECT_FALSE(slots.design_font);
        EXPECT_EQ(probe.cache_clears, 0) << c.id;
    }
    Probe probe;
    FontSlots slots;
    // Called directly, since load_font passes no bytes only for ids that succeed without them.
    EXPECT_EQ(register_font_data(slots, "notosanssc", std::nullopt, probe.env(folder.root)).error(), "字幕字体资源缺失。");
}

TEST(SubtitleFonts, SameIdReadsNothingAndSystemEmptiesTheSlot) {
    Probe probe;
    FontSlots slots;
    const auto env = probe.env(program_dir());
    ASSERT_TRUE(load_font(slots, "system", env));
    // The slot was already empty, so nothing changed and cached layouts stay.
    EXPECT_EQ(probe.cache_clears, 0);
    ASSERT_TRUE(load_font(slots, "zcoolkuaile", env));
    ASSERT_TRUE(slots.design_font);
    // The first face() call, so the file is actually unpacked here and not in the load above.
    EXPECT_EQ((*slots.design_font->face())->family(), "ZCOOL KuaiLe");
    EXPECT_EQ(probe.cache_clears, 1);
    // A second owner of the same font, so that the later comparison is of identity and not merely
    // of equal ids.
    const auto before = slots.design_font;

    ASSERT_TRUE(load_font(slots, "zcoolkuaile", env));
    // Still 1 from the first load: the repeat returned before asking for the folder.
    EXPECT_EQ(probe.dir_calls, 1);
    EXPECT_EQ(probe.cache_clears, 1);
    EXPECT_EQ(slots.design_font, before);

    ASSERT_TRUE(load_font(slots, "system", env));
    EXPECT_FALSE(slots.design_font);
    EXPECT_EQ(probe.cache_clears, 2);
}

TEST(SubtitleFonts, ADesignInAStartUpFontSharesItsFace) {
    Probe probe;
    FontSlots slots;
    const auto env = probe.env(program_dir());
    ASSERT_TRUE(load_startup_fonts(slots, env));
    // Start-up itself looks up the folder three times, once for the brand font and twice for
    // app-default, which also needs Inter, so the counts are compared from here.
    const int reads = probe.dir_calls, clears = probe.cache_clears;
    for (auto [id, kept] : {std::pair{"app-default", slots.default_font}, std::pair{"zcoolkuaile", slots.brand_font}}) {
        ASSERT_TRUE(load_font(slots, id, env)) << id;
        // Pointer equality shows that the face is shared rather than built again from the same
        // file.
        EXPECT_EQ(slots.design_font, kept) << id;
    }
    EXPECT_EQ(probe.dir_calls, reads);
    // One clear for each switch, even though nothing was read.
    EXPECT_EQ(probe.cache_clears, clears + 2);
}

TEST(SubtitleFonts, AppDefaultDrawsLatinWithInterAndHanWithNotoSansSc) {
    FontSlots slots;
    // An empty callback is allowed. The folder is that of the running test program, so the fonts
    // must lie beside it.
    ASSERT_TRUE(load_startup_fonts(slots, default_font_environment({}))) << "fonts beside the program";
    ASSERT_TRUE(slots.default_font && slots.brand_font);
    EXPECT_FALSE(slots.design_font);
    // With no design font set, captions must fall through to the default slot.
    EXPECT_EQ(caption_face(slots), slots.default_font->face());

    // Only the layout is inspected and nothing is drawn, so a tiny canvas will do.
    auto canvas = platform::make_cairo_canvas(8, 8, 96);
    ASSERT_TRUE(canvas);
    auto text = (*canvas)->layout("A字", {.size = 20, .weight = 700}, *caption_face(slots));
    ASSERT_TRUE(text) << text.error();
    std::vector<std::string> fonts;
    for (const auto& run : (*text)->glyph_runs()) fonts.push_back(run.font);
    // One run per font in text order; a single run would mean one face had served both characters.
    EXPECT_EQ(fonts, (std::vector<std::string>{"Inter", "Noto Sans SC"}));
}

}  // namespace
}  // namespace tsr::subtitle
