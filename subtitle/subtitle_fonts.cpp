/*
 * Turns a font id into a face for drawing captions, with the slow unpacking put off until the face
 * is first asked for. load_font reuses a font already held or reads its file, register_font_data
 * checks the data and stores a LoadedFont holding a build step, and face() runs that step once.
 * Errors found while loading leave the design slot as it was; errors in the build step appear only
 * later, through caption_face. The slots have no lock, while the unpacked data is shared by the
 * whole process behind a mutex.
 */
#include "common/result.hpp"
#include "subtitle/subtitle_fonts.hpp"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/canvas.hpp"
#include "platform/process.hpp"

namespace tsr::subtitle {

namespace {

// Both views must point at storage that outlives the table, as the literals below do; file is
// relative to the resource folder.
struct FontFile {
    std::string_view id;
    std::string_view file;
};

constexpr std::string_view kNotoFile = "resources/fonts/subtitle-fonts/notosanssc/NotoSansSC[wght].woff2";
// Ids are matched exactly, including case. "inter" is here for app-default to look up; loaded as a
// design font it would be refused, since its file is not WOFF2.
constexpr std::array<FontFile, 7> kFontFiles = {{
    {"app-default", kNotoFile},
    {"notosanssc", kNotoFile},
    {"zcoolkuaile", "resources/fonts/subtitle-fonts/zcoolkuaile/ZCOOLKuaiLe-Regular.woff2"},
    {"mashanzheng", "resources/fonts/subtitle-fonts/mashanzheng/MaShanZheng-Regular.woff2"},
    {"zcoolxiaowei", "resources/fonts/subtitle-fonts/zcoolxiaowei/ZCOOLXiaoWei-Regular.woff2"},
    {"zcoolqingkehuangyou", "resources/fonts/subtitle-fonts/zcoolqingkehuangyou/ZCOOLQingKeHuangYou-Regular.woff2"},
    {"inter", "resources/fonts/inter/Inter.ttf"},
}};

std::string stage_failure(std::string_view stage, std::string_view error) {
    return "载入字幕字体失败（" + std::string(stage) + "）：" + std::string(error);
}

// Unpacking the Chinese face takes a large part of a second: each file is
// unpacked once per process and its data shared by every later load.
tsr::Result<std::shared_ptr<const std::string>> unpack_once(std::string_view woff2) {
    // Held during the unpacking too, so a second caller for the same file waits for the result
    // instead of doing the work again.
    static std::mutex mu;
    // Keyed by the packed bytes rather than the id, so "app-default" and "notosanssc" share one
    // entry. Entries are not removed, so packed and unpacked data stay in memory until the process
    // ends.
    static std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> unpacked;
    std::lock_guard lock(mu);
    for (const auto& [packed, data] : unpacked)
        if (packed == woff2) return data;
    // A failure leaves here before anything is stored, so a later call with the same bytes tries
    // again.
    auto data = TSR_TRY(platform::unpack_woff2(woff2));
    unpacked.emplace_back(std::string(woff2), std::make_shared<const std::string>(std::move(data)));
    return unpacked.back().second;
}

// The cache is cleared first, while the old font is still held, because replacing the slot may
// destroy the face that cached layouts refer to. The callback may be empty.
void set_design_font(FontSlots& slots, std::shared_ptr<const LoadedFont> font, const FontEnvironment& env) {
    if (env.clear_layout_cache) env.clear_layout_cache();
    slots.design_font = std::move(font);
}

}  // namespace

FontDirResult font_resource_dir() {
    const auto exe = platform::current_executable_path();
    if (!exe) return std::unexpected(std::string("无法确定字体资源目录。"));
    // A bare file name has no parent, and a root path is its own parent; neither gives a folder to
    // search. "/opt/app/tsr" gives "/opt/app".
    if (!exe->has_parent_path() || exe->parent_path() == *exe)
        return std::unexpected(std::string("字体资源目录不可用。"));
    return exe->parent_path();
}

// The folder lookup is stored, not run, so its failure shows up in the load that needs it.
FontEnvironment default_font_environment(std::function<void()> clear_layout_cache) {
    return {.resource_dir = font_resource_dir, .clear_layout_cache = std::move(clear_layout_cache)};
}

// Three results: no value for "system", the file's bytes, or an error. An unknown id is refused
// without touching the disk.
tsr::Result<std::optional<std::string>> font_file_for_id(const std::filesystem::path& base,
                                                                       std::string_view id) {
    if (id == "system") return std::nullopt;
    for (const FontFile& f : kFontFiles) {
        if (f.id != id) continue;
        // The largest face shipped is a few MiB; a file far larger is no face of ours.
        constexpr std::uint64_t kFontFileMax = 64u << 20;
        // The limit is 64 MiB. The reader's own error is replaced by advice the user can act on.
        auto bytes = platform::read_whole_file(base / std::filesystem::path(std::string(f.file)), kFontFileMax);
        if (!bytes) return std::unexpected(std::string("字体资源读取失败，请重新安装客户端。"));
        return std::optional<std::string>(std::move(*bytes));
    }
    return std::unexpected(std::string("字幕字体资源无效。"));
}

// The checks run in a fixed order: "system" and an id already in the slot succeed before the bytes
// are looked at, which lets load_font pass none for them.
tsr::Result<void> register_font_data(FontSlots& slots, std::string_view id,
                                                    std::optional<std::string> bytes, const FontEnvironment& env) {
    if (id == "system") {
        // An empty slot is left alone so that choosing "system" again does not throw away cached
        // layouts.
        if (slots.design_font) set_design_font(slots, nullptr, env);
        return {};
    }
    // The held font stays together with its remembered build result, and the given bytes are
    // ignored.
    if (slots.design_font && slots.design_font->id() == id) return {};
    if (!bytes) return std::unexpected(std::string("字幕字体资源缺失。"));

    const bool app_default = id == "app-default";
    std::optional<std::string> inter;
    // Inter is read now rather than in the build step, so that a missing file fails the load. The
    // id is not "system", so a successful lookup always holds a value.
    if (app_default) {
        auto dir = TSR_TRY(env.resource_dir());
        auto file = TSR_TRY(font_file_for_id(dir, "inter"));
        inter = std::move(*file);
    }
    // Every file loaded here is WOFF2; the Inter file is plain TrueType.
    if (!bytes->starts_with("wOF2"))
        return std::unexpected(stage_failure("解压字体", platform::failure_text("not a valid WOFF2 font", 0x80004005u)));
    // std::function needs a copyable closure; sharing the packed data keeps copies of it from
    // duplicating the whole file.
    auto packed = std::make_shared<const std::string>(std::move(*bytes));
    auto build = [packed, inter = std::move(inter), app_default]() -> LoadedFont::FaceResult {
        auto unpacked = unpack_once(*packed);
        if (!unpacked) return std::unexpected(stage_failure("解压字体", unpacked.error()));
        std::vector<std::string> fonts;
        // Inter goes first, in the same order as the family list below, so Noto Sans SC serves
        // only what Inter lacks.
        if (inter) fonts.push_back(*inter);
        fonts.push_back(**unpacked);
        auto face = app_default ? platform::make_font_face(fonts, "Inter,Noto Sans SC", true)
                                : platform::make_font_face(fonts);
        if (!face) return std::unexpected(stage_failure("构建字体集合", face.error()));
        if ((*face)->family().empty()) return std::unexpected(stage_failure("读取字体名称", "0x80004005"));
        return std::move(*face);
    };
    // Reached only after every check has passed, so a refused font never displaces the current
    // one.
    set_design_font(slots, std::make_shared<const LoadedFont>(std::string(id), std::move(build)), env);
    return {};
}

tsr::Result<void> load_font(FontSlots& slots, std::string_view id, const FontEnvironment& env) {
    if (id == "system" || (slots.design_font && slots.design_font->id() == id))
        return register_font_data(slots, id, std::nullopt, env);
    // A design in a start-up font shares its face: building the Chinese face
    // a second time made the first frame slow enough to miss the start wait.
    for (const auto& kept : {slots.default_font, slots.brand_font}) {
        // Neither the folder nor the file is touched, but the layout cache is still cleared
        // because the design's face changes.
        if (kept && kept->id() == id) {
            set_design_font(slots, kept, env);
            return {};
        }
    }
    // The folder is resolved before the id is looked up, so when both are bad the folder's error
    // is returned.
    auto dir = TSR_TRY(env.resource_dir());
    auto file = TSR_TRY(font_file_for_id(dir, id));
    return register_font_data(slots, id, std::move(file), env);
}

// design_font serves as the staging slot: each load fills it and the move empties it again. If the
// second load fails, the brand font from the first stays in place.
tsr::Result<void> load_startup_fonts(FontSlots& slots, const FontEnvironment& env) {
    if (auto r = load_font(slots, "zcoolkuaile", env); !r) return r;
    slots.brand_font = std::move(slots.design_font);
    if (auto r = load_font(slots, "app-default", env); !r) return r;
    slots.default_font = std::move(slots.design_font);
    return {};
}

// A design font whose build failed returns its error and does not fall back to the default. With
// neither slot filled the result is a null face, not an error.
tsr::Result<const platform::FontFace*> caption_face(const FontSlots& slots) {
    if (slots.design_font) return slots.design_font->face();
    if (slots.default_font) return slots.default_font->face();
    return nullptr;
}

// The face is stored as a finished result, so face() never looks for a build step.
LoadedFont::LoadedFont(std::string id, std::shared_ptr<const platform::FontFace> face)
    : id_(std::move(id)), face_(FaceResult(std::move(face))) {}

LoadedFont::LoadedFont(std::string id, std::function<FaceResult()> build) : id_(std::move(id)), build_(std::move(build)) {}

// Changes mutable members without a lock, so calls must not overlap. The pointer returned is owned
// by this object and lasts only as long as it does.
tsr::Result<const platform::FontFace*> LoadedFont::face() const {
    if (!face_) {
        face_ = build_();
        // Dropping the build step frees what it captured, the Inter bytes and its share of the
        // packed file.
        build_ = nullptr;
    }
    if (!*face_) return std::unexpected(face_->error());
    return face_->value().get();
}

}  // namespace tsr::subtitle
