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

namespace url_detail {
class Builder;
}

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
  [[nodiscard]] bool has_host() const;         // the host is not null (it may be empty)
  [[nodiscard]] bool has_opaque_path() const;  // e.g. "mailto:x": the path is one string
  [[nodiscard]] bool is_special() const;       // ftp, file, http, https, ws or wss

 private:
  friend class url_detail::Builder;
  Url() = default;

  // The serialisation and where its parts lie. A port is stored without its ":", the query
  // and fragment offsets point at their "?" and "#" (kAbsent when there is none).
  static constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;
  std::string href_;
  std::uint32_t scheme_end_ = 0;  // the ":" after the scheme
  std::uint32_t username_start_ = 0;
  std::uint32_t username_end_ = 0;
  std::uint32_t password_start_ = 0;
  std::uint32_t password_end_ = 0;
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t port_start_ = 0;
  std::uint32_t port_end_ = 0;
  std::uint32_t path_start_ = 0;
  std::uint32_t query_start_ = kAbsent;
  std::uint32_t fragment_start_ = kAbsent;
  std::int32_t port_number_ = -1;  // -1: no port
  bool has_host_ = false;
  bool opaque_path_ = false;
  bool special_ = false;
};

// Parses `input` (UTF-8; invalid sequences count as U+FFFD) against an optional base URL.
// Inputs longer than 256 MiB are refused. Safe to call from several threads at once.
[[nodiscard]] std::expected<Url, UrlError> parse_url(std::string_view input,
                                                     const Url* base = nullptr);

// `href` with every byte that RFC 3986 allows nowhere in a URI percent-encoded (%XX, upper
// case): controls, space, bytes outside ASCII, and " < > \\ ^ ` { | }. For a program that reads
// URIs the address is the same, written as RFC 3986 (sections 2.1 and 2.4) wants it. Handed to
// another program, it holds no quote, blank or backslash, so no command line (a handler's "%1" and
// the rules of CommandLineToArgvW) can split it or escape its quotes.
[[nodiscard]] std::string uri_form(std::string_view href);

}  // namespace kit::core
