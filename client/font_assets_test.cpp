/*
 * Tests serving fonts from a folder on disk over a fake set of embedded pages, and checks that the
 * real page assets are built into the program. The fixture writes a file for each table entry into
 * a temporary folder, and the tests then remove a file or hide the folder to see which lookups
 * change. The last two tests use no fixture and look at the running test program itself.
 */
#include "client/font_assets.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "client/embedded_pages.hpp"
#include "common/result.hpp"

namespace tsr {
namespace {

namespace fs = std::filesystem;

// An embedded provider with two fixed records, one of them shadowed by a
// font file.
class FakeEmbedded final : public platform::AssetProvider {
  public:
    std::optional<platform::Asset> get(std::string_view path) const override {
        // list() builds a fresh vector; the loop keeps it alive and the match is copied out on
        // return.
        for (const auto& [p, a] : list())
            if (p == path) return a;
        return std::nullopt;
    }
    std::vector<std::pair<std::string, platform::Asset>> list() const override {
        // The README.md record has the same path as a font file and must lose to it; the
        // lower-case one differs in case alone and must be served from here.
        return {{"/index.html", {"<html>", "text/html"}},
                {"/assets/subtitle-fonts/README.md", {"embedded readme", "text/markdown"}},
                {"/assets/subtitle-fonts/readme.md", {"lower-case readme", "text/markdown"}}};
    }
    std::vector<std::string> script_hashes(std::string_view path) const override {
        return path == "/index.html" ? std::vector<std::string>{"'sha256-x'"} : std::vector<std::string>{};
    }
    std::vector<std::string> style_hashes(std::string_view) const override { return {}; }
};

class FontAssetsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name keep runs side by side out of each other's folder.
        dir_ = fs::temp_directory_path() / ("tsr-fonts-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        // Each file's text names its page path, so a wrong entry in the lookup shows up in the
        // bytes.
        for (const auto& f : bundled_font_paths()) write(f.file, "bytes of " + std::string(f.page_path));
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(std::string_view rel, const std::string& text) {
        fs::path p = dir_ / std::string(rel);
        fs::create_directories(p.parent_path());
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before a test reads it.
        std::ofstream(p, std::ios::binary) << text;
    }
    FontAssets assets(bool known_dir = true) {
        tsr::Result<fs::path> d = dir_;
        // Stands for a program folder that could not be determined. The files still exist, so a
        // miss comes from the unknown folder alone.
        if (!known_dir) d = std::unexpected(std::string("无法确定字体资源目录。"));
        return FontAssets(d, std::make_shared<FakeEmbedded>());
    }
    fs::path dir_;
};

TEST_F(FontAssetsTest, FixedPathsComeFromTheFilesOthersFromTheEmbeddedPages) {
    auto a = assets();
    auto readme = a.get("/assets/subtitle-fonts/README.md");
    ASSERT_TRUE(readme.has_value());
    EXPECT_EQ(readme->bytes, "bytes of /assets/subtitle-fonts/README.md");
    EXPECT_EQ(readme->content_type, "text/markdown");
    auto inter = a.get("/assets/card-lab/fonts/Inter.ttf");
    ASSERT_TRUE(inter.has_value());
    EXPECT_EQ(inter->content_type, "font/ttf");
    // Other case and other names are not fixed paths.
    EXPECT_EQ(a.get("/assets/subtitle-fonts/readme.md")->bytes, "lower-case readme");
    EXPECT_FALSE(a.get("/assets/subtitle-fonts/other.woff2").has_value());
    EXPECT_EQ(a.get("/index.html")->bytes, "<html>");
    EXPECT_EQ(a.script_hashes("/index.html"), std::vector<std::string>{"'sha256-x'"});
}

TEST_F(FontAssetsTest, AMissingFileIsNotFoundAndLeavesTheList) {
    fs::remove(dir_ / "resources/fonts/inter/Inter.ttf");
    auto a = assets();
    EXPECT_FALSE(a.get("/assets/card-lab/fonts/Inter.ttf").has_value());
    EXPECT_TRUE(a.get("/assets/card-lab/fonts/Inter-OFL.txt").has_value());
    auto listed = a.list();
    // Three embedded records plus the fifteen table entries less the removed Inter.ttf: 3 + 14 =
    // 17. README.md is counted on both sides.
    ASSERT_EQ(listed.size(), 3u + 14u);
    // Embedded first, then the fixed paths in their order.
    EXPECT_EQ(listed[0].first, "/index.html");
    EXPECT_EQ(listed[3].first, "/assets/subtitle-fonts/zcoolkuaile/ZCOOLKuaiLe-Regular.woff2");
    EXPECT_EQ(listed.back().first, "/assets/card-lab/fonts/Inter-OFL.txt");

    auto read = read_bundled_font(dir_, "/assets/card-lab/fonts/Inter.ttf");
    // The path is in the table, so the optional is filled and the failure sits in the result
    // inside it.
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->error(), "字体资源读取失败，请重新安装客户端。");
    EXPECT_FALSE(read_bundled_font(dir_, "/index.html").has_value());
}

TEST_F(FontAssetsTest, AnUnknownResourceDirectoryHidesOnlyTheFonts) {
    auto a = assets(false);
    for (const auto& f : bundled_font_paths()) EXPECT_FALSE(a.get(f.page_path).has_value()) << f.page_path;
    // The embedded README is not asked either.
    EXPECT_FALSE(a.get("/assets/subtitle-fonts/README.md").has_value());
    EXPECT_TRUE(a.get("/index.html").has_value());
    // The list keeps the three embedded records, README.md included, and gains no font files.
    EXPECT_EQ(a.list().size(), 3u);
}

TEST(FontResourceDir, IsTheProgramFolder) {
    auto dir = font_resource_dir();
    ASSERT_TRUE(dir.has_value());
    // Looks for client_tests in the folder, so the test depends on that name being present there.
    EXPECT_TRUE(fs::exists(*dir / "client_tests"));
}

TEST(EmbeddedPages, TheBuiltPagesAreInTheProgram) {
    auto pages = client_page_assets();
    for (const char* path : {"/index.html", "/history.html", "/main.js", "/styles.css"}) {
        auto a = pages->get(path);
        ASSERT_TRUE(a.has_value()) << path;
        EXPECT_EQ(a->content_type, platform::content_type_for(path));
        EXPECT_FALSE(a->bytes.empty());
    }
    EXPECT_TRUE(pages->get("/index.html")->bytes.starts_with("<!doctype html>"));
    EXPECT_FALSE(pages->get("/missing.html").has_value());
    // The pages load their scripts from files: no inline script needs a hash.
    EXPECT_TRUE(pages->script_hashes("/index.html").empty());
}

}  // namespace
}  // namespace tsr
