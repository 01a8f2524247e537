// Splitting a byte stream into lines as the child-process facility delivers them.
//
// A line ends at the first LF of the data at hand; when the data at hand (the rest of the piece
// just read) holds no LF but a CR, it ends at that CR instead. The terminator stays in the line.
// A last piece without a terminator is a line of its own when the stream ends. A line longer than
// the splitter's limit is dropped as it streams past: at most `max_line` bytes are ever held.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kit::core {

class LineSplitter {
 public:
  using Sink = std::function<void(std::string&& line)>;

  // Lines longer than `max_line` bytes, terminator included, are dropped.
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  // Hands every line that `piece` completes to `sink`.
  void feed(std::string_view piece, const Sink& sink);
  // Ends the stream: a buffered unterminated piece is the last line.
  void finish(const Sink& sink);

  [[nodiscard]] std::size_t buffered() const { return partial_.size(); }

 private:
  void take(std::string_view bytes, bool complete, const Sink& sink);

  std::size_t max_line_;
  std::string partial_;
  bool dropping_ = false;  // inside a line that has grown past the limit
};

}  // namespace kit::core
