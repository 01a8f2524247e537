// A test program built on the kit with the application's own main window: its navigation
// policy, download handler and opener, but started on a page of the test's local server and
// with the web view's traffic sent through the test's recording proxy. It writes what the
// window does on its standard output, and takes lines from a FIFO: "navigate URL" starts one of
// the shell's own navigations, "call BODY" runs BODY as an async function in the page and
// writes "result " and what it returned. A page's "leave this page?" prompt is the window's own
// question, which the tests answer as a user does.
//
// Usage: policy_shell START_URL PROXY_PORT COMMAND_FIFO
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <array>
#include <cstdio>
#include <string>

#include "kit/linux/webview.h"
#include "kit/opener.h"
#include "src/app.h"
#include "src/webview/downloads.h"

namespace {

struct Shell {
  std::string start_url;
  std::string proxy_port;
  std::string fifo;
  kit::AppHandle* app = nullptr;
  std::string pending;
  WebKitWebView* view = nullptr;
};

Shell shell;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer /*data*/) noexcept {
  if (event == WEBKIT_LOAD_COMMITTED)
    say(std::string("committed ") + webkit_web_view_get_uri(view));
}

gboolean on_load_failed(WebKitWebView* /*view*/, WebKitLoadEvent /*event*/, const char* uri,
                        GError* error, gpointer /*data*/) noexcept {
  say(std::string("failed ") + (uri != nullptr ? uri : "") + " " +
      (error != nullptr ? error->message : ""));
  return FALSE;
}

void on_called(GObject* source, GAsyncResult* result, gpointer /*data*/) noexcept {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    say(std::string("result error ") + (error != nullptr ? error->message : ""));
    if (error != nullptr) g_error_free(error);
    return;
  }
  char* text = jsc_value_to_string(value);
  say(std::string("result ") + (text != nullptr ? text : ""));
  g_free(text);
  g_object_unref(value);
}

gboolean on_command(gint fd, GIOCondition /*condition*/, gpointer /*data*/) noexcept {
  try {
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return G_SOURCE_CONTINUE;
    shell.pending.append(buffer, static_cast<std::size_t>(got));
    for (auto end = shell.pending.find('\n'); end != std::string::npos;
         end = shell.pending.find('\n')) {
      const std::string line = shell.pending.substr(0, end);
      shell.pending.erase(0, end + 1);
      const std::string call = "call ";
      if (line.rfind(call, 0) == 0 && shell.view != nullptr) {
        const std::string body = line.substr(call.size());
        webkit_web_view_call_async_javascript_function(
            shell.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr, on_called, nullptr);
        continue;
      }
      const std::string verb = "navigate ";
      if (line.rfind(verb, 0) != 0) continue;
      const auto window = shell.app->get_window(qel::main_window_label);
      const auto done = window ? window->navigate(line.substr(verb.size()))
                               : kit::Result<void>(kit::fail(kit::Errc::window_gone, "none"));
      say(done ? "navigate ok" : "navigate refused");
    }
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
  return G_SOURCE_CONTINUE;
}

kit::Result<void> setup(const kit::AppHandle& app) {
  static kit::AppHandle handle = app;
  shell.app = &handle;

  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(
      ("http://127.0.0.1:" + shell.proxy_port).c_str(),
      std::array<const char*, 3>{"127.0.0.1", "localhost", nullptr}.data());
  webkit_network_session_set_proxy_settings(kit::platform::profile_session(app.context().identity),
                                            WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);

  auto config = qel::main_window_config(app);
  config.url = shell.start_url;
  config.on_download = [inner = config.on_download](kit::DownloadEvent& event) {
    const bool answer = inner(event);
    if (const auto* r = std::get_if<kit::DownloadRequested>(&event)) {
      say("download requested " + r->destination.string());
    } else if (const auto* f = std::get_if<kit::DownloadFinished>(&event)) {
      say(f->success && f->path ? "download finished ok " + f->path->string()
                                : std::string("download finished failed"));
    }
    return answer;
  };
  auto window = app.create_window(config);
  if (!window) return std::unexpected(window.error());

  GListModel* toplevels = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto* each = GTK_WINDOW(g_list_model_get_item(toplevels, i));
    GtkWidget* child = gtk_window_get_child(each);
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) {
      shell.view = WEBKIT_WEB_VIEW(child);
      g_signal_connect(child, "load-changed", G_CALLBACK(on_load_changed), nullptr);
      g_signal_connect(child, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    }
    g_object_unref(each);
  }

  // Opened for reading and writing, so that the FIFO never reports an end.
  const int fd = open(shell.fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kit::fail(kit::Errc::io_failed, "cannot open the command FIFO");
  g_unix_fd_add(fd, G_IO_IN, on_command, nullptr);
  say("ready");
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: policy_shell START_URL PROXY_PORT COMMAND_FIFO\n");
    return 2;
  }
  shell.start_url = argv[1];
  shell.proxy_port = argv[2];
  shell.fifo = argv[3];

  auto context =
      qel::config::build_context(qel::config::Settings{}, qel::config::embedded_assets());
  if (!context) return 1;
  kit::Builder builder;
  builder.plugin(kit::make_opener());
  // As in the program: downloads that end unfinished leave nothing behind.
  builder.manage<qel::DownloadReservations>();
  builder.setup(setup);
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().message.c_str());
    return 1;
  }
  return app->run_and_return([](const kit::AppHandle&, const kit::RunEvent&) {});
}
