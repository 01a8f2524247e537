// A stand-in for a launcher on a Wayland desktop: it shows a window of its own, waits until that
// window has the focus, and then asks the compositor for an activation token the way a launcher
// does (GdkAppLaunchContext, xdg-activation underneath). It prints "token <token>" (or
// "no-token") and a line "active" or "inactive" for its window each time that changes, and
// stays until its standard input ends, keeping the focus unless something takes it.
// Usage: wayland_launcher TITLE
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

constexpr int usage_status = 2;
constexpr guint focus_wait_ms = 2'000;

struct State {
  GtkWidget* window = nullptr;
  GMainLoop* loop = nullptr;
  bool token_sent = false;
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void send_token(State& state) noexcept {
  if (state.token_sent) return;
  state.token_sent = true;
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
  GAppInfo* info =
      g_app_info_create_from_commandline("true", "qel-test", G_APP_INFO_CREATE_NONE, nullptr);
  char* token =
      g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context), info, nullptr);
  say(token != nullptr ? std::string("token ") + token : std::string("no-token"));
  g_free(token);
  if (info != nullptr) g_object_unref(info);
  g_object_unref(context);
}

void on_active(GObject* /*window*/, GParamSpec* /*spec*/, gpointer data) noexcept {
  auto& state = *static_cast<State*>(data);
  const bool active = gtk_window_is_active(GTK_WINDOW(state.window)) != FALSE;
  say(active ? "active" : "inactive");
  if (active) send_token(state);
}

gboolean on_input(gint /*fd*/, GIOCondition /*condition*/, gpointer data) noexcept {
  char buffer[64];
  if (std::fread(buffer, 1, sizeof(buffer), stdin) == 0) {
    g_main_loop_quit(static_cast<State*>(data)->loop);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// A compositor without input devices may never mark a window active: the token is asked for
// anyway once the window has been shown for a while, and the test sees what it is worth.
gboolean on_focus_timeout(gpointer data) noexcept {
  auto& state = *static_cast<State*>(data);
  if (!state.token_sent) {
    say("never-active");
    send_token(state);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage_status;
  gtk_init();
  State state;
  state.loop = g_main_loop_new(nullptr, FALSE);
  state.window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(state.window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(state.window), 320, 200);
  g_signal_connect(state.window, "notify::is-active", G_CALLBACK(on_active), &state);
  gtk_window_present(GTK_WINDOW(state.window));
  g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, &state);
  g_timeout_add(focus_wait_ms, on_focus_timeout, &state);
  g_main_loop_run(state.loop);
  gtk_window_destroy(GTK_WINDOW(state.window));
  g_main_loop_unref(state.loop);
  return 0;
}
