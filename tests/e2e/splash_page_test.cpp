// The embedded splash page in a real WebKit view, served by the shell's asset scheme: its two
// states, the switch between them without a reload, and what every path at the origin yields.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit/webkit.h>
#include "tests/support/param_name.h"

#include <chrono>
#include <string>

#include "config/config.h"
#include "kit/linux/webview.h"

namespace {

using Clock = std::chrono::steady_clock;
// An upper bound, not a delay: page loads, script results and polled page states each get up to 20
// seconds and go on as soon as they are there.
constexpr std::chrono::seconds load_timeout{20};

// Iterates the default main context until `done` holds or the time is up.
template <class Done>
bool spin_until(Done done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The condition is tested before the clock, so one that already holds succeeds whatever the
  // timeout.
  while (!done()) {
    if (Clock::now() > deadline) return false;
    // FALSE keeps the iteration from blocking; with TRUE, an idle main context would hold the loop
    // past its deadline.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// The display and the asset scheme are set up per suite, while each test gets its own window and
// view, so page state and the load count start afresh.
class SplashPage : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kit::platform::open_display()) << "needs a display: run under scripts/with-desktop";
    assets_ = new kit::core::AssetTable(qel::config::embedded_assets());
    // webkit_web_view_new() uses this same default context, which is how the views made in SetUp
    // come to know the scheme. The table is kept for the rest of the process, so it outlives every
    // view.
    kit::platform::register_asset_scheme(webkit_web_context_get_default(), *assets_);
  }

  void SetUp() override {
    window_ = GTK_WINDOW(gtk_window_new());
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_window_set_child(window_, GTK_WIDGET(view_));
    gtk_window_set_default_size(window_, 800, 600);
    gtk_window_present(window_);
    // Connected before any load starts, so no finish goes uncounted. The unary plus turns the
    // captureless lambda into the plain function pointer that G_CALLBACK casts.
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       // The signal also fires for earlier stages such as started and committed. A
                       // failed load ends with this event too, so the count alone proves no
                       // success and the tests check the page's content.
                       if (event == WEBKIT_LOAD_FINISHED) {
                         static_cast<SplashPage*>(self)->loads_++;
                       }
                     }),
                     this);
  }

  void TearDown() override { gtk_window_destroy(window_); }

  // Waits for the count to pass its earlier value, so a finish from a previous load cannot satisfy
  // this one.
  void load(const std::string& url) {
    const int before = loads_;
    webkit_web_view_load_uri(view_, url.c_str());
    ASSERT_TRUE(spin_until([&] { return loads_ > before; }, load_timeout)) << url;
  }

  // Runs a script in the page and returns its result as text.
  std::string eval(const std::string& script) {
    struct Pending {
      bool done = false;
      std::string value;
    } pending;
    // Makes the asynchronous call synchronous: the callback fills `pending` while spin_until below
    // runs the main context. The -1 says the script is null-terminated.
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<Pending*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) {
            char* text = jsc_value_to_string(value);
            p->value = text;
            g_free(text);
            g_object_unref(value);
          } else {
            // A script that throws gives "error: ..." as its result, so a comparison fails with
            // the reason in its message.
            p->value = std::string("error: ") + (error != nullptr ? error->message : "?");
            if (error != nullptr) g_error_free(error);
          }
          p->done = true;
        },
        &pending);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(spin_until([&] { return pending.done; }, load_timeout)) << script;
    return pending.value;
  }

  // The selector goes inside single quotes and so must contain none. If nothing matches, the
  // script throws and the "error: ..." text comes back.
  std::string display_of(const std::string& selector) {
    return eval("getComputedStyle(document.querySelector('" + selector + "')).display");
  }

  static kit::core::AssetTable* assets_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int loads_ = 0;
};

kit::core::AssetTable* SplashPage::assets_ = nullptr;

struct StateCase {
  const char* url;
  bool stopped;
};

// GoogleTest finds this by its name and prints the case readably in failure messages.
void PrintTo(const StateCase& c, std::ostream* os) {
  *os << c.url << (c.stopped ? " -> stopped" : " -> loading");
}

class SplashPageStates : public SplashPage, public testing::WithParamInterface<StateCase> {};

TEST_P(SplashPageStates, FollowTheFragment) {
  const auto& c = GetParam();
  load(c.url);
  EXPECT_EQ(eval("document.body.className"), c.stopped ? "is-stopped" : "") << c.url;
  EXPECT_EQ(display_of(".loading-line"), c.stopped ? "none" : "block") << c.url;
  EXPECT_EQ(display_of("#stopped"), c.stopped ? "block" : "none") << c.url;
}

// Only the exact, case-sensitive fragment counts: "#STOPPED" and "#stopped2" stay loading, as does
// an empty one, while a query before "#stopped" changes nothing.
INSTANTIATE_TEST_SUITE_P(Urls, SplashPageStates,
                         testing::Values(StateCase{"qel://localhost/index.html", false},
                                         StateCase{"qel://localhost/index.html#stopped", true},
                                         StateCase{"qel://localhost/index.html?x=1#stopped", true},
                                         StateCase{"qel://localhost/index.html#STOPPED", false},
                                         StateCase{"qel://localhost/index.html#stopped2", false},
                                         StateCase{"qel://localhost/index.html#", false}),
                         [](const auto& row) {
                           return qel::test::param_name(row.param.url, row.index);
                         });

TEST_F(SplashPage, SwitchesStateOnFragmentChangeWithoutReload) {
  load("qel://localhost/index.html");
  // A marker on the window object, which a reload would replace, leaving "undefined" in the check
  // at the end.
  eval("window.sameDocument = 'yes'");
  const int loads = loads_;

  eval("location.hash = '#stopped'");
  // Polled, because the page hears of a fragment change through an event that may come after the
  // script has returned.
  ASSERT_TRUE(
      spin_until([&] { return eval("document.body.className") == "is-stopped"; }, load_timeout));
  EXPECT_EQ(display_of(".loading-line"), "none");

  eval("location.hash = ''");
  ASSERT_TRUE(spin_until([&] { return eval("document.body.className").empty(); }, load_timeout));
  EXPECT_EQ(display_of(".loading-line"), "block");
  EXPECT_EQ(eval("window.sameDocument"), "yes");
  EXPECT_EQ(loads_, loads);
}

TEST_F(SplashPage, ShowsTheStoppedMessageWithTheSupportAddress) {
  load("qel://localhost/index.html#stopped");
  EXPECT_EQ(eval("document.getElementById('stopped').textContent"),
            "QEL AI stopped working in the background. Quit it and open it again; if it keeps "
            "happening, write to support@qel.ai.");
  EXPECT_EQ(eval("document.title"), "QEL AI");
  EXPECT_EQ(eval("document.querySelector('.brand .logo').textContent"), "qel.ai");
  EXPECT_EQ(eval("document.querySelector('.mark').getAttribute('aria-hidden')"), "true");
}

class SplashPagePaths : public SplashPage, public testing::WithParamInterface<const char*> {};

TEST_P(SplashPagePaths, AllYieldTheSplashPage) {
  load(GetParam());
  EXPECT_EQ(eval("document.title"), "QEL AI") << GetParam();
  EXPECT_EQ(eval("document.querySelectorAll('.brand .mark').length"), "1") << GetParam();
}

// "%69" is an encoded "i", so the last path is "index" once decoded; the ".js" path must give the
// page as well, not a script.
INSTANTIATE_TEST_SUITE_P(Requests, SplashPagePaths,
                         testing::Values("qel://localhost", "qel://localhost/",
                                         "qel://localhost/index.html", "qel://localhost/app",
                                         "qel://localhost/some/other/path.js",
                                         "qel://localhost/%69ndex"),
                         [](const auto& row) {
                           return qel::test::param_name(row.param, row.index);
                         });

}  // namespace
