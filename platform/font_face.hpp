#pragma once
// Fonts the renderer loads itself from its own files: each face gets a private
// fontconfig configuration in which the shipped files' names resolve to those
// files, then to the system's fonts. Nothing is installed in the system.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tsr::platform {

class FontFace {
  public:
    virtual ~FontFace() = default;
    // The family list text layouts ask for.
    virtual std::string_view family() const = 0;
    // Whether layouts set the weight and optical size as font variations.
    virtual bool sets_axes() const = 0;
};

// The TrueType/OpenType data inside a WOFF2 file, or the decoder's failure.
tsr::Result<std::string> unpack_woff2(std::string_view woff2);

// Registers unpacked font files (the first names the family unless a family
// list is given). Failures carry the library's text and its status code.
tsr::Result<std::shared_ptr<const FontFace>> make_font_face(std::span<const std::string> fonts,
                                                                           std::string_view family_list = {},
                                                                           bool sets_axes = false);

}  // namespace tsr::platform
