// What the start-up says about the web engine's sandbox: a reason and what to do where the
// system refuses what the sandbox needs, and nothing where it can start or the probe cannot
// tell, since then the engine tries for itself and the program must not refuse to start on a
// guess.
#include "kit/core/web_sandbox.h"

#include <gtest/gtest.h>

#include <string>

namespace kit::core {
namespace {

struct Case {
  SandboxProbe probe;
  const char* reason;  // what the text names as the cause; null when the program starts
};

TEST(WebSandbox, RefusesToStartOnlyWhereTheSystemRefusesTheSandbox) {
  const Case cases[] = {
      {SandboxProbe::not_used, nullptr},
      {SandboxProbe::available, nullptr},
      {SandboxProbe::unknown, nullptr},
      {SandboxProbe::no_namespaces_left, "allows no more user namespaces"},
      {SandboxProbe::namespaces_refused, "does not let programs make user namespaces"},
      {SandboxProbe::id_map_refused, "make user namespaces but not use them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.probe));
    const auto refusal = sandbox_refusal(c.probe);
    if (c.reason == nullptr) {
      EXPECT_FALSE(refusal.has_value()) << *refusal;
      continue;
    }
    ASSERT_TRUE(refusal.has_value());
    EXPECT_NE(refusal->find("sandbox"), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find(c.reason), std::string::npos) << *refusal;
    // What the user can do about it, and how on the system that restricts it by default.
    EXPECT_NE(refusal->find("Ask the system's administrator to allow unprivileged user "
                            "namespaces"),
              std::string::npos)
        << *refusal;
    EXPECT_NE(refusal->find("AppArmor profile"), std::string::npos) << *refusal;
  }
}

}  // namespace
}  // namespace kit::core
