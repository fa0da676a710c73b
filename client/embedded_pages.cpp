/*
 * Offers the table of embedded pages in two forms: a span over the records themselves, and a new
 * asset provider built on that span at each call.
 */
#include "client/embedded_pages.hpp"

namespace tsr::embedded {
extern const platform::EmbeddedAssetRecord client_pages[];
extern const std::size_t client_pages_count;
}  // namespace tsr::embedded

namespace tsr {

std::span<const platform::EmbeddedAssetRecord> client_page_records() {
    return {embedded::client_pages, embedded::client_pages_count};
}

std::shared_ptr<const platform::AssetProvider> client_page_assets() {
    return std::make_shared<platform::EmbeddedAssets>(client_page_records());
}

}  // namespace tsr
