// A stand-in for the person at the desktop and the launcher they use, for the end-to-end tests
// on a strict desktop: headless mutter on Wayland, or mutter as the X11 window manager. It keeps
// a window of its own and takes commands, one per line, from the control pipe named on its
// command line:
//   show        present its window;
//   token       take the next key press in its window as the user's action in the launcher and
//               then ask for an activation token as a launcher does (GdkAppLaunchContext:
//               xdg-activation on Wayland, a startup-notification id with the key's time on
//               X11), printing "token <token>";
//   keys K+K..  (Wayland) press the evdev key codes together and release them, as a shortcut
//               such as Alt+F4; prints "keys done".
// On Wayland, mutter's headless seat has no input devices, and without a keyboard no window
// ever gets the keyboard focus and no activation token can be honoured; so the program first
// opens a remote-desktop session on mutter's D-Bus interface (org.gnome.Mutter.RemoteDesktop),
// which gives the seat a virtual keyboard, as a user's desktop has. On X11 the test presses keys
// with the X server's own test extension (xdotool).
// It prints "ready" once the keyboard is there, and "focused" or "unfocused" each time the
// desktop gives its window the focus or takes it away. It ends when the pipe is closed.
// Usage: desktop_user CONTROL_PIPE
#include <fcntl.h>
#include <gdk/wayland/gdkwayland.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <exception>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int usage_status = 2;
constexpr int failure_status = 1;
constexpr int dbus_timeout_ms = 5'000;
constexpr unsigned shift_key = 42;  // KEY_LEFTSHIFT
// GLib's flags combined: outside the enum's named values, which is how GLib uses them.
// NOLINTNEXTLINE(clang-analyzer-optin.core.EnumCastOutOfRange)
constexpr auto control_events = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP);
constexpr const char* remote_desktop_name = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* remote_desktop_path = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* session_interface = "org.gnome.Mutter.RemoteDesktop.Session";

struct State {
  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
  GDBusConnection* bus = nullptr;
  std::string session;
  std::string pending;  // what has been read of the next command
  bool token_wanted = false;
  bool focused = false;
};

void say(std::string_view line) {
  std::printf("%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stdout);
}

bool call_session(State& state, const char* method, GVariant* arguments) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      state.bus, remote_desktop_name, state.session.c_str(), session_interface, method, arguments,
      nullptr, G_DBUS_CALL_FLAGS_NONE, dbus_timeout_ms, nullptr, &error);
  if (reply == nullptr) {
    say(std::string("error ") + method + ": " + error->message);
    g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

bool open_keyboard(State& state) {
  GError* error = nullptr;
  state.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (state.bus == nullptr) {
    say(std::string("error session bus: ") + error->message);
    g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      state.bus, remote_desktop_name, remote_desktop_path, remote_desktop_name, "CreateSession",
      nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, dbus_timeout_ms, nullptr, &error);
  if (reply == nullptr) {
    say(std::string("error CreateSession: ") + error->message);
    g_error_free(error);
    return false;
  }
  const char* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  state.session = path;
  g_variant_unref(reply);
  if (!call_session(state, "Start", nullptr)) return false;
  // Mutter adds the keyboard to the seat with its first key event: one now, before any window.
  return call_session(state, "NotifyKeyboardKeycode", g_variant_new("(ub)", shift_key, TRUE)) &&
         call_session(state, "NotifyKeyboardKeycode", g_variant_new("(ub)", shift_key, FALSE));
}

bool press(State& state, unsigned key, bool down) {
  return call_session(state, "NotifyKeyboardKeycode", g_variant_new("(ub)", key, down));
}

void chord(State& state, std::string_view keys) {
  std::vector<unsigned> codes;
  for (const auto part : std::views::split(keys, '+')) {
    unsigned code = 0;
    const std::string_view text(part.begin(), part.end());
    if (std::from_chars(text.data(), text.data() + text.size(), code).ec != std::errc{}) {
      say("error bad key " + std::string(text));
      return;
    }
    codes.push_back(code);
  }
  for (const unsigned code : codes) press(state, code, true);
  for (const unsigned code : std::views::reverse(codes)) press(state, code, false);
  say("keys done");
}

void print_token() {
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

void run_command(State& state, std::string_view command) {
  if (command == "show") {
    gtk_window_present(GTK_WINDOW(state.window));
  } else if (command == "token") {
    // The token is asked for once a key press has reached the window (on_key), so that it
    // carries that input event's serial or time, as a launcher's does.
    state.token_wanted = true;
  } else if (command.starts_with("keys ") && !state.session.empty()) {
    chord(state, command.substr(5));
  } else if (!command.empty()) {
    say("error unknown command " + std::string(command));
  }
}

void on_key(State& state) noexcept {
  try {
    if (!state.token_wanted) return;
    state.token_wanted = false;
    print_token();
  } catch (const std::exception&) {
    say("error token");
  }
}

void on_state(State& state) noexcept {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(state.window));
  const bool focused = surface != nullptr && (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) &
                                              GDK_TOPLEVEL_STATE_FOCUSED) != 0;
  if (focused == state.focused) return;
  state.focused = focused;
  say(focused ? "focused" : "unfocused");
}

void on_input(State& state) noexcept {
  try {
    std::array<char, 256> buffer{};
    const ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got <= 0) {
      g_main_loop_quit(state.loop);
      return;
    }
    state.pending.append(buffer.data(), static_cast<std::size_t>(got));
    for (auto end = state.pending.find('\n'); end != std::string::npos;
         end = state.pending.find('\n')) {
      const std::string command = state.pending.substr(0, end);
      state.pending.erase(0, end + 1);
      run_command(state, command);
    }
  } catch (const std::exception&) {
    say("error command");
  }
}

gboolean input_trampoline(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
  auto& state = *static_cast<State*>(data);
  on_input(state);
  return g_main_loop_is_running(state.loop) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean key_trampoline(GtkEventControllerKey* /*controller*/, guint /*keyval*/, guint /*keycode*/,
                        GdkModifierType /*modifiers*/, gpointer data) {
  on_key(*static_cast<State*>(data));
  return FALSE;
}

void state_trampoline(GObject* /*surface*/, GParamSpec* /*spec*/, gpointer data) {
  on_state(*static_cast<State*>(data));
}

void realize_trampoline(GtkWidget* window, gpointer data) {
  g_signal_connect(gtk_native_get_surface(GTK_NATIVE(window)), "notify::state",
                   G_CALLBACK(state_trampoline), data);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage_status;
  // The control pipe becomes standard input: its writer's closing is the end.
  const int control = open(argv[1], O_RDONLY);
  if (control < 0 || dup2(control, STDIN_FILENO) < 0) return usage_status;
  close(control);
  gtk_init();
  State state;
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()) && !open_keyboard(state)) {
    return failure_status;
  }
  state.loop = g_main_loop_new(nullptr, FALSE);
  state.window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(state.window), "Launcher");
  gtk_window_set_default_size(GTK_WINDOW(state.window), 320, 200);
  GtkEventController* keys = gtk_event_controller_key_new();
  g_signal_connect(keys, "key-pressed", G_CALLBACK(key_trampoline), &state);
  gtk_widget_add_controller(state.window, keys);
  g_signal_connect(state.window, "realize", G_CALLBACK(realize_trampoline), &state);
  g_unix_fd_add(STDIN_FILENO, control_events, input_trampoline, &state);
  say("ready");
  g_main_loop_run(state.loop);
  gtk_window_destroy(GTK_WINDOW(state.window));
  g_main_loop_unref(state.loop);
  if (state.bus != nullptr) g_object_unref(state.bus);
  return 0;
}
