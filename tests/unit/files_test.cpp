// Claiming names in a real folder: what counts as taken, what as refused, and the folder's own
// name limit.
#include "kit/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kit {
namespace {

namespace fs = std::filesystem;

TEST(ClaimFile, ClaimsOnlyWhatNothingNamesAndReportsRefusals) {
  const qel::test::TempDir dir;
  const auto& d = dir.path();
  { std::ofstream(d / "file") << "earlier"; }
  fs::create_directory(d / "folder");
  fs::create_symlink(d / "nowhere", d / "dangling");
  const auto too_long = std::string(name_limit(d).max + 1, 'x');
  struct Case {
    fs::path path;
    core::Claim claim;
  };
  const std::vector<Case> cases = {
      {d / "new.glb", core::Claim::claimed},
      {d / "new.glb", core::Claim::taken},  // the one just claimed
      {d / "file", core::Claim::taken},
      {d / "folder", core::Claim::taken},
      {d / "dangling", core::Claim::taken},
      {d / "missing" / "x.glb", core::Claim::failed},
      {d / "file" / "x.glb", core::Claim::failed},
      {d / too_long, core::Claim::failed},
  };
  for (const auto& c : cases) EXPECT_EQ(claim_file(c.path), c.claim) << c.path;
  EXPECT_EQ(qel::test::read_file(d / "new.glb"), "");
  EXPECT_EQ(qel::test::read_file(d / "file"), "earlier");
  EXPECT_FALSE(fs::exists(d / "nowhere")) << "the link was followed";
}

TEST(NameLimit, IsWhatTheFolderTakes) {
  const qel::test::TempDir dir;
  const auto limit = name_limit(dir.path());
  ASSERT_EQ(limit.unit, core::NameLimit::Unit::utf8_bytes);
  EXPECT_EQ(claim_file(dir.path() / std::string(limit.max, 'x')), core::Claim::claimed);
  EXPECT_EQ(claim_file(dir.path() / std::string(limit.max + 1, 'y')), core::Claim::failed);
  // A download's name leaves room for the partial file the web view writes first.
  const auto download = download_name_limit(dir.path());
  EXPECT_LT(download.max, limit.max);
  EXPECT_EQ(claim_file(dir.path() / (std::string(download.max, 'z') + ".wkdownload")),
            core::Claim::claimed);
}

}  // namespace
}  // namespace kit
