// A program on the real Windows kit for the single-instance tests: the single-instance plugin
// and one plain window labelled "main", titled "<identifier> main". Each hand-off it receives
// is appended to the file named by QEL_PROBE_RESULTS as one line, the working directory and
// then each argument in hex, separated by commas, and brings the window to the front as the
// application does. The identifier comes from QEL_PROBE_ID.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kit/kit.h"
#include "kit/single_instance.h"
#include "support.h"

namespace {

using namespace qel::test;

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

int main() {
  const std::string id = variable("QEL_PROBE_ID");
  const std::string results = variable("QEL_PROBE_RESULTS");
  if (id.empty() || results.empty()) return 2;

  kit::Builder builder;
  builder.plugin(std::make_unique<kit::SingleInstance>(
      [results](const kit::AppHandle& app, std::vector<std::string> args, std::string cwd) {
        {
          std::ofstream out(results, std::ios::binary | std::ios::app);
          out << hex(cwd);
          for (const auto& arg : args) out << ',' << hex(arg);
          out << '\n';
        }
        if (const auto window = app.get_window("main")) {
          (void)window->unminimize();
          (void)window->show();
          (void)window->set_focus();
        }
      }));
  builder.setup([id](const kit::AppHandle& app) -> kit::Result<void> {
    kit::WindowConfig window;
    window.label = "main";
    window.title = id + " main";
    window.url = "about:blank";
    window.inner_size = {320, 200};
    auto made = app.create_window(window);
    if (!made) return std::unexpected(made.error());
    return {};
  });
  kit::Context context;
  context.identity = {"probe", "1.0.0", id};
  context.support_address = "probe@example.test";
  auto app = builder.build(std::move(context));
  if (!app) return 101;
  return app->run_and_return([](const kit::AppHandle&, const kit::RunEvent&) {});
}
