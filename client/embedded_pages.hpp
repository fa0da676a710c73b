#pragma once
// The client's pages as the build compiled them into the program.
#include <memory>
#include <span>

#include "platform/page_assets.hpp"

namespace tsr {

std::span<const platform::EmbeddedAssetRecord> client_page_records();
std::shared_ptr<const platform::AssetProvider> client_page_assets();

}  // namespace tsr
