#pragma once
// Page assets as the web-view shell serves them: looked up by absolute path
// ("/index.html"), handed out decompressed with their content type.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsr::platform {

struct Asset {
    std::string bytes;
    std::string content_type;
};

class AssetProvider {
  public:
    virtual ~AssetProvider() = default;
    virtual std::optional<Asset> get(std::string_view path) const = 0;
    // Every asset with its path, in the provider's order.
    virtual std::vector<std::pair<std::string, Asset>> list() const = 0;
    // Content-policy sources ("'sha256-…'") for the inline scripts and the
    // inline styles of the page at `path`.
    virtual std::vector<std::string> script_hashes(std::string_view path) const = 0;
    virtual std::vector<std::string> style_hashes(std::string_view path) const = 0;
};

// One record of the table that the build compiles into a program.
struct EmbeddedAssetRecord {
    std::string_view path;
    std::string_view content_type;
    const unsigned char* data;  // brotli stream
    std::size_t size;
    std::span<const std::string_view> script_hashes;
    std::span<const std::string_view> style_hashes;
};

// Serves a compiled table, decompressing on each request.
class EmbeddedAssets final : public AssetProvider {
  public:
    explicit EmbeddedAssets(std::span<const EmbeddedAssetRecord> records) : records_(records) {}
    std::optional<Asset> get(std::string_view path) const override;
    std::vector<std::pair<std::string, Asset>> list() const override;
    std::vector<std::string> script_hashes(std::string_view path) const override;
    std::vector<std::string> style_hashes(std::string_view path) const override;

  private:
    const EmbeddedAssetRecord* find(std::string_view path) const;
    std::span<const EmbeddedAssetRecord> records_;
};

// The asset path a request path names: the query and fragment dropped,
// percent escapes decoded, "/" meaning "/index.html" and a missing leading
// "/" added. nullopt for a path that cannot name an asset (bad escape, NUL).
std::optional<std::string> asset_path_from_request(std::string_view request_path);

// Content type for a file name by its extension; application/octet-stream
// when unknown.
std::string_view content_type_for(std::string_view path);

// The Content-Type header value: text types get "; charset=utf-8".
std::string content_type_header(std::string_view content_type);

std::optional<std::string> brotli_decompress(std::span<const unsigned char> data);

}  // namespace tsr::platform
