// The download handler against a real folder: names chosen, shortened and reserved, folders that
// refuse them, the folder's absence, and the reveal after a completed download only.
#include "src/webview/downloads.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/core/text.h"
#include "kit/files.h"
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

  // The folder as the handler sees it: the test's folder with its real name limit, or with a
  // limit it claims and does not have.
  DownloadDir folder(std::optional<kit::core::NameLimit> limit = std::nullopt) const {
    return [dir = downloads_, limit]() -> kit::Result<DownloadFolder> {
      return DownloadFolder{dir, limit ? *limit : kit::download_name_limit(dir)};
    };
  }

  // Collects the handler's lines.
  ReportLine recorder() {
    return [this](std::string_view line) { reported_.emplace_back(line); };
  }

  test::TempDir dir_;
  fs::path downloads_;
  test::RecordingOpener opener_;
  std::vector<std::string> reported_;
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

// Without a Downloads folder the download goes to the folder the web view proposed, under a name
// claimed there like any other: a file of that name is the user's, never the download's.
TEST_F(DownloadHandler, WithoutADownloadsFolderTheProposedFolderGetsAFreeName) {
  const DownloadDir missing = [] {
    return kit::Result<DownloadFolder>(kit::fail(kit::Errc::path_unavailable, "no folder"));
  };
  const auto home = dir_.path() / "home";
  fs::create_directory(home);
  { std::ofstream(home / "report.txt", std::ios::binary) << "the user's"; }
  for (const auto& dir : {missing, DownloadDir{}}) {
    kit::DownloadEvent event =
        kit::DownloadRequested{"http://127.0.0.1/f", home / "report.txt", false};
    EXPECT_TRUE(handle_download(event, dir, &opener_, recorder()));
    const auto& left = std::get<kit::DownloadRequested>(event);
    EXPECT_EQ(left.destination.parent_path(), home);
    EXPECT_NE(left.destination.filename(), "report.txt");
    EXPECT_TRUE(fs::exists(left.destination)) << "not reserved: " << left.destination;
    EXPECT_TRUE(left.overwrite);
  }
  EXPECT_TRUE(fs::exists(home / "report (2).txt"));
  EXPECT_TRUE(fs::exists(home / "report (3).txt"));
  EXPECT_EQ(test::read_file(home / "report.txt"), "the user's");
  EXPECT_EQ(reported_, std::vector<std::string>{});
  EXPECT_EQ(opener_.told, std::vector<std::string>{});

  // A proposal with no folder to claim a name in is refused, and says so.
  for (const fs::path proposed : {"report.txt", ""}) {
    reported_.clear();
    kit::DownloadEvent event = kit::DownloadRequested{"http://127.0.0.1/f", proposed, false};
    EXPECT_FALSE(handle_download(event, missing, &opener_, recorder())) << proposed;
    EXPECT_FALSE(std::get<kit::DownloadRequested>(event).overwrite);
    EXPECT_EQ(reported_, std::vector<std::string>{std::string(download_unplaced_line)});
  }
  EXPECT_EQ(opener_.told, (std::vector<std::string>{std::string(download_unplaced_notice),
                                                    std::string(download_unplaced_notice)}));
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(DownloadHandler, NamesLongerThanTheFolderTakesAreShortened) {
  const auto limit = kit::download_name_limit(downloads_);
  ASSERT_EQ(limit.unit, kit::core::NameLimit::Unit::utf8_bytes);
  ASSERT_LT(limit.max, 300U) << "the test needs a folder with a name limit under 300 bytes";
  const std::string e_acute = "\xC3\xA9";
  const std::vector<std::pair<std::string, std::string>> steps = {
      // proposed name, the start it must keep
      {repeat("a", 300), "aaaa"},
      {repeat("b", 300) + ".glb", "bbbb"},
      {repeat("b", 300) + ".glb", "bbbb"},  // the second needs its number too
      {repeat(e_acute, 150) + ".glb", repeat(e_acute, 4)},
      {repeat(e_acute, 150) + ".glb", repeat(e_acute, 4)},
  };
  std::set<std::string> names;
  for (const auto& [proposed, start] : steps) {
    const auto name = chosen_name("/proposed/" + proposed);
    EXPECT_LE(name.size(), limit.max) << name;
    EXPECT_EQ(name.rfind(start, 0), 0U) << name;
    if (proposed.ends_with(".glb")) {
      EXPECT_TRUE(name.ends_with(".glb")) << name;
    }
    EXPECT_EQ(kit::core::decode_utf8_lossy(name), name) << "a character was cut: " << name;
    EXPECT_TRUE(names.insert(name).second) << "chosen twice: " << name;
  }
  EXPECT_TRUE(names.contains(repeat("b", limit.max - 4 - 4) + " (2).glb"));
}

TEST_F(DownloadHandler, ANameTheFolderRefusesGetsTheDefaultName) {
  // A folder whose file system takes shorter names than it said: the long name is refused with
  // "name too long", which must not pass for a free name.
  const kit::core::NameLimit wrong{4096, kit::core::NameLimit::Unit::utf8_bytes};
  for (const char* expected : {"qel-rig.glb", "qel-rig (2).glb"}) {
    kit::DownloadEvent event = kit::DownloadRequested{
        "http://127.0.0.1/f", "/proposed/" + repeat("c", 300) + ".glb", false};
    EXPECT_TRUE(handle_download(event, folder(wrong), &opener_));
    const auto& chosen = std::get<kit::DownloadRequested>(event);
    EXPECT_EQ(chosen.destination, downloads_ / expected);
    EXPECT_TRUE(fs::exists(chosen.destination));
    EXPECT_TRUE(chosen.overwrite);
  }
}

TEST_F(DownloadHandler, AFolderThatTakesNoFileRefusesTheDownloadAndSaysSo) {
  // Gone after it was found, not a folder at all, or read-only: no name can be reserved there,
  // and the web view must not be sent to write a file it cannot create.
  { std::ofstream(dir_.path() / "a-file") << "x"; }
  const auto read_only = dir_.path() / "read-only";
  fs::create_directory(read_only);
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  const bool permissions_hold = geteuid() != 0;  // root writes into a read-only folder
  std::vector<fs::path> folders = {dir_.path() / "gone", dir_.path() / "a-file"};
  if (permissions_hold) folders.push_back(read_only);
  for (const auto& where : folders) {
    reported_.clear();
    opener_.told.clear();
    const DownloadDir unusable = [where]() -> kit::Result<DownloadFolder> {
      return DownloadFolder{where, {255, kit::core::NameLimit::Unit::utf8_bytes}};
    };
    kit::DownloadEvent event = kit::DownloadRequested{"http://127.0.0.1/f", "/p/x.glb", false};
    EXPECT_FALSE(handle_download(event, unusable, &opener_, recorder())) << where;
    const auto& left = std::get<kit::DownloadRequested>(event);
    EXPECT_EQ(left.destination, "/p/x.glb");
    EXPECT_FALSE(left.overwrite);
    EXPECT_EQ(reported_,
              std::vector<std::string>{std::string(download_refused_prefix) + where.string() +
                                       std::string(download_refused_reason)});
    EXPECT_EQ(opener_.told,
              std::vector<std::string>{std::string(download_refused_notice_prefix) +
                                       where.string() + std::string(download_refused_notice_end)});
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "gone"));
  fs::permissions(read_only, fs::perms::owner_all);
}

struct FinishedCase {
  const char* what;
  bool success;
  bool has_path;
  bool revealed;
  bool reported;  // "did not complete"
};

TEST_F(DownloadHandler, RevealsOnlyACompletedDownloadAndReportsOneThatFailed) {
  const fs::path saved = downloads_ / "model.glb";
  const std::vector<FinishedCase> cases = {
      {"completed", true, true, true, false},
      {"interrupted", false, false, false, true},
      {"interrupted, path given anyway", false, true, false, true},
      {"completed without a path", true, false, false, false},
  };
  for (const auto& c : cases) {
    for (const bool opener_works : {true, false}) {
      test::RecordingOpener opener(opener_works);
      kit::DownloadEvent event = kit::DownloadFinished{
          "http://127.0.0.1/f", c.has_path ? std::optional(saved) : std::nullopt, c.success};
      reported_.clear();
      EXPECT_TRUE(handle_download(event, folder(), &opener, recorder())) << c.what;
      EXPECT_EQ(opener.revealed,
                c.revealed ? std::vector<fs::path>{saved} : std::vector<fs::path>{})
          << c.what;
      EXPECT_EQ(reported_, c.reported ? std::vector<std::string>{std::string(download_failed_line)}
                                      : std::vector<std::string>{})
          << c.what;
      EXPECT_EQ(opener.told, c.reported
                                 ? std::vector<std::string>{std::string(download_failed_notice)}
                                 : std::vector<std::string>{})
          << c.what;
    }
  }
}

// A download that ends without completing, or is still going when the program ends, leaves
// nothing behind: the next download of that name gets the name itself again.
TEST_F(DownloadHandler, AnUnfinishedDownloadLeavesNoFileBehind) {
  DownloadReservations reservations;
  const auto request_kept = [&](const fs::path& proposed) {
    kit::DownloadEvent event = kit::DownloadRequested{"http://127.0.0.1/f", proposed, false};
    EXPECT_TRUE(handle_download(event, folder(), &opener_, {}, &reservations));
    return std::get<kit::DownloadRequested>(event).destination;
  };
  const auto finish = [&](const fs::path& destination, bool success) {
    kit::DownloadEvent event = kit::DownloadFinished{
        "http://127.0.0.1/f", success ? std::optional(destination) : std::nullopt, success,
        destination};
    EXPECT_TRUE(handle_download(event, folder(), &opener_, {}, &reservations));
  };

  // Cancelled or interrupted: the reservation goes, and the name is free again.
  const auto first = request_kept("report.txt");
  ASSERT_EQ(first, downloads_ / "report.txt");
  finish(first, false);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(request_kept("report.txt"), first) << "the name is free again";

  // Completed: the file stays, and the name is taken from then on.
  { std::ofstream(first, std::ios::binary) << "all of it"; }
  finish(first, true);
  EXPECT_TRUE(fs::exists(first));
  finish(first, false);  // a second end of the same download changes nothing
  EXPECT_TRUE(fs::exists(first));
  const auto second = request_kept("report.txt");
  EXPECT_EQ(second, downloads_ / "report (2).txt");

  // A reservation that something filled is never thrown away, whatever end it is said to have.
  const auto filled = request_kept("filled.txt");
  { std::ofstream(filled, std::ios::binary) << "bytes"; }
  finish(filled, false);
  EXPECT_TRUE(fs::exists(filled));

  // Still going at the end: released while empty; a filled one and a file the handler did not
  // reserve stay.
  const auto third = request_kept("report.txt");
  { std::ofstream(third, std::ios::binary) << "written before the end"; }
  const fs::path users = downloads_ / "kept.txt";
  { std::ofstream(users, std::ios::binary) << "the user's"; }
  finish(users, false);
  reservations.release_all();
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(third));
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(users));
}

// In a folder of Windows rules, a name Windows would take for a device or change is mended.
TEST_F(DownloadHandler, NamesFollowTheFoldersRules) {
  auto limit = kit::download_name_limit(downloads_);
  limit.rules = kit::core::NameLimit::Rules::windows;
  for (const auto& [proposed, name] :
       {std::pair{"NUL.txt", "_NUL.txt"}, std::pair{"report.txt.", "report.txt"},
        std::pair{"a:b?.txt", "a_b_.txt"}, std::pair{"...", "qel-rig.glb"}}) {
    kit::DownloadEvent event = kit::DownloadRequested{"http://127.0.0.1/f", proposed, false};
    EXPECT_TRUE(handle_download(event, folder(limit), &opener_));
    EXPECT_EQ(std::get<kit::DownloadRequested>(event).destination, downloads_ / name) << proposed;
  }
}

}  // namespace
}  // namespace qel
