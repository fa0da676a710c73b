#pragma once
// The renderer's own fonts, read from resources/fonts beside the program: the
// design's font, the default font ("app-default": Inter, then Noto Sans SC for
// what Inter lacks) and the brand label's font. Render thread only.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/font_face.hpp"

namespace tsr::subtitle {

// A registered font. Unpacking takes a large part of a second for the
// Chinese face, so a loaded file is checked at once and unpacked where text
// first needs it, which keeps the renderer's start-up short.
class LoadedFont {
  public:
    using FaceResult = tsr::Result<std::shared_ptr<const platform::FontFace>>;
    LoadedFont(std::string id, std::shared_ptr<const platform::FontFace> face);
    LoadedFont(std::string id, std::function<FaceResult()> build);

    const std::string& id() const { return id_; }
    // The face, built on first use; a failed build gives its error each time.
    tsr::Result<const platform::FontFace*> face() const;

  private:
    std::string id_;
    mutable std::function<FaceResult()> build_;
    mutable std::optional<FaceResult> face_;
};

struct FontSlots {
    std::shared_ptr<const LoadedFont> design_font;  // empty for "system"
    std::shared_ptr<const LoadedFont> default_font;
    std::shared_ptr<const LoadedFont> brand_font;
};

using FontDirResult = tsr::Result<std::filesystem::path>;

struct FontEnvironment {
    std::function<FontDirResult()> resource_dir;
    // Layouts name the old faces: called whenever design_font changes.
    std::function<void()> clear_layout_cache;
};

// The folder of the running program.
FontDirResult font_resource_dir();
FontEnvironment default_font_environment(std::function<void()> clear_layout_cache);

// The file of a font id read whole; no file for "system".
tsr::Result<std::optional<std::string>> font_file_for_id(const std::filesystem::path& base,
                                                                       std::string_view id);

tsr::Result<void> register_font_data(FontSlots& slots, std::string_view id,
                                                    std::optional<std::string> bytes, const FontEnvironment& env);
tsr::Result<void> load_font(FontSlots& slots, std::string_view id, const FontEnvironment& env);

// Render-thread start: the brand font, then the default font; design_font
// is left empty.
tsr::Result<void> load_startup_fonts(FontSlots& slots, const FontEnvironment& env);

// The face captions are drawn with: the design's, else the default.
tsr::Result<const platform::FontFace*> caption_face(const FontSlots& slots);

}  // namespace tsr::subtitle
