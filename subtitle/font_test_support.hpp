#pragma once
// A font face for tests that only names its family.
#include <string>
#include <string_view>

#include "platform/font_face.hpp"

namespace tsr::font_testing {

class NamedFace final : public platform::FontFace {
  public:
    explicit NamedFace(std::string family = "default-family") : family_(std::move(family)) {}
    std::string_view family() const override { return family_; }
    bool sets_axes() const override { return false; }

  private:
    std::string family_;
};

}  // namespace tsr::font_testing
