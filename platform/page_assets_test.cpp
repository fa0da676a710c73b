/*
 * Checks the path, content-type and brotli helpers against fixed tables and byte strings, and the
 * completion of a page's content policy from the web-view shell. The table-driven tests stream the
 * input into each expectation, so a failure names the row that broke. No window or embedded table
 * is needed.
 */
#include "platform/page_assets.hpp"

#include <gtest/gtest.h>

#include "platform/webview_shell.hpp"

namespace tsr::platform {
namespace {

// Covers the type and the header built from it together. "/LOGO.PNG" needs the case-insensitive
// match, and "/archive.html.bak" shows that an extension counts at the end of the path alone.
TEST(ContentTypes, ByExtension) {
    struct Case {
        const char* path;
        const char* type;
        const char* header;
    } cases[] = {
        {"/index.html", "text/html", "text/html; charset=utf-8"},
        {"/main.js", "text/javascript", "text/javascript; charset=utf-8"},
        {"/styles.css", "text/css", "text/css; charset=utf-8"},
        {"/assets/subtitle-fonts/manifest.json", "application/json", "application/json; charset=utf-8"},
        {"/assets/subtitle-fonts/zcoolkuaile/ZCOOLKuaiLe-Regular.woff2", "font/woff2", "font/woff2"},
        {"/assets/card-lab/fonts/Inter.ttf", "font/ttf", "font/ttf"},
        {"/assets/subtitle-fonts/README.md", "text/markdown", "text/markdown; charset=utf-8"},
        {"/OFL.txt", "text/plain", "text/plain; charset=utf-8"},
        {"/LOGO.PNG", "image/png", "image/png"},
        {"/icon.svg", "image/svg+xml", "image/svg+xml; charset=utf-8"},
        {"/noext", "application/octet-stream", "application/octet-stream"},
        {"/archive.html.bak", "application/octet-stream", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
        EXPECT_EQ(content_type_header(content_type_for(c.path)), c.header) << c.path;
    }
}

// An escaped and a literal "[wght]" must reach the same asset. The nullopt rows are an escape cut
// short, one with non-hex digits, and one that decodes to NUL.
TEST(AssetPath, FromRequestPath) {
    struct Case {
        const char* request;
        std::optional<std::string> path;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"index.html", "/index.html"},
        {"/index.html?auth=register", "/index.html"},
        {"/history.html#top", "/history.html"},
        {"/assets/subtitle-fonts/notosanssc/NotoSansSC%5Bwght%5D.woff2", "/assets/subtitle-fonts/notosanssc/NotoSansSC[wght].woff2"},
        {"/assets/subtitle-fonts/notosanssc/NotoSansSC[wght].woff2", "/assets/subtitle-fonts/notosanssc/NotoSansSC[wght].woff2"},
        {"/a%2", std::nullopt},
        {"/a%zz", std::nullopt},
        {"/a%00b", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(asset_path_from_request(c.request), c.path) << c.request;
}

TEST(Brotli, RejectsDamagedStreams) {
    const unsigned char junk[] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(brotli_decompress(junk).has_value());
    // An empty brotli stream (one byte) decodes to nothing.
    const unsigned char empty[] = {0x06};
    // The "x" fallback tells a refused stream apart from a successful decode to an empty string.
    EXPECT_EQ(brotli_decompress(empty).value_or("x"), "");
}

TEST(ContentPolicy, CompletedPerPage) {
    const std::string base = "default-src 'self'; connect-src 'self' ipc:; style-src 'self' 'unsafe-inline'";
    // With no extra sources the policy must come back unchanged, without an added script-src.
    EXPECT_EQ(complete_content_policy(base, {}, {}, {}), base);
    // Sources join the directive that already exists: the style hash ends style-src and the
    // address ends connect-src. The base has no script-src, so one is appended last, starting with
    // 'self' so that the page's own script files still load beside the hashed inline one.
    EXPECT_EQ(complete_content_policy(base, {"'sha256-A'"}, {"'sha256-B'"}, {"http://127.0.0.1:5"}),
              "default-src 'self'; connect-src 'self' ipc: http://127.0.0.1:5; style-src 'self' 'unsafe-inline' "
              "'sha256-B'; script-src 'self' 'sha256-A'");
}

}  // namespace
}  // namespace tsr::platform
