// An opener that records what it is handed instead of starting anything.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kit/opener.h"

namespace qel::test {

// Each kind of call has its own list, filled in call order, and a test reads these lists directly.
// The answer is fixed at construction.
class RecordingOpener final : public kit::Opener {
 public:
  explicit RecordingOpener(bool succeed = true) : succeed_(succeed) {}

  kit::Result<void> open_url(std::string_view url) override {
    opened.emplace_back(url);
    return answer();
  }
  kit::Result<void> reveal_item_in_dir(const std::filesystem::path& path) override {
    revealed.push_back(path);
    return answer();
  }
  kit::Result<void> notify(std::string_view text) override {
    told.emplace_back(text);
    return answer();
  }

  std::vector<std::string> opened;
  std::vector<std::filesystem::path> revealed;
  std::vector<std::string> told;

 private:
  // Asked only after the call is recorded, so a failing opener still shows what it was handed. The
  // error is the same for all three methods.
  [[nodiscard]] kit::Result<void> answer() const {
    if (succeed_) return {};
    return kit::fail(kit::Errc::spawn_failed, "no handler");
  }
  bool succeed_;
};

}  // namespace qel::test
