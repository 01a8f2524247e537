#include "kit/core/lines.h"

namespace kit::core {

void LineSplitter::take(std::string_view bytes, bool complete, const Sink& sink) {
  if (!dropping_ && partial_.size() + bytes.size() > max_line_) {
    dropping_ = true;
    partial_.clear();
    partial_.shrink_to_fit();
  }
  if (!dropping_) partial_.append(bytes);
  if (!complete) return;
  if (!dropping_) {
    std::string line;
    line.swap(partial_);
    sink(std::move(line));
  }
  dropping_ = false;
}

void LineSplitter::feed(std::string_view piece, const Sink& sink) {
  while (!piece.empty()) {
    std::size_t end = piece.find('\n');
    if (end == std::string_view::npos) end = piece.find('\r');
    if (end == std::string_view::npos) {
      take(piece, false, sink);
      return;
    }
    take(piece.substr(0, end + 1), true, sink);
    piece.remove_prefix(end + 1);
  }
}

void LineSplitter::finish(const Sink& sink) {
  if (!dropping_ && !partial_.empty()) {
    std::string line;
    line.swap(partial_);
    sink(std::move(line));
  }
  partial_.clear();
  dropping_ = false;
}

}  // namespace kit::core
