#include "kit/core/lines.h"

namespace kit::core {

namespace {

// The line ends of one piece, in order: the next LF, or the next CR once the rest holds no LF.
// Remembering that no LF is left keeps a piece of CR-ended lines one scan, not one per line.
class LineEnds {
 public:
  explicit LineEnds(std::string_view piece) : piece_(piece) {}

  // The position of the terminator of the line that starts at `from`, or npos.
  std::size_t after(std::size_t from) {
    if (!no_lf_) {
      const std::size_t lf = piece_.find('\n', from);
      if (lf != std::string_view::npos) return lf;
      no_lf_ = true;
    }
    return piece_.find('\r', from);
  }

 private:
  std::string_view piece_;
  bool no_lf_ = false;
};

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
  if (!dropping_) {
    partial_.append(bytes);
    out.add(partial_);
    // A line of up to `max_line` bytes may have been held: do not keep its room.
    release(partial_);
  }
  dropping_ = false;
}

void LineSplitter::feed(std::string_view piece, LineBatch& out) {
  out.reserve(out.bytes_.size() + partial_.size() + piece.size());
  LineEnds ends(piece);
  std::size_t at = 0;  // where the next line starts in `piece`
  // A line begun in earlier reads (kept, or being dropped) ends first.
  if (!partial_.empty() || dropping_) {
    const std::size_t end = ends.after(0);
    if (end == std::string_view::npos) {
      take(piece, false, out);
      return;
    }
    take(piece.substr(0, end + 1), true, out);
    at = end + 1;
  }
  // Then the piece's own lines: each run of them up to an overlong one is copied in one go,
  // since a read of short lines holds thousands.
  while (at < piece.size()) {
    const std::size_t run_begin = at;
    const std::size_t run_offset = out.bytes_.size();
    std::size_t end = ends.after(at);
    while (end != std::string_view::npos && end + 1 - at <= max_line_) {
      at = end + 1;
      out.ends_.push_back(run_offset + (at - run_begin));
      end = ends.after(at);
    }
    out.bytes_.append(piece.substr(run_begin, at - run_begin));
    if (end == std::string_view::npos) break;
    at = end + 1;  // past an overlong line, dropped whole
  }
  take(piece.substr(at), false, out);
}

void LineSplitter::finish(LineBatch& out) {
  if (!dropping_ && !partial_.empty()) out.add(partial_);
  release(partial_);
  dropping_ = false;
}

}  // namespace kit::core
