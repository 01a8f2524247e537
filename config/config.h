// The product's compiled-in configuration. Nothing is read at run time.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kit/kit.h"

namespace qel::config {

inline constexpr std::string_view product_name = "QEL AI";
inline constexpr std::string_view version = "1.5.2";
inline constexpr std::string_view identifier = "ai.qel.desktop";
inline constexpr std::string_view site_name = "qel.ai";
inline constexpr std::string_view public_site = "https://qel.ai";
inline constexpr std::string_view support_address = "support@qel.ai";
inline constexpr std::string_view package_name = "qel-ai-desktop";
inline constexpr std::string_view description =
    "QEL AI: rig and animate 3D models right on your own computer";
inline constexpr std::string_view frontend_dir = "../shell";
// The splash page's background (its `html, body` rule); the window shows it before the page has
// painted, so that the switch from an empty window to the page shows no flash.
inline constexpr kit::Colour page_background{0x05, 0x05, 0x05};

// The configuration as values, so that a context can be built from other values in tests.
struct Settings {
  std::string product_name{config::product_name};
  std::string version{config::version};
  std::string identifier{config::identifier};
  std::string authors{config::site_name};
  std::string description{config::description};
  std::string package_name{config::package_name};
  std::string support_address{config::support_address};
};

enum class ContextError : std::uint8_t { invalid_version };

// The one line written when the context cannot be built.
[[nodiscard]] std::string describe(ContextError error, const Settings& settings);

// The embedded splash page and nothing else.
[[nodiscard]] kit::core::AssetTable embedded_assets();

// The resolved page-permission table: empty.
[[nodiscard]] kit::core::AccessTable access_table();

[[nodiscard]] std::expected<kit::Context, ContextError> build_context(const Settings& settings,
                                                                      kit::core::AssetTable assets);

}  // namespace qel::config
