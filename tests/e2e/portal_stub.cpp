// A stand-in for the desktop portal on the test's session bus: owns
// org.freedesktop.portal.Desktop and serves its OpenURI interface, appending a line to a file
// for every request: "OpenURI <uri>" or "OpenDirectory <path of the descriptor>", then
// " with-token" or " without-token" for the activation token. Each request is answered with a
// request handle and its Response signal (success), as a portal does. With --without-directory
// it is an older portal (interface version 2), which has no OpenDirectory. Writes "ready" on its
// standard output once it owns the name.
//
// Usage: portal_stub LOG_FILE [--without-directory]
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* request_path = "/org/freedesktop/portal/desktop/request/stub/1";
constexpr const char* request_interface = "org.freedesktop.portal.Request";
constexpr int usage_status = 2;

// The interface's methods; an older portal lacks the last one.
constexpr std::string_view open_uri_methods = R"(
    <method name="OpenURI"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenFile"><arg type="s" direction="in"/><arg type="h" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>)";
constexpr std::string_view open_directory_method = R"(
    <method name="OpenDirectory"><arg type="s" direction="in"/><arg type="h" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>)";

std::string introspection(bool without_directory) {
  return std::string(R"(<node><interface name="org.freedesktop.portal.OpenURI">)") +
         std::string(open_uri_methods) +
         std::string(without_directory ? std::string_view() : open_directory_method) +
         R"(<property name="version" type="u" access="read"/></interface></node>)";
}
constexpr guint32 current_version = 4;
constexpr guint32 older_version = 2;

std::string log_file;
bool older = false;

// The path a descriptor that came with the call stands for.
std::string descriptor_path(GDBusMethodInvocation* invocation, gint32 handle) {
  GUnixFDList* fds =
      g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
  if (fds == nullptr) return "(no descriptor)";
  const int fd = g_unix_fd_list_get(fds, handle, nullptr);
  if (fd < 0) return "(no descriptor)";
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  close(fd);
  return ec ? "(unreadable descriptor)" : path.string();
}

void on_call(GDBusConnection* bus, const char* sender, const char* /*path*/,
             const char* /*interface*/, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer /*data*/) noexcept {
  try {
    const std::string_view name(method);
    std::string what;
    GVariant* options = nullptr;
    if (name == "OpenURI") {
      const char* uri = nullptr;
      g_variant_get(parameters, "(&s&s@a{sv})", nullptr, &uri, &options);
      what = std::string(method) + ' ' + uri;
    } else {
      gint32 handle = -1;
      g_variant_get(parameters, "(&sh@a{sv})", nullptr, &handle, &options);
      what = std::string(method) + ' ' + descriptor_path(invocation, handle);
    }
    const char* token = nullptr;
    const bool with_token = g_variant_lookup(options, "activation_token", "&s", &token) != FALSE &&
                            token != nullptr && *token != '\0';
    g_variant_unref(options);
    std::ofstream(log_file, std::ios::app)
        << what << (with_token ? " with-token" : " without-token") << '\n';
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request_path));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    g_dbus_connection_emit_signal(bus, sender, request_path, request_interface, "Response",
                                  g_variant_new("(u@a{sv})", 0U, g_variant_builder_end(&results)),
                                  nullptr);
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
}

GVariant* on_get(GDBusConnection* /*bus*/, const char* /*sender*/, const char* /*path*/,
                 const char* /*interface*/, const char* /*property*/, GError** /*error*/,
                 gpointer /*data*/) noexcept {
  return g_variant_new_uint32(older ? older_version : current_version);
}

void on_acquired(GDBusConnection* /*bus*/, const char* /*name*/, gpointer /*data*/) noexcept {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_bus(GDBusConnection* bus, const char* /*name*/, gpointer /*data*/) noexcept {
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  try {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection(older).c_str(), nullptr);
    g_dbus_connection_register_object(bus, portal_path, info->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(info);
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
}

void on_lost(GDBusConnection* /*bus*/, const char* /*name*/, gpointer loop) noexcept {
  std::fprintf(stderr, "portal stub: lost or could not own the name\n");
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return usage_status;
  if (argc == 3) {
    if (std::string_view(argv[2]) != "--without-directory") return usage_status;
    older = true;
  }
  log_file = argv[1];
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, portal_name, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_acquired,
                 on_lost, loop, nullptr);
  g_main_loop_run(loop);
  return 1;
}
