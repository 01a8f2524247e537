#include "kit/core/assets.h"

#include <brotli/decode.h>

#include <array>
#include <memory>
#include <utility>

namespace kit::core {
namespace {

// Embedded pages are small; this only guards against a corrupt stream expanding without end.
constexpr std::size_t max_asset_size = std::size_t{64} * 1024 * 1024;
constexpr std::size_t decode_chunk = std::size_t{16} * 1024;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

constexpr std::array mime_table{
    MimeEntry{"html", "text/html"},
    MimeEntry{"htm", "text/html"},
    MimeEntry{"js", "text/javascript"},
    MimeEntry{"mjs", "text/javascript"},
    MimeEntry{"css", "text/css"},
    MimeEntry{"json", "application/json"},
    MimeEntry{"svg", "image/svg+xml"},
    MimeEntry{"png", "image/png"},
    MimeEntry{"jpg", "image/jpeg"},
    MimeEntry{"jpeg", "image/jpeg"},
    MimeEntry{"gif", "image/gif"},
    MimeEntry{"webp", "image/webp"},
    MimeEntry{"ico", "image/vnd.microsoft.icon"},
    MimeEntry{"wasm", "application/wasm"},
    MimeEntry{"woff", "font/woff"},
    MimeEntry{"woff2", "font/woff2"},
    MimeEntry{"txt", "text/plain"},
    MimeEntry{"glb", "model/gltf-binary"},
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot + 1);
    for (const auto& entry : mime_table) {
      if (iequals(entry.extension, ext)) return entry.type;
    }
  }
  return "application/octet-stream";
}

const Asset* AssetTable::get(std::string_view key) const {
  for (const auto& asset : assets_) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

const Asset* AssetTable::resolve(std::string_view request_path) const {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  for (const auto& candidate : candidates) {
    if (const Asset* asset = get(candidate)) return asset;
  }
  return nullptr;
}

std::expected<ServedAsset, AssetError> AssetTable::serve(std::string_view request_path) const {
  const Asset* asset = resolve(request_path);
  if (asset == nullptr) return std::unexpected(AssetError::not_found);
  auto body = brotli_decompress(asset->compressed, max_asset_size);
  if (!body) return std::unexpected(body.error());
  return ServedAsset{std::string(asset->key), std::string(mime_type_for(asset->key)),
                     std::move(*body)};
}

std::expected<std::vector<std::uint8_t>, AssetError> brotli_decompress(
    std::span<const std::uint8_t> compressed, std::size_t limit) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected(AssetError::corrupt);
  std::vector<std::uint8_t> out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  while (true) {
    const std::size_t old_size = out.size();
    if (old_size >= limit) return std::unexpected(AssetError::too_large);
    out.resize(old_size + decode_chunk);
    std::size_t available_out = decode_chunk;
    std::uint8_t* next_out = out.data() + old_size;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.resize(old_size + (decode_chunk - available_out));
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::unexpected(AssetError::corrupt);  // trailing bytes
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated stream
      case BROTLI_DECODER_RESULT_ERROR:
        return std::unexpected(AssetError::corrupt);
    }
  }
}

}  // namespace kit::core
