// The embedded asset table: pages compiled into the program, Brotli-compressed (RFC 7932), and
// the rules that map a request path at the asset origin to one of them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kit::core {

struct Asset {
  std::string_view key;                      // with a leading slash: "/index.html"
  std::span<const std::uint8_t> compressed;  // Brotli stream
};

enum class AssetError : std::uint8_t {
  not_found,
  corrupt,  // the stored stream does not decompress
  too_large,
};

struct ServedAsset {
  std::string key;
  std::string mime_type;
  std::vector<std::uint8_t> body;
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(std::vector<Asset> assets) : assets_(std::move(assets)) {}

  [[nodiscard]] const std::vector<Asset>& assets() const { return assets_; }
  [[nodiscard]] const Asset* get(std::string_view key) const;

  // Resolves a request path: a trailing slash is dropped and percent-escapes decoded; an empty
  // path means "index.html"; otherwise the path, the path + ".html", the path + "/index.html"
  // and finally "index.html" are tried in that order.
  [[nodiscard]] const Asset* resolve(std::string_view request_path) const;

  // resolve() followed by decompression.
  [[nodiscard]] std::expected<ServedAsset, AssetError> serve(std::string_view request_path) const;

 private:
  std::vector<Asset> assets_;
};

// Decodes %XX escapes; a malformed escape is kept as it stands.
[[nodiscard]] std::string percent_decode(std::string_view text);

// MIME type from the extension of a path ("application/octet-stream" when unknown).
[[nodiscard]] std::string_view mime_type_for(std::string_view path);

// Decompresses a whole Brotli stream, refusing output beyond `limit` bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, AssetError> brotli_decompress(
    std::span<const std::uint8_t> compressed, std::size_t limit);

}  // namespace kit::core
