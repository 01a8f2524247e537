// Small helpers of the Windows tests and their probe programs: text between UTF-8 and UTF-16,
// hex for passing arbitrary bytes through a line, and the folder of the running program (where
// the build puts every test program beside the others).
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qel::test {

// UTF-16 to UTF-8.
inline std::string utf8(std::wstring_view text) {
  std::string out(text.size() * 3, '\0');
  out.resize(static_cast<std::size_t>(
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                          static_cast<int>(out.size()), nullptr, nullptr)));
  return out;
}

// UTF-8 to UTF-16.
inline std::wstring wide(std::string_view text) {
  std::wstring out(text.size(), L'\0');
  out.resize(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(),
                                                          static_cast<int>(text.size()), out.data(),
                                                          static_cast<int>(out.size()))));
  return out;
}

// Each byte as two lower-case hex digits.
inline std::string hex(std::string_view bytes) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xF]);
  }
  return out;
}

// The folder of the running program (a path of any length).
inline std::filesystem::path own_dir() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return std::filesystem::path(path).parent_path();
}

}  // namespace qel::test
