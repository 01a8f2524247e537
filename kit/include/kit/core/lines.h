// Splitting a byte stream into lines as the child-process facility delivers them.
//
// A line ends at the first LF of the data at hand; when the data at hand (the rest of the piece
// just read) holds no LF but a CR, it ends at that CR instead. The terminator stays in the line.
// A last piece without a terminator is a line of its own when the stream ends. A line longer than
// the splitter's limit is dropped as it streams past: at most `max_line` bytes are ever held.
//
// The lines one read completes are gathered in one `LineBatch`: one buffer and the offsets where
// the lines end, so that a read of thousands of short lines costs a few allocations, not one
// per line.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace kit::core {

// Complete lines in order, back to back in one buffer; iterating gives each line with its
// terminator, exactly as the splitter cut it.
class LineBatch {
 public:
  class Iterator {
   public:
    // Each line is handed out as a view, not a reference: a forward range, an input iterator.
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string_view;
    using reference = std::string_view;
    using pointer = void;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    Iterator(const LineBatch* batch, std::size_t index) : batch_(batch), index_(index) {}

    value_type operator*() const { return (*batch_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const Iterator&, const Iterator&) = default;

   private:
    const LineBatch* batch_ = nullptr;
    std::size_t index_ = 0;
  };

  // Appends one complete line.
  void add(std::string_view line) {
    bytes_.append(line);
    ends_.push_back(bytes_.size());
  }
  // Makes room for `bytes` bytes of lines in all, so that filling the batch allocates once.
  void reserve(std::size_t bytes) { bytes_.reserve(bytes); }

  [[nodiscard]] bool empty() const { return ends_.empty(); }
  // The number of lines.
  [[nodiscard]] std::size_t size() const { return ends_.size(); }
  // Every line back to back.
  [[nodiscard]] std::string_view bytes() const { return bytes_; }
  [[nodiscard]] std::string_view operator[](std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(bytes_).substr(begin, ends_[index] - begin);
  }
  [[nodiscard]] Iterator begin() const { return {this, 0}; }
  [[nodiscard]] Iterator end() const { return {this, ends_.size()}; }

 private:
  // The splitter appends a run of whole lines with one copy.
  friend class LineSplitter;

  std::string bytes_;
  std::vector<std::size_t> ends_;  // offset just past each line
};

class LineSplitter {
 public:
  // Lines longer than `max_line` bytes, terminator included, are dropped.
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  // Adds every line that `piece` completes to `out`, in order.
  void feed(std::string_view piece, LineBatch& out);
  // Ends the stream: a buffered unterminated piece is the last line.
  void finish(LineBatch& out);

  [[nodiscard]] std::size_t buffered() const { return partial_.size(); }

 private:
  void take(std::string_view bytes, bool complete, LineBatch& out);

  std::size_t max_line_;
  std::string partial_;
  bool dropping_ = false;  // inside a line that has grown past the limit
};

}  // namespace kit::core
