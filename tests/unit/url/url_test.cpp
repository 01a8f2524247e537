// Cases the web-platform-tests data cannot express: raw bytes, limits and the accessors' views.
#include <gtest/gtest.h>

#include "kit/core/url.h"

namespace kit::core {
namespace {

TEST(Url, Placeholder) {
  EXPECT_TRUE(parse_url("http://a/").has_value());
}

}  // namespace
}  // namespace kit::core
