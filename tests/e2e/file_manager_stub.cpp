// A stand-in for the desktop's file manager on the test's session bus: owns
// org.freedesktop.FileManager1 and appends the URIs of every ShowItems call to a file, one a
// line. Writes "ready" on its standard output once it owns the name.
//
// Usage: file_manager_stub LOG_FILE
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

std::string log_file;

void on_call(GDBusConnection* /*bus*/, const char* /*sender*/, const char* /*path*/,
             const char* /*interface*/, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer /*data*/) noexcept {
  try {
    GVariantIter* uris = nullptr;
    const char* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    std::ofstream out(log_file, std::ios::app);
    const char* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) out << method << ' ' << uri << '\n';
    g_variant_iter_free(uris);
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_acquired(GDBusConnection* /*bus*/, const char* /*name*/, gpointer /*data*/) noexcept {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_bus(GDBusConnection* bus, const char* /*name*/, gpointer /*data*/) noexcept {
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0],
                                    &vtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(info);
}

void on_lost(GDBusConnection* /*bus*/, const char* /*name*/, gpointer loop) noexcept {
  std::fprintf(stderr, "file manager stub: lost or could not own the name\n");
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  log_file = argv[1];
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_acquired, on_lost, loop, nullptr);
  g_main_loop_run(loop);
  return 1;
}
