// A URL parser after the WHATWG URL Standard (https://url.spec.whatwg.org/).
//
// A parsed URL keeps its serialisation; the accessors return views into it, shaped as the
// Standard's URL API gives them (protocol "https:", search "?q", hash "#f", "" when absent).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kit::core {

enum class UrlError : std::uint8_t { failure };

class Url {
 public:
  [[nodiscard]] std::string_view href() const;
  [[nodiscard]] std::string_view protocol() const;  // scheme followed by ":"
  [[nodiscard]] std::string_view scheme() const;    // without ":"
  [[nodiscard]] std::string_view username() const;
  [[nodiscard]] std::string_view password() const;
  [[nodiscard]] std::string_view host() const;      // hostname and ":port" when there is a port
  [[nodiscard]] std::string_view hostname() const;  // IPv6 in brackets
  [[nodiscard]] std::string_view port() const;
  [[nodiscard]] std::string_view pathname() const;
  [[nodiscard]] std::string_view search() const;
  [[nodiscard]] std::string_view hash() const;
  [[nodiscard]] std::string origin() const;
  [[nodiscard]] bool has_host() const;  // the host is not null (it may be empty)
};

// Parses `input` (UTF-8; invalid sequences count as U+FFFD) against an optional base URL.
[[nodiscard]] std::expected<Url, UrlError> parse_url(std::string_view input,
                                                     const Url* base = nullptr);

}  // namespace kit::core
