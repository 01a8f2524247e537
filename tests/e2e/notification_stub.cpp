// A stand-in for the desktop's notification server on the test's session bus: owns
// org.freedesktop.Notifications and appends every Notify call to a file, one a line, as
// "Notify APP_NAME|REPLACES_ID|ICON|SUMMARY|BODY|DESKTOP_ENTRY". Answers as the Desktop
// Notifications Specification says a server does: a new id for a new notice, the same id for
// one that replaces another. Writes "ready" on its standard output once it owns the name.
//
// Usage: notification_stub LOG_FILE
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

std::string log_file;
guint32 last_id = 0;

void on_call(GDBusConnection* /*bus*/, const char* /*sender*/, const char* /*path*/,
             const char* /*interface*/, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer /*data*/) noexcept {
  const std::string name(method);
  if (name == "GetCapabilities") {
    const char* none[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", none));
    return;
  }
  if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "stub", "test", "1", "1.2"));
    return;
  }
  if (name != "Notify") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  guint32 id = 0;
  try {
    const char* app = nullptr;
    guint32 replaces = 0;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 expiry = 0;
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &expiry);
    const char* entry = "";
    (void)g_variant_lookup(hints, "desktop-entry", "&s", &entry);
    std::ofstream(log_file, std::ios::app) << "Notify " << app << '|' << replaces << '|' << icon
                                           << '|' << summary << '|' << body << '|' << entry << '\n';
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    id = replaces != 0 ? replaces : ++last_id;
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
}

void on_acquired(GDBusConnection* /*bus*/, const char* /*name*/, gpointer /*data*/) noexcept {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_bus(GDBusConnection* bus, const char* /*name*/, gpointer /*data*/) noexcept {
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                    &vtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(info);
}

void on_lost(GDBusConnection* /*bus*/, const char* /*name*/, gpointer loop) noexcept {
  std::fprintf(stderr, "notification stub: lost or could not own the name\n");
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  log_file = argv[1];
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_acquired, on_lost, loop, nullptr);
  g_main_loop_run(loop);
  return 1;
}
