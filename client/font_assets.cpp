/*
 * Serves a fixed set of font-related page paths from files in a resource folder and passes other
 * paths to an embedded provider. One table maps page path to file and drives the lookup, the
 * reading and the listing. In a lookup, a path found in the table belongs to the files alone, so
 * an unreadable file counts as not found and an embedded copy of the same path is not used.
 */
#include "client/font_assets.hpp"

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/atomic_file.hpp"
#include "platform/process.hpp"


#include <array>
#include <climits>

namespace tsr {

namespace {

constexpr std::array<FontPath, 15> kFontPaths{{
    {"/assets/subtitle-fonts/zcoolkuaile/ZCOOLKuaiLe-Regular.woff2",
     "resources/fonts/subtitle-fonts/zcoolkuaile/ZCOOLKuaiLe-Regular.woff2"},
    {"/assets/subtitle-fonts/zcoolqingkehuangyou/ZCOOLQingKeHuangYou-Regular.woff2",
     "resources/fonts/subtitle-fonts/zcoolqingkehuangyou/ZCOOLQingKeHuangYou-Regular.woff2"},
    {"/assets/subtitle-fonts/mashanzheng/MaShanZheng-Regular.woff2",
     "resources/fonts/subtitle-fonts/mashanzheng/MaShanZheng-Regular.woff2"},
    {"/assets/subtitle-fonts/notosanssc/NotoSansSC[wght].woff2",
     "resources/fonts/subtitle-fonts/notosanssc/NotoSansSC[wght].woff2"},
    {"/assets/subtitle-fonts/zcoolxiaowei/ZCOOLXiaoWei-Regular.woff2",
     "resources/fonts/subtitle-fonts/zcoolxiaowei/ZCOOLXiaoWei-Regular.woff2"},
    {"/assets/subtitle-fonts/zcoolkuaile/OFL.txt", "resources/fonts/subtitle-fonts/zcoolkuaile/OFL.txt"},
    {"/assets/subtitle-fonts/zcoolqingkehuangyou/OFL.txt", "resources/fonts/subtitle-fonts/zcoolqingkehuangyou/OFL.txt"},
    {"/assets/subtitle-fonts/mashanzheng/OFL.txt", "resources/fonts/subtitle-fonts/mashanzheng/OFL.txt"},
    {"/assets/subtitle-fonts/notosanssc/OFL.txt", "resources/fonts/subtitle-fonts/notosanssc/OFL.txt"},
    {"/assets/subtitle-fonts/zcoolxiaowei/OFL.txt", "resources/fonts/subtitle-fonts/zcoolxiaowei/OFL.txt"},
    {"/assets/subtitle-fonts/licenses.html", "resources/fonts/subtitle-fonts/licenses.html"},
    {"/assets/subtitle-fonts/manifest.json", "resources/fonts/subtitle-fonts/manifest.json"},
    {"/assets/subtitle-fonts/README.md", "resources/fonts/subtitle-fonts/README.md"},
    {"/assets/card-lab/fonts/Inter.ttf", "resources/fonts/inter/Inter.ttf"},
    {"/assets/card-lab/fonts/Inter-OFL.txt", "resources/fonts/inter/Inter-OFL.txt"},
}};

// Matches the whole path exactly, case included. The pointer refers to the static table and stays
// valid.
const FontPath* find_font(std::string_view page_path) {
    for (const auto& f : kFontPaths)
        if (f.page_path == page_path) return &f;
    return nullptr;
}

}  // namespace

std::span<const FontPath> bundled_font_paths() { return kFontPaths; }

tsr::Result<std::filesystem::path> font_resource_dir() {
    auto exe = platform::current_executable_path();
    if (!exe) return std::unexpected(std::string("无法确定字体资源目录。"));
    // The root directory is its own parent, so that path is refused along with one that has no
    // parent.
    if (!exe->has_parent_path() || exe->parent_path() == *exe) return std::unexpected(std::string("字体资源目录不可用。"));
    return exe->parent_path();
}

std::optional<tsr::Result<std::string>> read_bundled_font(const std::filesystem::path& resource_dir,
                                                                         std::string_view page_path) {
    // page_path serves for the lookup alone; the path opened below comes from the table, so a
    // request cannot name some other file.
    const FontPath* f = find_font(page_path);
    if (!f) return std::nullopt;
    // Read whole on every request; nothing is cached.
    using Result = tsr::Result<std::string>;
    // The largest face shipped is a few MiB; a file far larger is no face of ours.
    constexpr std::uint64_t kFontFileMax = 64u << 20;
    // The limit is 64 * 2^20 = 67108864 bytes. Whatever the read error was, the caller gets one
    // text that asks for a reinstall.
    auto bytes = platform::read_whole_file(resource_dir / std::filesystem::path(std::string(f->file)), kFontFileMax);
    if (!bytes) return Result(std::unexpected(std::string("字体资源读取失败，请重新安装客户端。")));
    return Result(std::move(*bytes));
}

std::optional<platform::Asset> FontAssets::get(std::string_view path) const {
    if (find_font(path)) {
        if (!resource_dir_) return std::nullopt;
        auto bytes = read_bundled_font(*resource_dir_, path);
        // The optional tells whether the path is in the table, the result inside it whether the
        // file was read; to the caller both failures look like a missing page asset.
        if (!bytes || !*bytes) return std::nullopt;
        return platform::Asset{std::move(**bytes), std::string(platform::content_type_for(path))};
    }
    return embedded_ ? embedded_->get(path) : std::nullopt;
}

std::vector<std::pair<std::string, platform::Asset>> FontAssets::list() const {
    std::vector<std::pair<std::string, platform::Asset>> out;
    // Embedded entries come first and are not filtered, so a path that also has a readable font
    // file appears twice, with the file's entry later.
    if (embedded_) out = embedded_->list();
    if (!resource_dir_) return out;
    for (const auto& f : kFontPaths) {
        auto bytes = read_bundled_font(*resource_dir_, f.page_path);
        if (bytes && *bytes)
            out.emplace_back(std::string(f.page_path),
                             platform::Asset{std::move(**bytes), std::string(platform::content_type_for(f.page_path))});
    }
    return out;
}

// The path goes to the embedded provider even if it is a font path; without a provider the list is
// empty.
std::vector<std::string> FontAssets::script_hashes(std::string_view path) const {
    return embedded_ ? embedded_->script_hashes(path) : std::vector<std::string>{};
}

std::vector<std::string> FontAssets::style_hashes(std::string_view path) const {
    return embedded_ ? embedded_->style_hashes(path) : std::vector<std::string>{};
}

}  // namespace tsr
