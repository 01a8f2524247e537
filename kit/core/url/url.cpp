// The basic URL parser and URL serialiser of the WHATWG URL Standard (section 4.4), with the
// URL API's getters (section 6). Input is processed as UTF-8 bytes: every byte >= 0x80 is in
// every percent-encode set, so encoding byte by byte equals encoding each code point.
#include "kit/core/url.h"

#include <charconv>
#include <cstddef>
#include <string>

#include "url_internal.h"

namespace kit::core {
namespace url_detail {
namespace {

// Input bytes are read as 0 to 255, so -1 cannot collide with one of them, not even a NUL byte in
// the input.
constexpr int kEof = -1;
// Stands both for "no port in the URL" and, in kSpecialSchemes, for "this scheme has no default
// port".
constexpr std::int32_t kNoPort = -1;
constexpr std::uint32_t kMaxPort = 65535;
// Inputs whose serialisation could outgrow 32-bit offsets are refused: a byte can become nine
// (an ill-formed byte turns into U+FFFD, three bytes, each percent-encoded).
constexpr std::size_t kMaxInputLength = std::size_t{1} << 28;

constexpr std::string_view kFileScheme = "file";
constexpr std::string_view kBlobScheme = "blob";
constexpr std::string_view kHttpScheme = "http";
constexpr std::string_view kHttpsScheme = "https";
constexpr std::string_view kLocalhost = "localhost";
constexpr std::string_view kEncodedAtSign = "%40";
constexpr std::string_view kEncodedSpace = "%20";
constexpr std::string_view kAuthorityMarker = "//";
constexpr std::string_view kEmptyHostPathMarker = "/.";
constexpr std::string_view kOpaqueOrigin = "null";
// Room reserved beyond the parts for "://", ":", "@", "?", "#", "/." and a port number.
constexpr std::size_t kSerialisationSlack = 16;

enum class State : std::uint8_t {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

struct SpecialScheme {
  std::string_view name;
  std::int32_t default_port;
};
// Names are lower case and compared exactly; the parser lowers the scheme while collecting it, so
// "HTTP" is found as "http".
constexpr SpecialScheme kSpecialSchemes[] = {
    {kHttpScheme, 80}, {kHttpsScheme, 443}, {"ws", 80},
    {"wss", 443},      {"ftp", 21},         {kFileScheme, kNoPort},
};

// Returns the scheme's entry in kSpecialSchemes, or nullptr for a scheme that is not special.
const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

// The URL record being built. Its path holds each segment preceded by "/" (so an empty list is
// "" and the list « "" » is "/"), or the opaque path itself.
struct Record {
  // The strings hold text that is already encoded, without delimiters: no ":" after the scheme, no
  // "?" before the query, no "#" before the fragment.
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;
  std::string path;
  std::string query;
  std::string fragment;
  std::int32_t port = kNoPort;
  bool has_host = false;
  bool opaque_path = false;
  bool has_query = false;
  bool has_fragment = false;

  // parse() reuses one Record per thread, so a field left out here would leak from one URL into
  // the next. Clearing instead of constructing anew lets the strings keep their buffers.
  void clear() {
    scheme.clear();
    username.clear();
    password.clear();
    host.clear();
    path.clear();
    query.clear();
    fragment.clear();
    port = kNoPort;
    has_host = has_query = has_fragment = opaque_path = false;
  }
};

// Accepts "C|" as well as "C:"; the path state later rewrites the "|" to ":".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// The letter pair must be the whole rest of the input or end at a delimiter: "C|/x" and "C:"
// match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// `lower` must already be in lower case, since only `a` is folded.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != lower[i]) return false;
  }
  return true;
}
// The path state tests segments after percent-encoding, and an escaped dot counts as a dot, so
// "%2E" is the same as ".".
bool is_single_dot(std::string_view s) {
  return s == "." || equals_ignoring_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// The first segment of a list path ("" when the path is empty).
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  // The search starts at 1 to step over the leading "/": for "/C:/a" it finds 3, and two
  // characters from index 1 give "C:".
  const std::size_t end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

// Drops the last segment with its slash: "/a/b" becomes "/a", "/a" becomes "", and "" stays as it
// is. The exception is a file path that consists of just a drive, so ".." cannot climb above
// "/C:".
void shorten_path(Record& url) {
  std::string& path = url.path;
  if (url.scheme == kFileScheme && path.find('/', 1) == std::string::npos &&
      is_normalized_windows_drive_letter(first_segment(path))) {
    return;
  }
  const std::size_t last = path.rfind('/');
  if (last != std::string::npos) path.resize(last);
}

bool is_c0_or_space(char c) {
  // The cast matters where char is signed: a byte from 0x80 up would be negative there and would
  // be stripped as if it were a control.
  return static_cast<unsigned char>(c) <= 0x20;
}
bool is_tab_or_newline(char c) {
  return c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// Turns a Record into a Url and reads the parts of a base Url; the Url's friend.
class Builder {
 public:
  static void load_base(const Url& base, Record& r);
  static Url build(const Record& r);
  static std::expected<Url, UrlError> parse(std::string_view input, const Url* base);
};

// Copies the parts of a finished Url back into a Record so that the relative and file states can
// inherit them. The text is already encoded and is not encoded again.
void Builder::load_base(const Url& base, Record& r) {
  r.scheme.assign(base.scheme());
  r.username.assign(base.username());
  r.password.assign(base.password());
  r.has_host = base.has_host_;
  r.host.assign(base.hostname());
  r.port = base.port_number_;
  r.opaque_path = base.opaque_path_;
  r.path.assign(base.pathname());
  // The query is cut out by offset because search() includes the "?" and reports an empty query
  // the same way as a missing one. For "?q#f" this takes the "q" between the two markers.
  r.has_query = base.query_start_ != Url::kAbsent;
  if (r.has_query) {
    const std::size_t end =
        base.fragment_start_ == Url::kAbsent ? base.href_.size() : base.fragment_start_;
    r.query.assign(
        std::string_view(base.href_).substr(base.query_start_ + 1, end - base.query_start_ - 1));
  }
  // A base's fragment is not inherited, so its text is not loaded either.
  r.has_fragment = false;
}

Url Builder::build(const Record& r) {
  Url url;
  std::string& out = url.href_;
  out.reserve(r.scheme.size() + r.username.size() + r.password.size() + r.host.size() +
              r.path.size() + r.query.size() + r.fragment.size() + kSerialisationSlack);
  auto pos = [&] { return static_cast<std::uint32_t>(out.size()); };
  out += r.scheme;
  url.scheme_end_ = pos();
  out += ':';
  url.special_ = find_special(r.scheme) != nullptr;
  url.has_host_ = r.has_host;
  url.opaque_path_ = r.opaque_path;
  url.port_number_ = r.port;
  if (r.has_host) {
    out += kAuthorityMarker;
    url.username_start_ = pos();
    out += r.username;
    // Without a password, password_start_ and password_end_ both stay at the end of the username,
    // so password() is empty. With one, the start moves past the ":".
    url.username_end_ = url.password_start_ = pos();
    if (!r.password.empty()) {
      out += ':';
      url.password_start_ = pos();
      out += r.password;
    }
    url.password_end_ = pos();
    // Written after password_end_ is taken, so the "@" belongs to neither the password nor the
    // host.
    if (!r.username.empty() || !r.password.empty()) out += '@';
    url.host_start_ = pos();
    out += r.host;
    // Starts the port range as empty at the end of the host; host() runs to port_end_ and so
    // covers "h" or "h:8080" alike.
    url.host_end_ = url.port_start_ = pos();
    if (r.port != kNoPort) {
      out += ':';
      url.port_start_ = pos();
      out += std::to_string(r.port);
    }
    url.port_end_ = pos();
  } else {
    // With no authority the offsets all meet at one point, which makes the username, password,
    // host and port getters return "".
    url.username_start_ = url.username_end_ = url.password_start_ = url.password_end_ =
        url.host_start_ = url.host_end_ = url.port_start_ = url.port_end_ = pos();
    // Without "/." a path starting with an empty segment would read back as a host.
    if (!r.opaque_path && r.path.size() > 1 && r.path[0] == '/' && r.path[1] == '/') {
      out += kEmptyHostPathMarker;
    }
  }
  // Taken after a possible "/." marker, so pathname() leaves the marker out: a record with path
  // "//x" prints as "a:/.//x" but still reports "//x".
  url.path_start_ = pos();
  out += r.path;
  if (r.has_query) {
    url.query_start_ = pos();
    out += '?';
    out += r.query;
  }
  if (r.has_fragment) {
    url.fragment_start_ = pos();
    out += '#';
    out += r.fragment;
  }
  return url;
}

// Runs the state machine over the cleaned input, filling a Record that build() serialises. A
// failure returns at once, and the half-filled Record is cleared by the next call.
std::expected<Url, UrlError> Builder::parse(std::string_view raw, const Url* base) {
  // Strip leading and trailing C0 controls and spaces, then drop tabs and newlines and repair
  // ill-formed UTF-8. The common input needs neither copy.
  while (!raw.empty() && is_c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_c0_or_space(raw.back())) raw.remove_suffix(1);
  // Nine bytes for each of 2^28 input bytes come to 2,415,919,104, which still fits in 32 unsigned
  // bits.
  if (raw.size() > kMaxInputLength) return std::unexpected(UrlError::failure);
  // `in` may end up viewing one of these strings, so they have to stay untouched until the loop is
  // done. The returned Url copies what it needs into its own href_.
  thread_local std::string cleaned;
  thread_local std::string repaired;
  std::string_view in = raw;
  bool has_tab_or_newline = false;
  bool has_non_ascii = false;
  for (char c : raw) {
    has_tab_or_newline = has_tab_or_newline || is_tab_or_newline(c);
    has_non_ascii = has_non_ascii || static_cast<unsigned char>(c) >= 0x80;
  }
  if (has_tab_or_newline) {
    cleaned.clear();
    for (char c : raw) {
      if (!is_tab_or_newline(c)) cleaned += c;
    }
    in = cleaned;
  }
  // The check runs on the text with tabs and newlines already removed, because that is what the
  // loop will read.
  if (has_non_ascii && !is_valid_utf8(in)) {
    repaired.clear();
    append_utf8_replacing_errors(repaired, in);
    in = repaired;
  }

  thread_local Record url;
  thread_local Record base_record;
  thread_local std::string buffer;
  url.clear();
  buffer.clear();
  const bool have_base = base != nullptr;
  if (have_base) load_base(*base, base_record);
  // Without a base this still holds whatever an earlier call on the same thread loaded. Each state
  // that reads `b` must therefore test have_base first or be reachable only with a base, as
  // relative and relative_slash are.
  const Record& b = base_record;

  const auto n = static_cast<std::ptrdiff_t>(in.size());
  // Accepts any index, which lets states look ahead with at(p + 1) near the end of the input. The
  // detour through unsigned char keeps byte 0xFF from turning into -1, the end marker.
  auto at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
  };
  auto from = [&](std::ptrdiff_t i) {
    return i < n ? in.substr(static_cast<std::size_t>(i)) : std::string_view{};
  };

  State state = State::scheme_start;
  // Follows url.scheme: each state that sets the scheme looks this up again. Null means not
  // special, and then a backslash is an ordinary character instead of a slash.
  const SpecialScheme* special = nullptr;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const auto fail = std::unexpected(UrlError::failure);

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          special = find_special(url.scheme);
          if (url.scheme == kFileScheme) {
            state = State::file;
          } else if (special != nullptr && have_base && b.scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (special != nullptr) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            // Skips the slash just peeked at, so path_or_authority looks at the character after
            // it.
            ++p;
          } else {
            url.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // There was no scheme after all, as in "a/b", so reading starts over: the ++p of the
          // loop brings this to 0.
          p = -1;
        }
        break;

      case State::no_scheme:
        // A base with an opaque path has no segments to resolve against, so it takes nothing but a
        // fragment; even empty input fails with it.
        if (!have_base || (b.opaque_path && c != '#')) return fail;
        if (b.opaque_path && c == '#') {
          url.scheme = b.scheme;
          special = find_special(url.scheme);
          url.path = b.path;
          url.opaque_path = true;
          url.query = b.query;
          url.has_query = b.has_query;
          url.has_fragment = true;
          state = State::fragment;
        } else if (b.scheme != kFileScheme) {
          state = State::relative;
          --p;
        } else {
          state = State::file;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          // The slash already consumed is not lost, since the path state puts "/" before each
          // segment: "a:/b" gets the path "/b".
          --p;
        }
        break;

      case State::relative:
        url.scheme = b.scheme;
        special = find_special(url.scheme);
        if (c == '/' || (special != nullptr && c == '\\')) {
          state = State::relative_slash;
        } else {
          // Takes over everything up to the query first, then drops what the input replaces. At
          // the end of input nothing is dropped, so an empty reference yields the base without its
          // fragment.
          url.username = b.username;
          url.password = b.password;
          url.host = b.host;
          url.has_host = b.has_host;
          url.port = b.port;
          url.path = b.path;
          url.query = b.query;
          url.has_query = b.has_query;
          if (c == '?') {
            url.query.clear();
            url.has_query = true;
            state = State::query;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::fragment;
          } else if (c != kEof) {
            url.query.clear();
            url.has_query = false;
            // Removes the base's last segment to make room: "x" against "/a/b" leaves "/a", and
            // the path state makes it "/a/x".
            shorten_path(url);
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (special != nullptr && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // A single slash keeps the base's authority, but the path stays empty and is built from
          // the input alone.
          url.username = b.username;
          url.password = b.password;
          url.host = b.host;
          url.has_host = b.has_host;
          url.port = b.port;
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // Credentials: an earlier "@" belongs to them, encoded.
          if (at_sign_seen) buffer.insert(0, kEncodedAtSign);
          // For "u:p@x@h" the first "@" stores "u" and "p"; the second finds "x" in the buffer,
          // turns it into "%40x" and appends it, for the password "p%40x". The host is what
          // follows the last "@".
          at_sign_seen = true;
          for (char ch : buffer) {
            // Just the first ":" splits name from password. The flag outlives the buffer, so later
            // colons, even after another "@", go into the password.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_byte(password_token_seen ? url.password : url.username,
                                static_cast<unsigned char>(ch), kUserinfoSet);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (special != nullptr && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return fail;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        // Inside brackets a ":" is part of an IPv6 address such as "[::1]", not the start of a
        // port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail;
          url.host.clear();
          if (!parse_host(buffer, special == nullptr, url.host)) return fail;
          url.has_host = true;
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (special != nullptr && c == '\\')) {
          --p;
          // A special scheme needs a host, whereas for other schemes an empty buffer goes on to
          // parse_host.
          if (special != nullptr && buffer.empty()) return fail;
          url.host.clear();
          if (!parse_host(buffer, special == nullptr, url.host)) return fail;
          url.has_host = true;
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' ||
                   (special != nullptr && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so the value never passes 655,359 and cannot overflow
              // however long the digits run. Leading zeros do no harm: "0080" is 80.
              if (port > kMaxPort) return fail;
            }
            const bool is_default = special != nullptr && special->default_port >= 0 &&
                                    static_cast<std::uint32_t>(special->default_port) == port;
            url.port = is_default ? kNoPort : static_cast<std::int32_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return fail;
        }
        break;

      case State::file:
        url.scheme = kFileScheme;
        special = find_special(url.scheme);
        url.host.clear();
        url.has_host = true;
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (have_base && b.scheme == kFileScheme) {
          url.host = b.host;
          url.has_host = b.has_host;
          url.path = b.path;
          url.query = b.query;
          url.has_query = b.has_query;
          if (c == '?') {
            url.query.clear();
            url.has_query = true;
            state = State::query;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::fragment;
          } else if (c != kEof) {
            url.query.clear();
            url.has_query = false;
            if (!starts_with_windows_drive_letter(from(p))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (have_base && b.scheme == kFileScheme) {
            url.host = b.host;
            url.has_host = b.has_host;
            const std::string_view base_first = first_segment(b.path);
            if (!starts_with_windows_drive_letter(from(p)) && !b.path.empty() &&
                is_normalized_windows_drive_letter(base_first)) {
              url.path += '/';
              url.path += base_first;
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept: the path state continues it as the first segment.
            state = State::path;
          } else if (buffer.empty()) {
            url.host.clear();
            url.has_host = true;
            state = State::path_start;
          } else {
            url.host.clear();
            if (!parse_host(buffer, false, url.host)) return fail;
            if (url.host == kLocalhost) url.host.clear();
            url.has_host = true;
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special != nullptr) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.has_query = true;
          state = State::query;
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path: {
        const bool slash = c == '/' || (special != nullptr && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // At this point the buffer holds one complete, encoded segment. Dot segments are
          // resolved right away and never reach url.path.
          if (is_double_dot(buffer)) {
            shorten_path(url);
            // A final ".." leaves a directory, so the slash is put back: "/a/b/.." becomes "/a/".
            // If a slash follows, the next segment brings its own.
            if (!slash) url.path += '/';
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path += '/';
          } else {
            // Just the first segment can be a drive, hence the test for an empty path. "C|" is
            // stored as "C:", the form shorten_path() recognises.
            if (url.scheme == kFileScheme && url.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.path += '/';
            url.path += buffer;
          }
          buffer.clear();
          if (c == '?') {
            url.has_query = true;
            state = State::query;
          } else if (c == '#') {
            url.has_fragment = true;
            state = State::fragment;
          }
        } else {
          percent_encode_byte(buffer, static_cast<unsigned char>(c), kPathSet);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url.has_query = true;
          state = State::query;
        } else if (c == '#') {
          url.has_fragment = true;
          state = State::fragment;
        } else if (c == ' ') {
          // An opaque path never ends in a bare space, so that it survives a round trip.
          const int next = at(p + 1);
          if (next == '?' || next == '#') {
            url.path += kEncodedSpace;
          } else {
            url.path += ' ';
          }
        } else if (c != kEof) {
          percent_encode_byte(url.path, static_cast<unsigned char>(c), kC0ControlSet);
        }
        break;

      case State::query:
        if (c == '#') {
          url.has_fragment = true;
          state = State::fragment;
        } else if (c != kEof) {
          percent_encode_byte(url.query, static_cast<unsigned char>(c),
                              special != nullptr ? kSpecialQuerySet : kQuerySet);
        }
        break;

      // A "#" has no special meaning here; the fragment runs to the end of the input.
      case State::fragment:
        if (c != kEof) {
          percent_encode_byte(url.fragment, static_cast<unsigned char>(c), kFragmentSet);
        }
        break;
    }
    // Tested after the state has run, so a --p at the end of input keeps the loop going for one
    // more state.
    if (p >= n) break;
  }
  return build(url);
}

}  // namespace url_detail

std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base) {
  return url_detail::Builder::parse(input, base);
}

std::string_view Url::href() const {
  return href_;
}
std::string_view Url::protocol() const {
  return std::string_view(href_).substr(0, scheme_end_ + 1);
}
std::string_view Url::scheme() const {
  return std::string_view(href_).substr(0, scheme_end_);
}
std::string_view Url::username() const {
  return std::string_view(href_).substr(username_start_, username_end_ - username_start_);
}
std::string_view Url::password() const {
  return std::string_view(href_).substr(password_start_, password_end_ - password_start_);
}
// Includes ":" and the port when there is one, unlike hostname().
std::string_view Url::host() const {
  return std::string_view(href_).substr(host_start_, port_end_ - host_start_);
}
std::string_view Url::hostname() const {
  return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}
// Empty also when the input named the scheme's default port, because the parser drops that.
std::string_view Url::port() const {
  return std::string_view(href_).substr(port_start_, port_end_ - port_start_);
}
std::string_view Url::pathname() const {
  // The path ends at whichever comes first: the query, else the fragment, else the end of href_.
  const std::uint32_t end = query_start_ != kAbsent      ? query_start_
                            : fragment_start_ != kAbsent ? fragment_start_
                                                         : static_cast<std::uint32_t>(href_.size());
  return std::string_view(href_).substr(path_start_, end - path_start_);
}
std::string_view Url::search() const {
  if (query_start_ == kAbsent) return {};
  const std::uint32_t end =
      fragment_start_ != kAbsent ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
  // An empty query reads as "", not "?".
  if (end - query_start_ <= 1) return {};
  return std::string_view(href_).substr(query_start_, end - query_start_);
}
std::string_view Url::hash() const {
  // A lone "#" counts as empty here, though href() still shows it.
  if (fragment_start_ == kAbsent || href_.size() - fragment_start_ <= 1) return {};
  return std::string_view(href_).substr(fragment_start_);
}
bool Url::has_host() const {
  return has_host_;
}
bool Url::has_opaque_path() const {
  return opaque_path_;
}
bool Url::is_special() const {
  return special_;
}

std::string Url::origin() const {
  const std::string_view s = scheme();
  if (s == url_detail::kBlobScheme) {
    // A blob URL's origin is that of the URL in its path, when that is http(s).
    auto inner = parse_url(pathname());
    if (inner && (inner->scheme() == url_detail::kHttpScheme ||
                  inner->scheme() == url_detail::kHttpsScheme)) {
      return inner->origin();
    }
    return std::string(url_detail::kOpaqueOrigin);
  }
  // Schemes that are not special, and file among those that are, have no origin to compare, so the
  // result is the string "null".
  if (!special_ || s == url_detail::kFileScheme) return std::string(url_detail::kOpaqueOrigin);
  std::string out;
  out.reserve(s.size() + 3 + host().size());
  out += s;
  out += "://";
  out += host();
  return out;
}

// Encodes only what is in the set. "%" is not in the added list, so existing escapes stay intact:
// "a%20b|c" becomes "a%20b%7Cc".
std::string uri_form(std::string_view href) {
  // The C0 control set (controls and every byte outside ASCII) and what RFC 3986 never allows.
  static constexpr url_detail::EncodeSet outside_uri =
      url_detail::make_encode_set(" \"<>\\^`{|}", url_detail::kC0ControlSet);
  std::string out;
  out.reserve(href.size());
  url_detail::percent_encode(out, href, outside_uri);
  return out;
}

}  // namespace kit::core
