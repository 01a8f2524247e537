// The floor for the start-up, memory and ready-latency benchmarks: a bare GTK 4 + WebKitGTK 6.0
// window that loads one URL and does nothing else. It is what any shell on this platform must
// at least pay, so the shell's figures are read against it.
//
// Usage: bench_floor URL           loads URL at once, as a shell would that knew it beforehand
//        bench_floor --stdin       shows an empty page and loads the first line read from
//                                  standard input (the ready-line latency's counterpart)
// The window has the shell's size and title; it ends when it is closed.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int window_width = 1360;
constexpr int window_height = 880;

struct Floor {
  GMainLoop* loop = nullptr;
  WebKitWebView* view = nullptr;
  std::string pending;
};

void on_destroy(GtkWidget* /*widget*/, gpointer data) noexcept {
  g_main_loop_quit(static_cast<Floor*>(data)->loop);
}

// Standard input is read on the loop: a complete line is the URL to load.
gboolean on_stdin(gint fd, GIOCondition /*condition*/, gpointer data) noexcept {
  auto* floor = static_cast<Floor*>(data);
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got <= 0) return G_SOURCE_REMOVE;
  floor->pending.append(buffer, static_cast<std::size_t>(got));
  const auto end = floor->pending.find('\n');
  if (end == std::string::npos) return G_SOURCE_CONTINUE;
  const std::string url = floor->pending.substr(0, end);
  webkit_web_view_load_uri(floor->view, url.c_str());
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL | --stdin\n", argv[0]);
    return 2;
  }
  const bool from_stdin = std::strcmp(argv[1], "--stdin") == 0;
  if (gtk_init_check() == FALSE) {
    std::fprintf(stderr, "cannot open a display\n");
    return 1;
  }
  Floor floor;
  floor.loop = g_main_loop_new(nullptr, FALSE);

  GtkWidget* window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), "QEL AI");
  gtk_window_set_default_size(GTK_WINDOW(window), window_width, window_height);
  floor.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(floor.view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &floor);

  if (from_stdin) {
    webkit_web_view_load_html(floor.view, "<!doctype html><title>floor</title>", nullptr);
    g_unix_fd_add(STDIN_FILENO, G_IO_IN, on_stdin, &floor);
  } else {
    webkit_web_view_load_uri(floor.view, argv[1]);
  }
  gtk_window_present(GTK_WINDOW(window));

  g_main_loop_run(floor.loop);
  g_main_loop_unref(floor.loop);
  return 0;
}
