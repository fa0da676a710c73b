/*
 * Unpacks WOFF2 data and builds font faces whose layouts find the given fonts ahead of the
 * system's. make_font_face copies each font into a memory file, registers its path in a fontconfig
 * configuration of its own and gives that to a new Pango font map. PangoFontFace then keeps files,
 * map and context together, because fontconfig knows the fonts only by path and such a path works
 * only while its descriptor is open.
 */
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/mman.h>
#include <unistd.h>
#include <woff2/decode.h>
#include <woff2/output.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/canvas.hpp"
#include "platform/fd.hpp"
#include "platform/font_face.hpp"
#include "platform/pango_font_face.hpp"

namespace tsr::platform {

namespace {

// Fontconfig reads fonts from paths: the unpacked data lives in an anonymous
// memory file for as long as the face.
class MemoryFile {
  public:
    static tsr::Result<MemoryFile> create(std::string_view data) {
        const int fd = memfd_create("tessarin-font", MFD_CLOEXEC);
        if (fd < 0) return std::unexpected(errno_failure_text(errno));
        // Takes ownership before the first write, so the early returns below close the descriptor.
        MemoryFile file(fd);
        std::size_t done = 0;
        while (done < data.size()) {
            // One write may take only part of the data, so the loop goes on from what was taken.
            // An interrupted write is repeated; a write of 0 bytes ends as EIO instead of looping
            // forever.
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected(errno_failure_text(n < 0 ? errno : EIO));
            done += static_cast<std::size_t>(n);
        }
        return file;
    }
    // The path is made from the descriptor's number, which moves along with it, so path() gives
    // the same text after the object is moved into a vector or a face.
    MemoryFile(MemoryFile&& o) noexcept = default;
    MemoryFile& operator=(MemoryFile&&) = delete;
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

  private:
    explicit MemoryFile(int fd) : fd_(fd) {}
    UniqueFd fd_;
};

// Takes over the caller's reference to the map and owns the context made from it.
class PangoFontFace final : public FontFace {
  public:
    PangoFontFace(std::vector<MemoryFile> files, PangoFontMap* map, std::string family, bool axes)
        : files_(std::move(files)), map_(map), family_(std::move(family)), axes_(axes) {
        context_ = pango_font_map_create_context(map_);
        configure_pango_context(context_);
    }
    // The body runs before the members are destroyed, so context and map are released while the
    // font files are still open.
    ~PangoFontFace() override {
        g_object_unref(context_);
        g_object_unref(map_);
    }
    PangoFontFace(const PangoFontFace&) = delete;
    PangoFontFace& operator=(const PangoFontFace&) = delete;

    std::string_view family() const override { return family_; }
    bool sets_axes() const override { return axes_; }
    PangoContext* context() const { return context_; }

  private:
    std::vector<MemoryFile> files_;
    PangoFontMap* map_;
    PangoContext* context_ = nullptr;
    std::string family_;
    bool axes_;
};

}  // namespace

void configure_pango_context(PangoContext* context) {
    // At 96 dots per inch a point is 96/72 pixels, so a 12 point font is 16 pixels high.
    pango_cairo_context_set_resolution(context, 96.0);
    pango_context_set_language(context, pango_language_from_string("zh-cn"));
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    // Without metric hinting, glyph advances are not rounded to whole pixels.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context, options);
    // Pango keeps its own copy of the options, so this one can go.
    cairo_font_options_destroy(options);
}

// The cast is unchecked: the face must be one from make_font_face. The context stays the face's
// own and must not be used after it.
PangoContext* font_face_context(const FontFace& face) {
    return static_cast<const PangoFontFace&>(face).context();
}

tsr::Result<std::string> unpack_woff2(std::string_view woff2) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(woff2.data());
    // The size is read from the font's header, before anything is decoded, so it is capped before
    // memory is set aside for it.
    std::string out(std::min(woff2::ComputeWOFF2FinalSize(data, woff2.size()), woff2::kDefaultMaxSize), '\0');
    woff2::WOFF2StringOut sink(&out);
    if (!woff2::ConvertWOFF2ToTTF(data, woff2.size(), &sink))
        return std::unexpected(failure_text("not a valid WOFF2 font", 0x80004005u));
    // The string started at the size the header declared; the sink knows how much was really
    // written, and the rest is cut off.
    out.resize(sink.Size());
    return out;
}

tsr::Result<std::shared_ptr<const FontFace>> make_font_face(std::span<const std::string> fonts,
                                                                           std::string_view family_list,
                                                                           bool sets_axes) {
    std::vector<MemoryFile> files;
    for (const std::string& font : fonts) {
        auto file = TSR_TRY(MemoryFile::create(font));
        files.push_back(std::move(file));
    }
    FcConfig* config = FcConfigCreate();
    // Puts the errno value in the low bits of the status: ENOMEM is 12 on Linux, which gives
    // 0x8007000C.
    if (!config) return std::unexpected(failure_text("FcConfigCreate failed", ENOMEM | 0x80070000u));
    // The system's configuration first (its fonts come after ours in a match).
    if (!FcConfigParseAndLoad(config, nullptr, FcTrue) || !FcConfigBuildFonts(config)) {
        FcConfigDestroy(config);
        return std::unexpected(failure_text("fontconfig could not load its configuration", 0x80004005u));
    }
    // A given list is kept as it is; otherwise the loop fills this from the first font.
    std::string family(family_list);
    for (const MemoryFile& file : files) {
        const std::string path = file.path();
        const auto* fc_path = reinterpret_cast<const FcChar8*>(path.c_str());
        int count = 0;
        FcPattern* pattern = FcFreeTypeQuery(fc_path, 0, nullptr, &count);
        FcChar8* name = nullptr;
        const bool named = pattern && FcPatternGetString(pattern, FC_FAMILY, 0, &name) == FcResultMatch;
        // The name points into the pattern, so it is copied before the pattern is destroyed.
        if (named && family.empty()) family = reinterpret_cast<const char*>(name);
        if (pattern) FcPatternDestroy(pattern);
        // A font without a family name is refused even when a family list was given.
        if (!named || !FcConfigAppFontAddFile(config, fc_path)) {
            FcConfigDestroy(config);
            return std::unexpected(failure_text("fontconfig could not read the font", 0x80004005u));
        }
    }
    PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    if (!map || !PANGO_IS_FC_FONT_MAP(map)) {
        if (map) g_object_unref(map);
        FcConfigDestroy(config);
        return std::unexpected(failure_text("no fontconfig font map", 0x80004005u));
    }
    // From here the map keeps the configuration alive; the map's own reference passes to the face
    // below.
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
    FcConfigDestroy(config);  // the font map holds its own reference
    return std::make_shared<const PangoFontFace>(std::move(files), map, std::move(family), sets_axes);
}

}  // namespace tsr::platform
