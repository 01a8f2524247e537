// The download handler against a real folder: names chosen and reserved, the folder's absence,
// and the reveal after a completed download only.
#include "src/webview/downloads.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/unit/fake_opener.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

class DownloadHandler : public testing::Test {
 protected:
  DownloadHandler() : downloads_(dir_.path() / "Downloads") { fs::create_directory(downloads_); }

  // Runs a requested event for a proposal and returns the event as the handler left it.
  kit::DownloadRequested request(const fs::path& proposed) {
    kit::DownloadEvent event = kit::DownloadRequested{"http://127.0.0.1/f", proposed, false};
    EXPECT_TRUE(handle_download(event, folder(), &opener_));
    return std::get<kit::DownloadRequested>(event);
  }

  // The name chosen for a proposal, checking it is reserved inside the folder.
  std::string chosen_name(const fs::path& proposed) {
    const auto chosen = request(proposed);
    EXPECT_EQ(chosen.destination.parent_path(), downloads_) << proposed;
    EXPECT_TRUE(fs::exists(chosen.destination)) << "not reserved: " << chosen.destination;
    EXPECT_TRUE(chosen.overwrite) << "the web view must be let write over the reservation";
    return chosen.destination.filename().string();
  }

  DownloadDir folder() const {
    return [dir = downloads_]() -> kit::Result<fs::path> { return dir; };
  }

  test::TempDir dir_;
  fs::path downloads_;
  test::RecordingOpener opener_;
};

TEST_F(DownloadHandler, NamesInTurnNeverTheSameTwice) {
  // Each request reserves its name at once, so requests that follow one another closely (before
  // any data arrived) still get names of their own.
  const std::vector<std::pair<fs::path, std::string>> steps = {
      {"/proposed/model.glb", "model.glb"},
      {"/proposed/model.glb", "model (2).glb"},
      {"/proposed/model.glb", "model (3).glb"},
      {"/proposed/archive.tar.gz", "archive.tar.gz"},
      {"/proposed/archive.tar.gz", "archive.tar (2).gz"},
      {"/proposed/notes", "notes"},
      {"/proposed/notes", "notes (2)"},
      {"/proposed/.bashrc", ".bashrc"},
      {"/proposed/.bashrc", ".bashrc (2)"},
      {"/proposed/draft.", "draft."},
      {"/proposed/draft.", "draft (2)."},
      {"/proposed/", "qel-rig.glb"},
      {"", "qel-rig (2).glb"},
      {"/proposed/.", "qel-rig (3).glb"},
      {"/proposed/..", "qel-rig (4).glb"},
      {"..", "qel-rig (5).glb"},
      {"/etc/passwd", "passwd"},  // only the name is kept: the file lands in Downloads
      {"/proposed/caf\xE9.glb", "caf\xEF\xBF\xBD.glb"},
  };
  for (const auto& [proposed, name] : steps) EXPECT_EQ(chosen_name(proposed), name) << proposed;
  EXPECT_TRUE(opener_.revealed.empty());
}

TEST_F(DownloadHandler, KeepsWhatIsThereAndSkipsDanglingLinks) {
  { std::ofstream(downloads_ / "model.glb") << "earlier"; }
  fs::create_symlink(dir_.path() / "nowhere", downloads_ / "model (2).glb");
  EXPECT_EQ(chosen_name("model.glb"), "model (3).glb");
  EXPECT_EQ(test::read_file(downloads_ / "model.glb"), "earlier");
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));
}

TEST_F(DownloadHandler, WithoutADownloadsFolderTheProposalStands) {
  kit::DownloadEvent event = kit::DownloadRequested{"http://127.0.0.1/f", "/home/u/x.glb", false};
  const DownloadDir missing = [] {
    return kit::Result<fs::path>(kit::fail(kit::Errc::path_unavailable, "no folder"));
  };
  EXPECT_TRUE(handle_download(event, missing, &opener_));
  const auto& left = std::get<kit::DownloadRequested>(event);
  EXPECT_EQ(left.destination, "/home/u/x.glb");
  EXPECT_FALSE(left.overwrite);
}

struct FinishedCase {
  const char* what;
  bool success;
  bool has_path;
  bool revealed;
};

TEST_F(DownloadHandler, RevealsOnlyACompletedDownload) {
  const fs::path saved = downloads_ / "model.glb";
  const std::vector<FinishedCase> cases = {
      {"completed", true, true, true},
      {"interrupted", false, false, false},
      {"interrupted, path given anyway", false, true, false},
      {"completed without a path", true, false, false},
  };
  for (const auto& c : cases) {
    for (const bool opener_works : {true, false}) {
      test::RecordingOpener opener(opener_works);
      kit::DownloadEvent event = kit::DownloadFinished{
          "http://127.0.0.1/f", c.has_path ? std::optional(saved) : std::nullopt, c.success};
      EXPECT_TRUE(handle_download(event, folder(), &opener)) << c.what;
      EXPECT_EQ(opener.revealed,
                c.revealed ? std::vector<fs::path>{saved} : std::vector<fs::path>{})
          << c.what;
    }
  }
}

}  // namespace
}  // namespace qel
