// Text conversion and small Win32 helpers for the kit's Windows files.
#include "win32.h"

#include <array>
#include <vector>

namespace kit::win32 {

namespace {

// GetModuleFileNameW has no way to ask for the needed size: grow until the path fits, up to
// the longest path Windows allows.
constexpr DWORD first_path_buffer = MAX_PATH;
constexpr DWORD longest_path = 32768;
// A message's inserts are numbered %1 to %99
// (https://learn.microsoft.com/windows/win32/api/winbase/nf-winbase-formatmessagew): with an
// array of as many, no insert of any message reads past its end.
constexpr std::size_t message_inserts = 99;

}  // namespace

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (needed <= 0) return {};
  std::wstring out(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), needed);
  return out;
}

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int needed =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string out(static_cast<std::size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), needed, nullptr, nullptr);
  return out;
}

std::string error_text(std::string_view what, DWORD code, std::wstring_view insert) {
  std::string out(what);
  wchar_t* message = nullptr;
  // FORMAT_MESSAGE_ARGUMENT_ARRAY: the arguments are an array of values, each insert's in the
  // place of its number; a plain insert (%1 with no format of its own) is a string.
  const std::wstring first(insert);
  const wchar_t* const none = L"";
  std::array<DWORD_PTR, message_inserts> inserts{};
  inserts.fill(reinterpret_cast<DWORD_PTR>(none));
  inserts[0] = reinterpret_cast<DWORD_PTR>(first.c_str());
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
      (insert.empty() ? FORMAT_MESSAGE_IGNORE_INSERTS : FORMAT_MESSAGE_ARGUMENT_ARRAY);
  const DWORD length =
      FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0,
                     insert.empty() ? nullptr : reinterpret_cast<va_list*>(inserts.data()));
  if (length > 0 && message != nullptr) {
    std::wstring_view text(message, length);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
      text.remove_suffix(1);
    }
    out += ": " + to_utf8(text);
  }
  if (message != nullptr) LocalFree(message);
  out += " (code " + std::to_string(code) + ")";
  return out;
}

std::wstring module_path() {
  std::vector<wchar_t> buffer(first_path_buffer);
  while (buffer.size() <= longest_path) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), size);
    if (length == 0) return {};
    if (length < size) return std::wstring(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

}  // namespace kit::win32
