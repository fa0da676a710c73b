#pragma once
// The page fonts are installed as files beside the program rather than
// embedded: fifteen fixed page paths are served from resources/fonts/ under
// the program's folder, every other path from the embedded page assets.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/page_assets.hpp"

namespace tsr {

struct FontPath {
    std::string_view page_path;
    std::string_view file;  // relative to the resource directory
};

std::span<const FontPath> bundled_font_paths();

// The folder of the running program's executable.
tsr::Result<std::filesystem::path> font_resource_dir();

// nullopt when the path is not one of the fixed font paths; otherwise the
// file's bytes or the read failure text.
std::optional<tsr::Result<std::string>> read_bundled_font(const std::filesystem::path& resource_dir,
                                                                         std::string_view page_path);

class FontAssets final : public platform::AssetProvider {
  public:
    FontAssets(tsr::Result<std::filesystem::path> resource_dir,
               std::shared_ptr<const platform::AssetProvider> embedded)
        : resource_dir_(std::move(resource_dir)), embedded_(std::move(embedded)) {}

    std::optional<platform::Asset> get(std::string_view path) const override;
    std::vector<std::pair<std::string, platform::Asset>> list() const override;
    std::vector<std::string> script_hashes(std::string_view path) const override;
    std::vector<std::string> style_hashes(std::string_view path) const override;

  private:
    tsr::Result<std::filesystem::path> resource_dir_;
    std::shared_ptr<const platform::AssetProvider> embedded_;
};

}  // namespace tsr
