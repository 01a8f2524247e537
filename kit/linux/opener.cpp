// The URL opener on Linux, through the desktop portal where the session has one, and GIO and
// the session bus otherwise.
//
// How it works: where the session bus has the desktop portal (org.freedesktop.portal.Desktop,
// running or startable), both operations go through its OpenURI interface, which is how the
// desktop wants applications to hand things over (it may ask the user, and it starts the
// handler outside this program): `open_url` calls OpenURI with the address, and
// `reveal_item_in_dir` calls OpenDirectory with a descriptor of the item, which shows the
// containing folder with the item selected. Each call carries an activation token from GDK's
// launch context for the default handler, so that the started program may take the focus. The
// calls are asynchronous; where the portal answers with an error (an older portal without
// OpenDirectory, a portal that went away), the direct way below is taken instead.
// Without a portal, `open_url` asks GIO for the default handler of the URL's scheme and
// launches it (g_app_info_launch_default_for_uri), and `reveal_item_in_dir` asks the file
// manager to show the item selected through the freedesktop FileManager1 interface on the
// session bus. Whether a portal or a file manager is there (or can be started by the bus) is
// asked first, which the bus daemon answers at once; the calls themselves are asynchronous with
// a short timeout, so the event loop never waits for a service to start. Where no file manager
// answers, the containing folder is opened with its default handler: never the item itself,
// which could be a program or a document that runs scripts.
// Notices go to the desktop's notification server (org.freedesktop.Notifications, the Desktop
// Notifications Specification), asynchronously and only where the bus has one: each takes the
// place of the one the server last showed for this program (its replaces_id).
// Addresses are handed on within the limits of kit/core/hand_over_limit.h; what a burst asks
// beyond them is dropped, so a backend or page cannot start the browser faster than a user
// could follow (each start also costs the event loop the spawn). Reveals are held on a GLib
// timeout until their burst settles, and the latest one is then shown within the same limits.
#include "kit/opener.h"

#include <fcntl.h>
#include <gdk/gdk.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "../src/opener_common.h"
#include "hand_over.h"
#include "kit/core/text.h"

namespace kit {

namespace {

constexpr const char* file_manager_name = "org.freedesktop.FileManager1";
constexpr const char* file_manager_path = "/org/freedesktop/FileManager1";
constexpr const char* file_manager_interface = "org.freedesktop.FileManager1";
constexpr const char* show_items_method = "ShowItems";
constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* open_uri_interface = "org.freedesktop.portal.OpenURI";
constexpr const char* open_uri_method = "OpenURI";
constexpr const char* open_directory_method = "OpenDirectory";
constexpr const char* activation_token_option = "activation_token";
// The portal's parent-window argument: none, as the hand-overs are not dialogs of the window.
constexpr const char* no_parent_window = "";
constexpr const char* directory_type = "inode/directory";
constexpr const char* bus_name = "org.freedesktop.DBus";
constexpr const char* bus_path = "/org/freedesktop/DBus";
constexpr const char* bus_interface = "org.freedesktop.DBus";
// The bus daemon answers its own questions at once; a file manager may have to start first.
constexpr int bus_query_timeout_ms = 1000;
constexpr int show_items_timeout_ms = 5000;
// The portal answers a request at once; the user's part (choosing a program) comes later.
constexpr int portal_call_timeout_ms = 5000;
constexpr const char* notifications_name = "org.freedesktop.Notifications";
constexpr const char* notifications_path = "/org/freedesktop/Notifications";
constexpr const char* notifications_interface = "org.freedesktop.Notifications";
constexpr const char* notify_method = "Notify";
constexpr const char* desktop_entry_hint = "desktop-entry";
constexpr const char* urgency_hint = "urgency";
constexpr guchar normal_urgency = 1;
// The server decides how long a notice stays.
constexpr gint32 server_expiry = -1;
constexpr int notify_timeout_ms = 5000;
// Longest URL handed on: far beyond any real link, short enough to keep a page from handing a
// desktop program an argument of unbounded size.
constexpr std::size_t max_url_bytes = std::size_t{64} * 1024;

struct GErrorFree {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct GFree {
  void operator()(void* p) const noexcept { g_free(p); }
};
using CharPtr = std::unique_ptr<char, GFree>;
struct UnrefObject {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};

Error gio_error(Errc code, std::string_view what, const GError* error) {
  std::string message(what);
  if (error != nullptr) message += std::string(": ") + error->message;
  return Error{code, std::move(message)};
}

// A launch context for startup notification where a display is open; null otherwise.
GAppLaunchContext* launch_context() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  return G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
}

Result<void> launch_default(const char* uri) {
  std::unique_ptr<GAppLaunchContext, UnrefObject> context(launch_context());
  GError* raw = nullptr;
  const gboolean launched = g_app_info_launch_default_for_uri(uri, context.get(), &raw);
  const ErrorPtr error(raw);
  if (launched == FALSE) {
    return std::unexpected(gio_error(Errc::spawn_failed, "no default handler started", raw));
  }
  return {};
}

// The portal's options for a hand-over to `handler`: its activation token where GDK's launch
// context gives one (a display is open and the desktop hands out tokens).
GVariant* portal_options(GAppInfo* handler) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  std::unique_ptr<GAppLaunchContext, UnrefObject> context(launch_context());
  if (handler != nullptr && context) {
    const CharPtr token(
        g_app_launch_context_get_startup_notify_id(context.get(), handler, nullptr));
    if (token) {
      g_variant_builder_add(&options, "{sv}", activation_token_option,
                            g_variant_new_string(token.get()));
    }
  }
  return g_variant_builder_end(&options);
}

// What to do when the portal does not take a request: the direct way.
struct PortalFallback {
  std::function<void()> direct;
};

void portal_done(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  const std::unique_ptr<PortalFallback> fallback(static_cast<PortalFallback*>(data));
  try {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source),
                                                                      nullptr, result, &raw);
    const ErrorPtr error(raw);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return;
    }
    fallback->direct();
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
}

// Sends a request to the portal's OpenURI interface; `fd` (or -1) travels as the descriptor.
void call_portal(GDBusConnection* bus, const char* method, GVariant* parameters, int fd,
                 std::function<void()> direct) {
  std::unique_ptr<GUnixFDList, UnrefObject> fds(fd >= 0 ? g_unix_fd_list_new() : nullptr);
  if (fds && g_unix_fd_list_append(fds.get(), fd, nullptr) < 0) fds.reset();
  g_dbus_connection_call_with_unix_fd_list(
      bus, portal_name, portal_path, open_uri_interface, method, parameters, G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, portal_call_timeout_ms, fds.get(), nullptr, portal_done,
      new PortalFallback{std::move(direct)});
}

Result<void> open_folder(const std::filesystem::path& folder) {
  GError* raw = nullptr;
  const CharPtr uri(g_filename_to_uri(folder.c_str(), nullptr, &raw));
  const ErrorPtr error(raw);
  if (!uri) return std::unexpected(gio_error(Errc::invalid_argument, "not a usable path", raw));
  return launch_default(uri.get());
}

// True when the bus has `name` now or can start a program for it.
bool bus_can_reach(GDBusConnection* bus, const char* name) {
  GVariant* owned = g_dbus_connection_call_sync(
      bus, bus_name, bus_path, bus_interface, "NameHasOwner", g_variant_new("(s)", name),
      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, bus_query_timeout_ms, nullptr, nullptr);
  if (owned != nullptr) {
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    if (has_owner != FALSE) return true;
  }
  GVariant* listed = g_dbus_connection_call_sync(
      bus, bus_name, bus_path, bus_interface, "ListActivatableNames", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, bus_query_timeout_ms, nullptr, nullptr);
  if (listed == nullptr) return false;
  bool found = false;
  GVariantIter* names = nullptr;
  g_variant_get(listed, "(as)", &names);
  const char* each = nullptr;
  while (g_variant_iter_next(names, "&s", &each)) {
    if (g_strcmp0(each, name) == 0) found = true;
  }
  g_variant_iter_free(names);
  g_variant_unref(listed);
  return found;
}

struct PendingReveal {
  std::filesystem::path folder;
};

void show_items_done(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  const std::unique_ptr<PendingReveal> pending(static_cast<PendingReveal*>(data));
  try {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
    const ErrorPtr error(raw);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return;
    }
    // The file manager did not answer: the caller has long gone, so this result is dropped.
    (void)open_folder(pending->folder);
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
}

// Shows the item selected through the file manager, or opens its folder where none answers.
Result<void> reveal_directly(GDBusConnection* bus, const std::string& item_uri,
                             const std::filesystem::path& folder) {
  if (bus == nullptr || !bus_can_reach(bus, file_manager_name)) return open_folder(folder);
  const char* uris[] = {item_uri.c_str(), nullptr};
  g_dbus_connection_call(bus, file_manager_name, file_manager_path, file_manager_interface,
                         show_items_method, g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, show_items_timeout_ms, nullptr, show_items_done,
                         new PendingReveal{folder});
  return {};
}

// Who tells the notices, and the id of the one the server last showed (0: none yet).
struct Notices {
  std::string title;
  std::string icon;
  std::string desktop_entry;
  guint32 last_id = 0;
};
using NoticesPtr = std::shared_ptr<Notices>;

void notified(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  const std::unique_ptr<NoticesPtr> notices(static_cast<NoticesPtr*>(data));
  try {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
    const ErrorPtr error(raw);
    if (reply == nullptr) return;  // no server took it: the line on standard error remains
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    (*notices)->last_id = id;
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
}

void tell_now(const NoticesPtr& notices, const std::string& text) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const std::unique_ptr<GDBusConnection, UnrefObject> bus_ref(bus);
  if (bus == nullptr || !bus_can_reach(bus, notifications_name)) return;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  if (!notices->desktop_entry.empty()) {
    g_variant_builder_add(&hints, "{sv}", desktop_entry_hint,
                          g_variant_new_string(notices->desktop_entry.c_str()));
  }
  g_variant_builder_add(&hints, "{sv}", urgency_hint, g_variant_new_byte(normal_urgency));
  const char* no_actions[] = {nullptr};
  g_dbus_connection_call(
      bus, notifications_name, notifications_path, notifications_interface, notify_method,
      g_variant_new("(susss^as@a{sv}i)", notices->title.c_str(), notices->last_id,
                    notices->icon.c_str(), notices->title.c_str(), text.c_str(), no_actions,
                    g_variant_builder_end(&hints), server_expiry),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, notify_timeout_ms, nullptr, notified,
      new NoticesPtr(notices));
}

// A GLib timeout on the default main context, which the event loop runs.
gboolean run_later(gpointer data) noexcept {
  try {
    (*static_cast<std::function<void()>*>(data))();
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
  return G_SOURCE_REMOVE;
}

void delete_later(gpointer data) noexcept {
  delete static_cast<std::function<void()>*>(data);
}

void later(std::chrono::milliseconds delay, std::function<void()> fn) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_later,
                     new std::function<void()>(std::move(fn)), delete_later);
}

class GioOpener final : public Opener {
 public:
  Result<void> setup(const AppHandle& app) override {
    const auto& context = app.context();
    // D-Bus strings are UTF-8.
    notices_->title = core::decode_utf8_lossy(context.identity.product_name);
    notices_->icon = core::decode_utf8_lossy(context.default_icon_name);
    notices_->desktop_entry = core::decode_utf8_lossy(context.identity.identifier);
    return {};
  }

  Result<void> notify(std::string_view text) override {
    if (text.empty()) return fail(Errc::invalid_argument, "a notice needs a text");
    hand_overs_->notify(text);
    return {};
  }

  Result<void> open_url(std::string_view url) override {
    if (url.empty() || url.size() > max_url_bytes || url.find('\0') != std::string_view::npos) {
      return fail(Errc::invalid_argument, "not a URL that can be handed on");
    }
    const auto parsed = core::parse_url(url);
    if (!parsed) return fail(Errc::invalid_argument, "not a URL that can be handed on");
    // As RFC 3986 writes it: no quote, blank or backslash for a handler's command line to split.
    std::string href = core::uri_form(parsed->href());
    if (auto* held = platform::HeldHandOvers::current()) {
      held->add(std::move(href));
      return {};
    }
    if (!admit(href)) return {};  // deliberately dropped: the same address or too many just now
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const std::unique_ptr<GDBusConnection, UnrefObject> bus_ref(bus);
    if (bus == nullptr || !bus_can_reach(bus, portal_name)) return launch_default(href.c_str());

    const std::string scheme(parsed->scheme());
    std::unique_ptr<GAppInfo, UnrefObject> handler(
        g_app_info_get_default_for_uri_scheme(scheme.c_str()));
    call_portal(
        bus, open_uri_method,
        g_variant_new("(ss@a{sv})", no_parent_window, href.c_str(), portal_options(handler.get())),
        -1, [href] { (void)launch_default(href.c_str()); });
    return {};
  }

  Result<void> reveal_item_in_dir(const std::filesystem::path& path) override {
    std::error_code ec;
    auto item = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec || path.empty() || !item.has_parent_path()) {
      return fail(Errc::invalid_argument, "not a path that can be shown");
    }
    hand_overs_->reveal(std::move(item));
    return {};
  }

 private:
  static Result<void> reveal_now(const std::filesystem::path& item) {
    const auto folder = item.parent_path();

    GError* raw = nullptr;
    const CharPtr uri(g_filename_to_uri(item.c_str(), nullptr, &raw));
    const ErrorPtr error(raw);
    if (!uri) return std::unexpected(gio_error(Errc::invalid_argument, "not a usable path", raw));

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const std::unique_ptr<GDBusConnection, UnrefObject> bus_ref(bus);
    if (bus == nullptr) return open_folder(folder);
    if (bus_can_reach(bus, portal_name)) {
      // The portal takes the item as a descriptor, not a path: it opens nothing by name.
      const int fd = open(item.c_str(), O_PATH | O_CLOEXEC);
      if (fd >= 0) {
        std::unique_ptr<GAppInfo, UnrefObject> handler(
            g_app_info_get_default_for_type(directory_type, FALSE));
        call_portal(bus, open_directory_method,
                    g_variant_new("(sh@a{sv})", no_parent_window, 0, portal_options(handler.get())),
                    fd, [item_uri = std::string(uri.get()), folder] {
                      GDBusConnection* again = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
                      const std::unique_ptr<GDBusConnection, UnrefObject> again_ref(again);
                      (void)reveal_directly(again, item_uri, folder);
                    });
        close(fd);
        return {};
      }
    }
    return reveal_directly(bus, uri.get(), folder);
  }

  bool admit(std::string_view href) { return hand_overs_->admit(href); }

  NoticesPtr notices_ = std::make_shared<Notices>();
  std::shared_ptr<detail::HandOvers> hand_overs_ = detail::HandOvers::make(
      later, [](const std::filesystem::path& item) { (void)reveal_now(item); },
      [notices = notices_](const std::string& text) { tell_now(notices, text); });
};

}  // namespace

std::unique_ptr<Opener> make_opener() {
  return std::make_unique<GioOpener>();
}

}  // namespace kit
