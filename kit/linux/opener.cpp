// The URL opener on Linux, through GIO and the session bus.
//
// How it works: `open_url` asks GIO for the default handler of the URL's scheme and launches it
// (g_app_info_launch_default_for_uri, which goes through the desktop portal inside a sandbox).
// `reveal_item_in_dir` asks the file manager to show the item selected through the
// freedesktop FileManager1 interface on the session bus. Whether a file manager is there (or
// can be started by the bus) is asked first, which the bus daemon answers at once; the call
// itself is asynchronous with a short timeout, so the event loop never waits for a file
// manager to start. Where none answers, the containing folder is opened with its default
// handler: never the item itself, which could be a program or a document that runs scripts.
// Addresses are handed on within the limits of kit/core/hand_over_limit.h; what a burst asks
// beyond them is dropped, so a backend or page cannot start the browser faster than a user
// could follow (each start also costs the event loop the spawn).
#include "kit/opener.h"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <string>

#include "hand_over.h"
#include "kit/core/hand_over_limit.h"

namespace kit {

namespace {

constexpr const char* file_manager_name = "org.freedesktop.FileManager1";
constexpr const char* file_manager_path = "/org/freedesktop/FileManager1";
constexpr const char* file_manager_interface = "org.freedesktop.FileManager1";
constexpr const char* show_items_method = "ShowItems";
constexpr const char* bus_name = "org.freedesktop.DBus";
constexpr const char* bus_path = "/org/freedesktop/DBus";
constexpr const char* bus_interface = "org.freedesktop.DBus";
// The bus daemon answers its own questions at once; a file manager may have to start first.
constexpr int bus_query_timeout_ms = 1000;
constexpr int show_items_timeout_ms = 5000;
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

class GioOpener final : public Opener {
 public:
  Result<void> open_url(std::string_view url) override {
    if (url.empty() || url.size() > max_url_bytes || url.find('\0') != std::string_view::npos) {
      return fail(Errc::invalid_argument, "not a URL that can be handed on");
    }
    const auto parsed = core::parse_url(url);
    if (!parsed) return fail(Errc::invalid_argument, "not a URL that can be handed on");
    std::string href(parsed->href());
    if (auto* held = platform::HeldHandOvers::current()) {
      held->add(std::move(href));
      return {};
    }
    if (!admit(href)) return {};  // deliberately dropped: the same address or too many just now
    return launch_default(href.c_str());
  }

  Result<void> reveal_item_in_dir(const std::filesystem::path& path) override {
    std::error_code ec;
    const auto item = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec || path.empty() || !item.has_parent_path()) {
      return fail(Errc::invalid_argument, "not a path that can be shown");
    }
    const auto folder = item.parent_path();

    GError* raw = nullptr;
    const CharPtr uri(g_filename_to_uri(item.c_str(), nullptr, &raw));
    const ErrorPtr error(raw);
    if (!uri) return std::unexpected(gio_error(Errc::invalid_argument, "not a usable path", raw));

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const std::unique_ptr<GDBusConnection, UnrefObject> bus_ref(bus);
    if (bus == nullptr || !bus_can_reach(bus, file_manager_name)) return open_folder(folder);

    const char* uris[] = {uri.get(), nullptr};
    g_dbus_connection_call(bus, file_manager_name, file_manager_path, file_manager_interface,
                           show_items_method, g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, show_items_timeout_ms, nullptr, show_items_done,
                           new PendingReveal{folder});
    return {};
  }

 private:
  bool admit(std::string_view href) {
    const std::scoped_lock lock(limit_mutex_);
    return limit_.admit(href, core::HandOverLimit::Clock::now());
  }

  std::mutex limit_mutex_;
  core::HandOverLimit limit_;
};

}  // namespace

std::unique_ptr<Opener> make_opener() {
  return std::make_unique<GioOpener>();
}

}  // namespace kit
