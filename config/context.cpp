#include <cstdint>
#include <span>
#include <utility>

#include "config/config.h"

namespace qel::config {

// Generated from the splash page by the build.
std::span<const std::uint8_t> splash_page_br();

namespace {

constexpr std::string_view splash_key = "/index.html";
constexpr std::string_view icon_name = identifier;

}  // namespace

kit::core::AssetTable embedded_assets() {
  return kit::core::AssetTable({kit::core::Asset{splash_key, splash_page_br()}});
}

std::string describe(ContextError error, const Settings& settings) {
  switch (error) {
    case ContextError::invalid_version:
      return "the generated application context failed during creation: invalid version \"" +
             settings.version + "\"";
  }
  return "the generated application context failed during creation";
}

std::expected<kit::Context, ContextError> build_context(const Settings& settings,
                                                        kit::core::AssetTable assets) {
  auto semver = kit::core::parse_semver(settings.version);
  if (!semver) return std::unexpected(ContextError::invalid_version);

  kit::Context context;
  context.identity = {settings.product_name, settings.version, settings.identifier};
  context.bundle.frontend_dir = std::string(frontend_dir);
  context.bundle.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                               "icons/icon.icns", "icons/icon.ico"};
  context.bundle.external_binaries = {"binaries/node"};
  context.assets = std::move(assets);
  context.default_icon_name = std::string(icon_name);
  context.package = {settings.product_name, std::move(*semver), settings.authors,
                     settings.description, settings.package_name};
  context.access = access_table();
  context.support_address = settings.support_address;
  return context;
}

}  // namespace qel::config
