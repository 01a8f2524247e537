// Small helpers shared by the Win32 files of the kit: text conversion between UTF-8 and UTF-16,
// owned handles and error texts. Internal to kit/windows.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

namespace kit::win32 {

// UTF-8 to UTF-16; ill-formed input becomes U+FFFD.
[[nodiscard]] std::wstring to_wide(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
[[nodiscard]] std::string to_utf8(std::wstring_view text);
// "what: <system message> (code N)" for a Win32 error code. Where the system's message has
// inserts ("Bad EXE format for %1."), the first is `insert` (a file's name, say) and the others
// are left empty; without an insert the message is taken as it is written.
[[nodiscard]] std::string error_text(std::string_view what, DWORD code = GetLastError(),
                                     std::wstring_view insert = {});

// A kernel handle closed on destruction. INVALID_HANDLE_VALUE and null both mean "none".
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] explicit operator bool() const {
    return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE;
  }
  [[nodiscard]] HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) noexcept {
    if (*this) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The full path of the running executable, as the loader reports it (any length).
[[nodiscard]] std::wstring module_path();

}  // namespace kit::win32
