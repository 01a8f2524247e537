// url-parse: parses URLs read from stdin and prints what the WHATWG URL API would report.
//
// Each input line is INPUT or INPUT<TAB>BASE; in both, "\t", "\n", "\r" and "\\" stand for a
// tab, a line feed, a carriage return and a backslash (any other backslash is kept as is).
// Each output line is a JSON object with the URL's href, protocol, username, password, host,
// hostname, port, pathname, search, hash and origin, or {"failure":true}.
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core/url.h"

namespace {

constexpr char kFieldSeparator = '\t';
constexpr char kEscape = '\\';

// Splits a line at its first unescaped tab and resolves the escapes of both halves.
void split_line(std::string_view line, std::string& input, std::optional<std::string>& base) {
  input.clear();
  base.reset();
  std::string* out = &input;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == kFieldSeparator && out == &input) {
      base.emplace();
      out = &*base;
      continue;
    }
    if (c == kEscape && i + 1 < line.size()) {
      const char e = line[i + 1];
      const char decoded = e == 't'    ? '\t'
                           : e == 'n'  ? '\n'
                           : e == 'r'  ? '\r'
                           : e == '\\' ? '\\'
                                       : '\0';
      if (decoded != 0) {
        *out += decoded;
        ++i;
        continue;
      }
    }
    *out += c;
  }
}

void write_json_string(std::string& out, std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void write_url(std::string& out, const kit::core::Url& url) {
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"href", url.href()},         {"protocol", url.protocol()}, {"username", url.username()},
      {"password", url.password()}, {"host", url.host()},         {"hostname", url.hostname()},
      {"port", url.port()},         {"pathname", url.pathname()}, {"search", url.search()},
      {"hash", url.hash()},
  };
  out += '{';
  for (const auto& [name, value] : fields) {
    write_json_string(out, name);
    out += ':';
    write_json_string(out, value);
    out += ',';
  }
  write_json_string(out, "origin");
  out += ':';
  write_json_string(out, url.origin());
  out += '}';
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  constexpr std::string_view kFailure = R"({"failure":true})";
  std::string line;
  std::string input;
  std::optional<std::string> base_text;
  std::string out;
  while (std::getline(std::cin, line)) {
    split_line(line, input, base_text);
    out.clear();
    std::optional<kit::core::Url> base;
    bool ok = true;
    if (base_text) {
      auto parsed = kit::core::parse_url(*base_text);
      if (parsed) {
        base = std::move(*parsed);
      } else {
        ok = false;
      }
    }
    const auto url = ok ? kit::core::parse_url(input, base ? &*base : nullptr)
                        : std::expected<kit::core::Url, kit::core::UrlError>(
                              std::unexpected(kit::core::UrlError::failure));
    if (url) {
      write_url(out, *url);
    } else {
      out += kFailure;
    }
    out += '\n';
    std::cout << out;
  }
  std::cout.flush();
  return 0;
}
