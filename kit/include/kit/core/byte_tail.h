// The last N bytes of a stream, kept in a fixed-size buffer however much passes through.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kit::core {

class ByteTail {
 public:
  explicit ByteTail(std::size_t capacity) : capacity_(capacity) { buffer_.reserve(capacity); }

  void append(std::string_view bytes) {
    if (bytes.size() >= capacity_) {
      buffer_.assign(bytes.substr(bytes.size() - capacity_));
      return;
    }
    const std::size_t keep = capacity_ - bytes.size();
    if (buffer_.size() > keep) buffer_.erase(0, buffer_.size() - keep);
    buffer_.append(bytes);
  }

  [[nodiscard]] std::string_view bytes() const { return buffer_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::string buffer_;
};

}  // namespace kit::core
