// How start-up ends when the configuration does not hold, on the fake window shell: the real ones
// would also show the line in a dialog where no terminal shows it, which the end-to-end tests
// (Linux) and the Windows tests close as a user would.
#include <gtest/gtest.h>

#include "config/config.h"
#include "src/app.h"

namespace qel {
namespace {

TEST(StartupDeathTest, AVersionThatDoesNotParseEndsWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  config::Settings settings;
  settings.version = "not-a-version";
  EXPECT_EXIT(start(settings), testing::ExitedWithCode(101),
              "^the generated application context failed during creation: invalid version "
              "\"not-a-version\"\n$");
}

}  // namespace
}  // namespace qel
