// Domain to ASCII for domains with non-ASCII code points: UTS #46 ToASCII through ICU's IDNA,
// with the flags the WHATWG URL Standard (section 3.3) asks for.
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "url_internal.h"

namespace kit::core::url_detail {
namespace {

// UTS #46 with CheckBidi, CheckJoiners and nontransitional processing; UseSTD3ASCIIRules off.
constexpr std::uint32_t kIdnaOptions = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                       UIDNA_NONTRANSITIONAL_TO_ASCII |
                                       UIDNA_NONTRANSITIONAL_TO_UNICODE;

// ICU cannot switch CheckHyphens and VerifyDnsLength off, so their errors are ignored.
constexpr std::uint32_t kHyphenErrors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
constexpr std::uint32_t kLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
constexpr std::uint32_t kIgnoredErrors = kHyphenErrors | kLengthErrors;

constexpr std::string_view kAcePrefix = "xn--";
constexpr std::size_t kInitialOutputCapacity = 256;

// UTS #46 mapping changes since Unicode 15.0 (the version of ICU 72's table) for code points
// that Unicode 15.0 already assigned: applied before ICU's own mapping so that the result
// follows the current UTS #46 table. kIgnored marks a code point that is now dropped.
constexpr UChar32 kIgnored = -1;
struct Change {
  UChar32 code_point;
  UChar32 mapping;
};
constexpr std::array<Change, 71> kChanges = {{
    {0x04C0, 0x04CF},    {0x10A0, 0x2D00},    {0x10A1, 0x2D01},    {0x10A2, 0x2D02},
    {0x10A3, 0x2D03},    {0x10A4, 0x2D04},    {0x10A5, 0x2D05},    {0x10A6, 0x2D06},
    {0x10A7, 0x2D07},    {0x10A8, 0x2D08},    {0x10A9, 0x2D09},    {0x10AA, 0x2D0A},
    {0x10AB, 0x2D0B},    {0x10AC, 0x2D0C},    {0x10AD, 0x2D0D},    {0x10AE, 0x2D0E},
    {0x10AF, 0x2D0F},    {0x10B0, 0x2D10},    {0x10B1, 0x2D11},    {0x10B2, 0x2D12},
    {0x10B3, 0x2D13},    {0x10B4, 0x2D14},    {0x10B5, 0x2D15},    {0x10B6, 0x2D16},
    {0x10B7, 0x2D17},    {0x10B8, 0x2D18},    {0x10B9, 0x2D19},    {0x10BA, 0x2D1A},
    {0x10BB, 0x2D1B},    {0x10BC, 0x2D1C},    {0x10BD, 0x2D1D},    {0x10BE, 0x2D1E},
    {0x10BF, 0x2D1F},    {0x10C0, 0x2D20},    {0x10C1, 0x2D21},    {0x10C2, 0x2D22},
    {0x10C3, 0x2D23},    {0x10C4, 0x2D24},    {0x10C5, 0x2D25},    {0x115F, kIgnored},
    {0x1160, kIgnored},  {0x17B4, kIgnored},  {0x17B5, kIgnored},  {0x180E, kIgnored},
    {0x1E9E, 0x00DF},    {0x2061, kIgnored},  {0x2062, kIgnored},  {0x2063, kIgnored},
    {0x206A, kIgnored},  {0x206B, kIgnored},  {0x206C, kIgnored},  {0x206D, kIgnored},
    {0x206E, kIgnored},  {0x206F, kIgnored},  {0x2132, 0x214E},    {0x2183, 0x2184},
    {0x3164, kIgnored},  {0xFFA0, kIgnored},  {0x1D173, kIgnored}, {0x1D174, kIgnored},
    {0x1D175, kIgnored}, {0x1D176, kIgnored}, {0x1D177, kIgnored}, {0x1D178, kIgnored},
    {0x1D179, kIgnored}, {0x1D17A, kIgnored}, {0x2F868, 0x36FC},   {0x2F874, 0x5F53},
    {0x2F91F, 0x243AB},  {0x2F95F, 0x7AEE},   {0x2F9BF, 0x45D7},
}};
constexpr UChar32 kFirstChanged = 0x04C0;

const UIDNA* idna() {
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(kIdnaOptions, &status);
  }();
  return instance;
}

// Rewrites `in` with the mapping changes into `out`; false when nothing changed.
bool apply_changes(std::string_view in, std::string& out) {
  bool changed = false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(in.data());
  const auto length = static_cast<std::int32_t>(in.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);  // NOLINT(bugprone-inc-dec-in-conditions): ICU's macro
    const Change* found = nullptr;
    if (c >= kFirstChanged) {
      const auto* it = std::lower_bound(
          kChanges.begin(), kChanges.end(), c,
          [](const Change& change, UChar32 value) { return change.code_point < value; });
      if (it != kChanges.end() && it->code_point == c) found = it;
    }
    if (found == nullptr) {
      out.append(in.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    changed = true;
    if (found->mapping == kIgnored) continue;
    // The table holds valid scalar values, so the unchecked append is safe.
    std::uint8_t buffer[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, found->mapping);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  }
  return changed;
}

using IdnaCall = std::int32_t (*)(const UIDNA*, const char*, std::int32_t, char*, std::int32_t,
                                  UIDNAInfo*, UErrorCode*);

// Runs an ICU conversion into `out`, growing it as needed; returns ICU's error bits, or
// all bits set when ICU itself failed.
std::uint32_t run_idna(IdnaCall call, std::string_view in, std::string& out) {
  out.resize(std::max(out.capacity(), kInitialOutputCapacity));
  for (;;) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t n = call(idna(), in.data(), static_cast<std::int32_t>(in.size()), out.data(),
                                static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return ~std::uint32_t{0};
    out.resize(static_cast<std::size_t>(n));
    return info.errors;
  }
}

// Since UTS #46 15.1 a label may not begin with "xn--" after decoding even with CheckHyphens
// off; ICU 72 folds that case into its hyphen errors, so look at the decoded labels.
bool has_ace_prefix_after_decoding(std::string_view domain) {
  thread_local std::string unicode;
  if (run_idna(uidna_nameToUnicodeUTF8, domain, unicode) == ~std::uint32_t{0}) return true;
  std::string_view rest = unicode;
  for (;;) {
    const std::size_t dot = rest.find('.');
    if (rest.substr(0, dot).starts_with(kAcePrefix)) return true;
    if (dot == std::string_view::npos) return false;
    rest.remove_prefix(dot + 1);
  }
}

}  // namespace

bool unicode_domain_to_ascii(std::string_view domain, std::string& out) {
  if (idna() == nullptr) return false;
  thread_local std::string changed;
  changed.clear();
  if (apply_changes(domain, changed)) domain = changed;

  thread_local std::string ascii;
  const std::uint32_t errors = run_idna(uidna_nameToASCII_UTF8, domain, ascii);
  if ((errors & ~kIgnoredErrors) != 0) return false;
  if ((errors & UIDNA_ERROR_HYPHEN_3_4) != 0 && has_ace_prefix_after_decoding(domain)) {
    return false;
  }
  out += ascii;
  return true;
}

}  // namespace kit::core::url_detail
