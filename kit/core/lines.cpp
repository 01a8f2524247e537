#include "kit/core/lines.h"

namespace kit::core {

namespace {

// Where the first line of `piece` ends (its terminator's position), or npos when none does.
std::size_t line_end(std::string_view piece) {
  const std::size_t lf = piece.find('\n');
  return lf != std::string_view::npos ? lf : piece.find('\r');
}

void release(std::string& text) {
  text.clear();
  text.shrink_to_fit();
}

}  // namespace

void LineSplitter::take(std::string_view bytes, bool complete, LineBatch& out) {
  if (!dropping_ && partial_.size() + bytes.size() > max_line_) {
    dropping_ = true;
    release(partial_);
  }
  if (!complete) {
    if (!dropping_) partial_.append(bytes);
    return;
  }
  if (dropping_) {
    dropping_ = false;
  } else if (partial_.empty()) {
    // The usual case: the whole line is in the piece at hand, copied once into the batch.
    out.add(bytes);
  } else {
    partial_.append(bytes);
    out.add(partial_);
    // A line of up to `max_line` bytes may have been held: do not keep its room.
    release(partial_);
  }
}

void LineSplitter::feed(std::string_view piece, LineBatch& out) {
  out.reserve(out.bytes().size() + partial_.size() + piece.size());
  while (!piece.empty()) {
    const std::size_t end = line_end(piece);
    if (end == std::string_view::npos) {
      take(piece, false, out);
      return;
    }
    take(piece.substr(0, end + 1), true, out);
    piece.remove_prefix(end + 1);
  }
}

void LineSplitter::finish(LineBatch& out) {
  if (!dropping_ && !partial_.empty()) out.add(partial_);
  release(partial_);
  dropping_ = false;
}

}  // namespace kit::core
