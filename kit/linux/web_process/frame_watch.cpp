// The shell's web-process extension: tells the window which frame a watched navigation is for.
//
// How it works: WebKit loads this module into each of the view's web processes. For every page
// it keeps the navigations the shell has asked it to watch (frame_watch.h). In
// WebKitWebPage::send-request, the last moment before a request leaves the web process, a request
// for a watched address is looked at: when it is the top-level document's (its Fetch Metadata
// destination says "document", or, where no such header is sent, the page itself is loading that
// address), it is pointed at a scheme nothing serves, so the load fails in place without any
// connection, and the shell is told, which then hands the address over as the policy asked.
// Requests of nested frames go ahead untouched; the shell's watch then simply lapses.
#include <webkit/webkit-web-process-extension.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "frame_watch.h"

namespace {

namespace frames = kit::platform::frames;
using Clock = std::chrono::steady_clock;

constexpr const char* watches_key = "qel-frame-watches";

struct Watch {
  guint64 id = 0;
  std::string uri;  // without its fragment
  Clock::time_point since;
};
using Watches = std::vector<Watch>;

Watches& watches_of(WebKitWebPage* page) {
  auto* watches = static_cast<Watches*>(g_object_get_data(G_OBJECT(page), watches_key));
  if (watches == nullptr) {
    watches = new Watches();
    g_object_set_data_full(G_OBJECT(page), watches_key, watches,
                           [](gpointer p) noexcept { delete static_cast<Watches*>(p); });
  }
  return *watches;
}

void drop_lapsed(Watches& watches) {
  const auto now = Clock::now();
  std::erase_if(watches, [&](const Watch& w) { return now - w.since > frames::watch_lifetime; });
}

// Whether `request` loads the page's top-level document.
bool is_top_level(WebKitWebPage* page, WebKitURIRequest* request, std::string_view uri) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const std::string dest_name(frames::dest_header);
  const char* dest =
      headers != nullptr ? soup_message_headers_get_one(headers, dest_name.c_str()) : nullptr;
  if (dest != nullptr) return std::string_view(dest) == frames::top_level_dest;
  // Fetch Metadata is only sent to potentially trustworthy origins; elsewhere the page's own
  // address tells: it is the address being loaded while the top-level document loads.
  const char* page_uri = webkit_web_page_get_uri(page);
  return page_uri != nullptr && frames::without_fragment(page_uri) == uri;
}

void report_top(WebKitWebPage* page, guint64 id) {
  WebKitUserMessage* message =
      webkit_user_message_new(frames::top_message, g_variant_new(frames::report_format, id));
  webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request,
                         WebKitURIResponse* /*redirected_response*/, gpointer /*data*/) noexcept {
  try {
    auto* watches = static_cast<Watches*>(g_object_get_data(G_OBJECT(page), watches_key));
    const char* raw = webkit_uri_request_get_uri(request);
    if (watches == nullptr || watches->empty() || raw == nullptr) return FALSE;
    drop_lapsed(*watches);
    const std::string_view uri = frames::without_fragment(raw);
    const auto watch = std::ranges::find_if(*watches, [&](const Watch& w) { return w.uri == uri; });
    if (watch == watches->end() || !is_top_level(page, request, uri)) return FALSE;
    const guint64 id = watch->id;
    watches->erase(watch);
    webkit_uri_request_set_uri(request, frames::stopped_uri);
    report_top(page, id);
  } catch (...) {
    // nothrow-boundary: nothing may unwind into WebKit
  }
  return FALSE;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message,
                         gpointer /*data*/) noexcept {
  try {
    if (g_strcmp0(webkit_user_message_get_name(message), frames::watch_message) != 0) {
      return FALSE;
    }
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(frames::watch_format))) {
      return FALSE;  // unanswered: the shell treats the navigation as unwatched
    }
    guint64 id = 0;
    const char* uri = nullptr;
    g_variant_get(params, "(t&s)", &id, &uri);
    auto& watches = watches_of(page);
    drop_lapsed(watches);
    if (watches.size() >= frames::max_watches) watches.erase(watches.begin());
    watches.push_back(Watch{id, std::string(frames::without_fragment(uri)), Clock::now()});
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new(frames::watch_message, nullptr));
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

void on_page_created(WebKitWebProcessExtension* /*extension*/, WebKitWebPage* page,
                     gpointer /*data*/) noexcept {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize(
    WebKitWebProcessExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
