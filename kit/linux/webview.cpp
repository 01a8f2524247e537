// Web views of the Linux window shell.
//
// Embedded pages are served through a URI scheme handler registered on WebKit's default web
// context: WebKit calls it on the loop thread with the request, and it answers from the asset
// table at once. The scheme is not registered as local, secure or CORS-enabled: doing so would
// change what pages may do (blob downloads break when it is local).
//
// Each view carries its window's hooks (object data "qel-hooks"):
// - decide-policy: navigations, redirects and form submissions go through the navigation
//   handler; new-window requests and links clicked with the middle button or with Ctrl or Shift
//   held are ignored; the `create` signal answers with no view, so nothing opens. Link preconnect
//   and DNS prefetch are off, so that a refused outside link makes no connection to its host
//   before the policy has answered.
//   WebKit asks about nested frames' navigations too, mostly without saying which frame
//   navigates. So the top-level page is also held by a gate inside the engine: a content rule
//   list, compiled from the window's navigation scope, that blocks every top-frame document load
//   outside the scope before its request is made, redirects included (content_rules.h). The
//   handler is asked with its hand-overs held (hand_over.h), and a refusal is settled thus:
//   - a redirect is refused where it stands, unless its Fetch Metadata destination names a
//     nested frame (WebKit drops that header on the way to hosts that are not potentially
//     trustworthy, and a redirect the view cannot place is taken as the top-level page's). The
//     gate would stop a top-level one too, but its failure names the address the load started
//     from, not the target that the browser is to get;
//   - a new navigation to a web address outside the scope, when the gate is in place, waits
//     while the top document is asked whose it is (see "Which frame navigates" below): the
//     top-level page's is refused there, before anything of it starts, and handed over; any
//     other is let through to the gate: a nested frame's loads; a top-level one the top
//     document could not place fails with the content blocker's error, and that failure hands
//     the address over (load-failed);
//   - anything else (no gate yet or none, mail and other schemes) is refused in whatever frame
//     it is, and the held hand-overs are made at once.
// - downloads: the network session's download-started finds the view's hooks; decide-destination
//   proposes the Downloads folder (or the home folder) with WebKit's suggested name, lets the
//   handler replace it, and allows overwriting only a file the handler reserved itself; failed
//   and finished report the end. WebKit shows no download interface of its own.
// - the program's navigations (the first page, the backend's ready lines, recovery) go one at a
//   time (kit/core/navigation_flight.h): load-changed says when a load started, committed or
//   finished, and a timer gives up on one the engine never reports on.
// - a web process that ends on its own (web-process-terminated): the page comes back in a new
//   one, loaded by its address (never re-submitted), or the address the program sent the window
//   to last when that had not committed yet; a second end within core::content_crash_window
//   loads the window's crash page instead (kit/core/content_crash.h).
// - a load of one of the window's own web pages that fails at the network level is tried again
//   after the waits of core::load_retry_delays, then the window's failed-load page shows
//   (kit/core/load_retry.h).
// - the profile: every view uses one network session, whose website data lives in a folder of
//   its own beside the application's data folder, its caches under the application's cache
//   folder, and its cookies in a persistent (SQLite) store there.
// - the command channel: a script message handler with reply, named `command_channel`, on the
//   view's user content manager. Every call is checked against the access table with the
//   window's label and the page's origin; the shell implements no page command, so a call is
//   answered with an error either way.
#include "webview.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content_rules.h"
#include "hand_over.h"
#include "kit/core/content_crash.h"
#include "kit/core/load_retry.h"
#include "kit/core/navigation_flight.h"
#include "kit/opener.h"
#include "page_behaviour.h"
#include "page_dialogs.h"

namespace kit {

AssetOrigin asset_origin() {
  return {platform::linux_asset_scheme, platform::linux_asset_host};
}

}  // namespace kit

namespace kit::platform {

namespace {

const core::AssetTable* g_assets = nullptr;

void finish_not_found(WebKitURISchemeRequest* request, const char* path) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded asset for %s", path);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer /*data*/) noexcept {
  try {
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path == nullptr) path = "";
    auto served =
        g_assets != nullptr ? g_assets->serve(path) : std::unexpected(core::AssetError::not_found);
    if (!served) {
      finish_not_found(request, path);
      return;
    }
    const auto size = static_cast<gint64>(served->body.size());
    GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  } catch (...) {
    finish_not_found(request, "the request");
  }
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const core::AssetTable& assets) {
  g_assets = &assets;
  const std::string scheme(linux_asset_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset, nullptr, nullptr);
}

namespace {

constexpr const char* hooks_key = "qel-hooks";
// Features switched off in every view:
// - those through which a page makes the network process connect to hosts it has not
//   navigated to: preconnect hints (also on clicked links and in early hints), DNS prefetch;
// - the swap to a new web process on a cross-site navigation: the window only ever shows the
//   shell's own content (the embedded pages, then the backend's on the loopback interface), so
//   a second process would only add its start-up (bubblewrap, linking, EGL) between the
//   backend's ready line and its page. The sandbox is unchanged.
constexpr std::array<std::string_view, 4> disabled_features = {
    "LinkPreconnect", "LinkPreconnectEarlyHints", "LinkDNSPrefetch",
    "ProcessSwapOnCrossSiteNavigation"};
constexpr const char* command_property = "cmd";
constexpr guint middle_button = 2;
constexpr guint new_window_modifiers = GDK_CONTROL_MASK | GDK_SHIFT_MASK;

// Fetch Metadata (https://www.w3.org/TR/fetch-metadata/): the destination of the navigation a
// redirect continues, when WebKit sends it.
constexpr const char* dest_header = "Sec-Fetch-Dest";
constexpr std::string_view top_level_dest = "document";
// WebKit's policy error for a load that a content rule list blocked; the public enum has no name
// for it.
constexpr int content_blocked_error = 104;
// Where the compiled rule lists are kept, under the user's cache folder for the application.
constexpr std::string_view rule_store_subdir = "content-rules";
constexpr std::string_view gate_identifier_prefix = "top-level-";

struct ViewHooks {
  std::string label;
  NavigationHandler on_navigation;
  std::optional<NavigationScope> scope;
  DownloadHandler on_download;
  const core::AccessTable* access = nullptr;
  Opener* opener = nullptr;       // a plugin of the application, which outlives its views
  WebKitWebView* view = nullptr;  // not owned: the hooks live as object data of the view
  bool gate = false;              // the scope's rule list is in the view's content manager
  std::string crash_page_url;
  core::ContentCrashes crashes;
  core::NavigationFlight flight;
  guint settle_timer = 0;  // the limit of the navigation in flight, while one is
  std::string failed_load_page_url;
  core::LoadRetries load_retries;
  std::string retried_url;  // the load that waits for its next try
  guint retry_source = 0;   // the wait's timeout, while there is one
};
using HooksPtr = std::shared_ptr<ViewHooks>;

HooksPtr hooks_of(WebKitWebView* view) {
  if (view == nullptr) return nullptr;
  const auto* held = static_cast<HooksPtr*>(g_object_get_data(G_OBJECT(view), hooks_key));
  return held != nullptr ? *held : nullptr;
}

// A link click that asks for a new window or tab in a browser.
bool is_new_window_click(WebKitNavigationAction* action) {
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    return false;
  }
  return webkit_navigation_action_get_mouse_button(action) == middle_button ||
         (webkit_navigation_action_get_modifiers(action) & new_window_modifiers) != 0;
}

// Hands `urls` to the opener, as the navigation handler asked.
void hand_over(const ViewHooks& hooks, const std::vector<std::string>& urls) {
  if (hooks.opener == nullptr) return;
  for (const auto& url : urls) (void)hooks.opener->open_url(url);
}

enum class Frame : std::uint8_t { top_level, nested, unknown };

// Which frame navigates, where the request says.
Frame frame_of(WebKitURIRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* dest =
      headers != nullptr ? soup_message_headers_get_one(headers, dest_header) : nullptr;
  if (dest == nullptr) return Frame::unknown;
  return std::string_view(dest) == top_level_dest ? Frame::top_level : Frame::nested;
}

// Whether the gate of a view with `hooks` stops `uri` in the top frame: a web address outside
// the scope (other schemes never reach the network, and are refused in decide-policy).
bool left_to_gate(const ViewHooks& hooks, std::string_view uri) {
  if (!hooks.gate || !hooks.scope) return false;
  const auto url = core::parse_url(uri);
  return url && (url->scheme() == "http" || url->scheme() == "https") && !hooks.scope->allows(*url);
}

// --- Which frame navigates -------------------------------------------------------------------
//
// decide-policy does not say which frame a new navigation is for (WebKitGTK 2.50 gives a link
// without a target no frame name, and adds the Fetch Metadata headers only after the decision).
// The top document can tell while the navigation waits for its decision: a page without frames
// can only navigate itself; and a link the user clicks (or activates with a key) is the focused
// element of its document, so the top document's focused element is that very link when it is
// the top document's own, and the frame's element when the link is inside a frame. The question
// is asked in a script world of the shell's own, which the page's scripts cannot reach. A
// top-level navigation found so is refused before anything of it starts, so the page's loads
// (fetches, uploads, event streams, sockets) go on; any other goes on to the gate, as when the
// answer does not come in time.
constexpr const char* frame_probe_world = "qel-frame-probe";
constexpr std::string_view frame_probe_top = "top";
constexpr std::string_view frame_probe_script = R"js(
if (window.frames.length === 0) return 'top';
const link = document.activeElement;
if (kind !== 'link' || !(link instanceof HTMLAnchorElement || link instanceof HTMLAreaElement) ||
    link.href !== uri) {
  return 'unknown';
}
const base = document.querySelector('base[target]');
const target = (link.getAttribute('target') || (base ? base.getAttribute('target') : '') || '')
    .toLowerCase();
return ['', '_self', '_top', '_parent'].includes(target) ? 'top' : 'unknown';
)js";
constexpr guint frame_probe_timeout_ms = 1000;

struct FrameProbe {
  std::weak_ptr<ViewHooks> hooks;
  WebKitPolicyDecision* decision = nullptr;  // a reference of its own, until decided
  std::vector<std::string> held;             // the handler's hand-overs for a top-level refusal
  guint timeout = 0;
};
using ProbePtr = std::shared_ptr<FrameProbe>;

void delete_probe_ref(gpointer p) noexcept {
  delete static_cast<ProbePtr*>(p);
}

// Decides the waiting navigation: a top-level one is refused and its address handed over; any
// other is let through to the gate.
void settle(FrameProbe& probe, bool top_level) {
  if (probe.decision == nullptr) return;
  WebKitPolicyDecision* decision = std::exchange(probe.decision, nullptr);
  if (probe.timeout != 0) g_source_remove(std::exchange(probe.timeout, 0U));
  if (top_level) {
    webkit_policy_decision_ignore(decision);
    if (const auto hooks = probe.hooks.lock()) hand_over(*hooks, probe.held);
  } else {
    webkit_policy_decision_use(decision);
  }
  g_object_unref(decision);
}

void on_frame_probed(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  const std::unique_ptr<ProbePtr> probe(static_cast<ProbePtr*>(data));
  try {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    bool top_level = false;
    if (value != nullptr) {
      char* text = jsc_value_is_string(value) != FALSE ? jsc_value_to_string(value) : nullptr;
      top_level = text != nullptr && std::string_view(text) == frame_probe_top;
      g_free(text);
      g_object_unref(value);
    }
    if (error != nullptr) g_error_free(error);
    settle(**probe, top_level);
  } catch (...) {
    settle(**probe, false);
  }
}

gboolean on_frame_probe_timeout(gpointer data) noexcept {
  auto& probe = **static_cast<ProbePtr*>(data);
  probe.timeout = 0;
  settle(probe, false);
  return G_SOURCE_REMOVE;
}

// Holds a new navigation to an outside address, which may be the top-level page's, until the
// top document says whose it is.
void probe_frame(const HooksPtr& hooks, WebKitPolicyDecision* decision,
                 WebKitNavigationAction* action, const char* uri, std::vector<std::string> held) {
  auto probe = std::make_shared<FrameProbe>();
  probe->hooks = hooks;
  probe->decision = WEBKIT_POLICY_DECISION(g_object_ref(decision));
  probe->held = std::move(held);
  probe->timeout =
      g_timeout_add_full(G_PRIORITY_DEFAULT, frame_probe_timeout_ms, on_frame_probe_timeout,
                         new ProbePtr(probe), delete_probe_ref);
  const bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "uri", "s", uri);
  // A string: WebKit takes no boolean argument.
  g_variant_dict_insert(&arguments, "kind", "s", clicked ? "link" : "other");
  const std::string script(frame_probe_script);
  webkit_web_view_call_async_javascript_function(
      hooks->view, script.c_str(), static_cast<gssize>(script.size()),
      g_variant_dict_end(&arguments), frame_probe_world, nullptr, nullptr, on_frame_probed,
      new ProbePtr(std::move(probe)));
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer /*data*/) noexcept {
  try {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;  // WebKit's own
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri == nullptr || is_new_window_click(action)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    const Frame frame = frame_of(request);
    if (frame == Frame::nested) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    const auto hooks = hooks_of(view);
    const NavigationHandler handler = hooks ? hooks->on_navigation : NavigationHandler{};
    std::vector<std::string> held;
    bool allowed = false;
    {
      HeldHandOvers scope;
      allowed = navigation_allowed(handler, uri);
      held = scope.take();
    }
    const bool redirect = webkit_navigation_action_is_redirect(action) != FALSE;
    if (!allowed && !redirect && frame == Frame::unknown && hooks && left_to_gate(*hooks, uri)) {
      // The top-level page's navigation is refused here once the top document says it is; a
      // nested frame's loads, and one the top document cannot place is stopped by the gate, whose
      // failure makes the hand-over (what the handler gave here is then dropped).
      probe_frame(hooks, decision, action, uri, std::move(held));
      return TRUE;
    }
    if (allowed) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    if (hooks) hand_over(*hooks, held);
  } catch (...) {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// The gate stopped a load of the top-level page: the handler, asked again, hands the address
// over as it would have, and no error page replaces the page the window shows. The address is
// the one the top frame was loading (a redirect's target is refused before it gets here).
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent /*event*/, const char* uri,
                        GError* error, gpointer /*data*/) noexcept {
  try {
    if (error == nullptr || error->domain != WEBKIT_POLICY_ERROR ||
        error->code != content_blocked_error) {
      return FALSE;
    }
    const auto hooks = hooks_of(view);
    if (hooks && uri != nullptr) (void)navigation_allowed(hooks->on_navigation, uri);
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
  return TRUE;
}

// --- The top-level gate -----------------------------------------------------------------------

struct GateRequest {
  std::weak_ptr<ViewHooks> hooks;
};

void on_gate_compiled(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  const std::unique_ptr<GateRequest> request(static_cast<GateRequest*>(data));
  try {
    GError* error = nullptr;
    WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
        WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
    if (error != nullptr) g_error_free(error);
    if (filter != nullptr) {
      // Without it the view stays as it was: refusing in every frame.
      if (const auto hooks = request->hooks.lock()) {
        webkit_user_content_manager_add_filter(
            webkit_web_view_get_user_content_manager(hooks->view), filter);
        hooks->gate = true;
      }
      webkit_user_content_filter_unref(filter);
    }
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
  g_object_unref(source);
}

// The name of a window's rule list in the store: its label, in hexadecimal so that any label
// makes a file name.
std::string gate_identifier(std::string_view label) {
  static constexpr std::string_view hex = "0123456789abcdef";
  std::string out(gate_identifier_prefix);
  for (const char c : label) {
    const auto u = static_cast<unsigned char>(c);
    out += hex[u >> 4];
    out += hex[u & 0xF];
  }
  return out;
}

// Compiles the window's scope into its gate in the background (a few milliseconds); until it is
// in place the view refuses in every frame what the handler refuses.
void start_gate(const Runtime& runtime, const HooksPtr& hooks) {
  if (!hooks || !hooks->on_navigation) return;
  const std::optional<NavigationScope>& scope = hooks->scope;
  if (!scope.has_value()) return;
  const auto& identifier = runtime.context.identity.identifier;
  const auto rules = top_level_rules(*scope);
  if (identifier.empty() || !rules) return;
  const auto dir = std::filesystem::path(g_get_user_cache_dir()) / identifier / rule_store_subdir;
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
  GBytes* source = g_bytes_new(rules->data(), rules->size());
  webkit_user_content_filter_store_save(store, gate_identifier(hooks->label).c_str(), source,
                                        nullptr, on_gate_compiled, new GateRequest{hooks});
  g_bytes_unref(source);
}

// --- The program's navigations, one at a time ---------------------------------------------------

void stop_settle_timer(ViewHooks& hooks) {
  if (hooks.settle_timer != 0) g_source_remove(hooks.settle_timer);
  hooks.settle_timer = 0;
}

void send(const HooksPtr& hooks, const std::optional<std::string>& url);

gboolean on_settle_limit(gpointer data) noexcept {
  try {
    if (const auto hooks = static_cast<std::weak_ptr<ViewHooks>*>(data)->lock()) {
      hooks->settle_timer = 0;
      send(hooks, hooks->flight.give_up());
    }
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
  return G_SOURCE_REMOVE;
}

// Loads `url` (when there is one: what the flight says to load now) and starts its limit; the
// limit of one still in flight runs on.
void send(const HooksPtr& hooks, const std::optional<std::string>& url) {
  if (!url) {
    if (!hooks->flight.in_flight()) stop_settle_timer(*hooks);
    return;
  }
  stop_settle_timer(*hooks);
  const auto limit = static_cast<guint>(core::navigation_settle_limit.count());
  hooks->settle_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, limit, on_settle_limit, new std::weak_ptr<ViewHooks>(hooks),
      [](gpointer p) noexcept { delete static_cast<std::weak_ptr<ViewHooks>*>(p); });
  webkit_web_view_load_uri(hooks->view, url->c_str());
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer /*data*/) noexcept {
  try {
    const auto hooks = hooks_of(view);
    if (!hooks) return;
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        (void)hooks->flight.load_started();
        break;
      case WEBKIT_LOAD_COMMITTED:
        send(hooks, hooks->flight.load_ended(true));
        break;
      case WEBKIT_LOAD_FINISHED:  // also right after load-failed
        send(hooks, hooks->flight.load_ended(false));
        break;
      case WEBKIT_LOAD_REDIRECTED:
        break;
    }
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
}

// The web process ended on its own: the page comes back, or after a second end within the
// crash window the window's crash page. An end this program asked for is left alone.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer /*data*/) noexcept {
  try {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const auto hooks = hooks_of(view);
    if (!hooks) return;
    auto target = hooks->flight.renderer_ended();
    const auto recovery = hooks->crashes.ended(core::ContentCrashes::Clock::now());
    if (recovery == core::ContentCrashes::Recovery::show_crash_page &&
        !hooks->crash_page_url.empty()) {
      target = hooks->crash_page_url;
    } else if (!target) {
      // Loaded again by its address: a reload would send a form's answer's request again.
      const char* shown = webkit_web_view_get_uri(view);
      if (shown == nullptr || *shown == '\0') {
        send(hooks, std::nullopt);
        webkit_web_view_reload(view);
        return;
      }
      target = shown;
    }
    send(hooks, hooks->flight.ask(*target));
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
}

// --- Failed loads of the window's own pages --------------------------------------------------

// A failure of the connection itself: nothing listens, the peer reset or closed it. A load that
// was cancelled (a newer navigation replaced it) or refused is none.
bool network_failure(const GError* error) {
  return error != nullptr && error->domain == G_IO_ERROR && error->code != G_IO_ERROR_CANCELLED;
}

// Whether a failed load of `uri` is tried again: a web page the window's scope holds local.
bool retried_load(const ViewHooks& hooks, std::string_view uri) {
  if (!hooks.scope) return false;
  const auto url = core::parse_url(uri);
  return url && (url->scheme() == "http" || url->scheme() == "https") && hooks.scope->allows(*url);
}

void cancel_retry(ViewHooks& hooks) {
  if (hooks.retry_source != 0) g_source_remove(hooks.retry_source);
  hooks.retry_source = 0;
  hooks.retried_url.clear();
}

struct RetryRequest {
  std::weak_ptr<ViewHooks> hooks;
};

gboolean on_retry_due(gpointer data) noexcept {
  try {
    if (const auto hooks = static_cast<RetryRequest*>(data)->hooks.lock()) {
      hooks->retry_source = 0;
      const std::string url = std::exchange(hooks->retried_url, {});
      navigate_view(hooks->view, url);
    }
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
  return G_SOURCE_REMOVE;
}

// A load of one of the window's own pages failed at the network level (the backend's server is
// not listening yet, or dropped the connection): it is tried again a little later, the window
// keeping what it shows meanwhile; when the tries are spent, the window's failed-load page.
gboolean on_own_load_failed(WebKitWebView* view, WebKitLoadEvent /*event*/, const char* uri,
                            GError* error, gpointer /*data*/) noexcept {
  try {
    const auto hooks = hooks_of(view);
    if (!hooks || uri == nullptr || !network_failure(error) || !retried_load(*hooks, uri)) {
      return FALSE;
    }
    cancel_retry(*hooks);
    const auto delay = hooks->load_retries.failed(uri);
    if (!delay) {
      if (hooks->failed_load_page_url.empty()) return FALSE;
      navigate_view(view, hooks->failed_load_page_url);
      return TRUE;
    }
    hooks->retried_url = uri;
    hooks->retry_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay->count()), on_retry_due,
        new RetryRequest{hooks}, [](gpointer p) noexcept { delete static_cast<RetryRequest*>(p); });
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

// A page that arrives ends the count of failures; a navigation elsewhere ends a pending try.
void on_own_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer /*data*/) noexcept {
  try {
    const auto hooks = hooks_of(view);
    if (!hooks) return;
    if (event == WEBKIT_LOAD_COMMITTED) {
      hooks->load_retries.reset();
    } else if (event == WEBKIT_LOAD_STARTED && hooks->retry_source != 0) {
      const char* uri = webkit_web_view_get_uri(view);
      if (uri == nullptr || hooks->retried_url != uri) {
        cancel_retry(*hooks);
        hooks->load_retries.reset();
      }
    }
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
}

void retry_failed_loads(WebKitWebView* view) {
  g_signal_connect(view, "load-failed", G_CALLBACK(on_own_load_failed), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_own_load_changed), nullptr);
}

GtkWidget* on_create(WebKitWebView* /*view*/, WebKitNavigationAction* /*action*/,
                     gpointer /*data*/) noexcept {
  return nullptr;  // no window opens for window.open or a link that targets a new window
}

// --- Downloads --------------------------------------------------------------------------------

struct DownloadState {
  HooksPtr hooks;
  std::string url;
  bool failed = false;
  bool refused = false;  // the handler said no: it hears nothing more of this download
};

std::string download_url(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

// Where WebKit's suggestion would go if the handler did not choose: the Downloads folder, or
// the home folder when there is none.
std::filesystem::path proposed_destination(const char* suggested) {
  auto dir = download_dir();
  std::filesystem::path base = dir ? *dir : std::filesystem::path(g_get_home_dir());
  return base / (suggested != nullptr ? suggested : "");
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) noexcept {
  try {
    auto* state = static_cast<DownloadState*>(data);
    DownloadEvent event = DownloadRequested{state->url, proposed_destination(suggested), false};
    if (state->hooks && state->hooks->on_download && !state->hooks->on_download(event)) {
      state->refused = true;
      webkit_download_cancel(download);
      return TRUE;
    }
    const auto& chosen = std::get<DownloadRequested>(event);
    webkit_download_set_allow_overwrite(download, chosen.overwrite ? TRUE : FALSE);
    webkit_download_set_destination(download, chosen.destination.c_str());
  } catch (...) {
    webkit_download_cancel(download);
  }
  return TRUE;
}

void on_download_failed(WebKitDownload* /*download*/, GError* /*error*/, gpointer data) noexcept {
  static_cast<DownloadState*>(data)->failed = true;
}

void on_download_finished(WebKitDownload* download, gpointer data) noexcept {
  try {
    auto* state = static_cast<DownloadState*>(data);
    if (!state->hooks || !state->hooks->on_download || state->refused) return;
    DownloadEvent event = DownloadFinished{state->url, std::nullopt, !state->failed};
    const char* destination = webkit_download_get_destination(download);
    if (destination != nullptr) {
      auto& finished = std::get<DownloadFinished>(event);
      finished.destination = std::filesystem::path(destination);
      if (!state->failed) finished.path = finished.destination;
    }
    (void)state->hooks->on_download(event);
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
}

void on_download_started(WebKitNetworkSession* /*session*/, WebKitDownload* download,
                         gpointer /*data*/) noexcept {
  try {
    auto* state = new DownloadState{hooks_of(webkit_download_get_web_view(download)),
                                    download_url(download), false};
    g_object_set_data_full(G_OBJECT(download), hooks_key, state,
                           [](gpointer p) noexcept { delete static_cast<DownloadState*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
}

// --- The views' profile -----------------------------------------------------------------------

// Where the views keep what pages store (cookies, local storage, IndexedDB, the Cache API,
// service workers): a folder of their own beside the application's data folder, which the
// application may hand to others (a backend that resets its folder must not wipe the page's
// sign-in), and their caches in a folder of their own under the application's cache folder.
constexpr std::string_view profile_data_suffix = "-webview";
constexpr std::string_view profile_cache_subdir = "webview";
// The cookie store in the profile: WebKit keeps cookies in memory unless it is given one.
constexpr std::string_view cookie_store_file = "cookies.sqlite";

WebKitNetworkSession* make_profile_session(const Identity& identity) {
  const char* data_home = g_get_user_data_dir();
  const char* cache_home = g_get_user_cache_dir();
  if (identity.identifier.empty() || data_home == nullptr || *data_home == '\0' ||
      cache_home == nullptr || *cache_home == '\0') {
    return webkit_network_session_get_default();
  }
  const auto data =
      std::filesystem::path(data_home) / (identity.identifier + std::string(profile_data_suffix));
  const auto cache = std::filesystem::path(cache_home) / identity.identifier / profile_cache_subdir;
  WebKitNetworkSession* session = webkit_network_session_new(data.c_str(), cache.c_str());
  const auto cookies = data / cookie_store_file;
  webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(session),
                                               cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return session;
}

// --- Command channel --------------------------------------------------------------------------

// The page's origin as the access table names it: "scheme://host[:port]", or "null".
std::string origin_of(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  const auto url = core::parse_url(uri != nullptr ? uri : "");
  if (!url || !url->has_host()) return "null";
  std::string origin(url->scheme());
  origin += "://";
  origin += url->host();
  return origin;
}

// The command a message names, when it has the shape of a call: an object whose "cmd" is a
// short string of visible ASCII.
std::optional<std::string> command_of(JSCValue* message) {
  if (message == nullptr || jsc_value_is_object(message) == FALSE ||
      jsc_value_object_has_property(message, command_property) == FALSE) {
    return std::nullopt;
  }
  JSCValue* cmd = jsc_value_object_get_property(message, command_property);
  std::optional<std::string> name;
  if (cmd != nullptr && jsc_value_is_string(cmd) != FALSE) {
    char* text = jsc_value_to_string(cmd);
    name = text != nullptr ? std::string(text) : std::string();
    g_free(text);
  }
  if (cmd != nullptr) g_object_unref(cmd);
  if (!name || !core::well_formed_command(*name)) return std::nullopt;
  return name;
}

gboolean on_command(WebKitUserContentManager* /*manager*/, JSCValue* message,
                    WebKitScriptMessageReply* reply, gpointer data) noexcept {
  try {
    const auto* hooks = static_cast<const ViewHooks*>(data);
    const auto command = command_of(message);
    if (!command) {
      webkit_script_message_reply_return_error_message(reply, core::invalid_call_message);
      return TRUE;
    }
    const std::string answer =
        hooks->access != nullptr
            ? core::command_answer(*hooks->access, *command, hooks->label, origin_of(hooks->view))
            : core::refusal_message(*command);
    webkit_script_message_reply_return_error_message(reply, answer.c_str());
  } catch (...) {
    webkit_script_message_reply_return_error_message(reply, core::invalid_call_message);
  }
  return TRUE;
}

void apply_settings(WebKitSettings* settings) {
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    if (std::ranges::find(disabled_features, id) != disabled_features.end()) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

void watch_downloads(WebKitNetworkSession* session) {
  static constexpr const char* watched_key = "qel-downloads-watched";
  if (session == nullptr || g_object_get_data(G_OBJECT(session), watched_key) != nullptr) return;
  g_object_set_data(G_OBJECT(session), watched_key, GINT_TO_POINTER(1));
  g_signal_connect(session, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace

Result<WebKitWebView*> create_web_view(Runtime& runtime, const WindowConfig& config,
                                       Opener* opener) {
  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session",
                                              profile_session(runtime.context.identity), nullptr));
  if (widget == nullptr) return fail(Errc::window_failed, "cannot create the web view");
  auto* view = WEBKIT_WEB_VIEW(widget);
  apply_settings(webkit_web_view_get_settings(view));

  auto hooks = std::make_shared<ViewHooks>();
  hooks->label = config.label;
  hooks->on_navigation = config.on_navigation;
  hooks->scope = config.navigation_scope;
  hooks->on_download = config.on_download;
  hooks->crash_page_url = config.crash_page_url;
  hooks->failed_load_page_url = config.failed_load_page_url;
  hooks->access = &runtime.context.access;
  hooks->opener = opener;
  hooks->view = view;
  const ViewHooks* raw = hooks.get();
  g_object_set_data_full(G_OBJECT(view), hooks_key, new HooksPtr(std::move(hooks)),
                         [](gpointer p) noexcept { delete static_cast<HooksPtr*>(p); });

  attach_page_history(view, {linux_asset_scheme, linux_asset_host});
  attach_page_dialogs(view, runtime.context.identity.product_name);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  retry_failed_loads(view);
  watch_downloads(webkit_web_view_get_network_session(view));
  start_gate(runtime, hooks_of(view));

  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, command_channel,
                                                                         nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + command_channel;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_command), const_cast<ViewHooks*>(raw));
  return view;
}

void navigate_view(WebKitWebView* view, std::string_view url) {
  if (const auto hooks = hooks_of(view)) {
    send(hooks, hooks->flight.ask(url));
  } else {
    webkit_web_view_load_uri(view, std::string(url).c_str());
  }
}

WebKitNetworkSession* profile_session(const Identity& identity) {
  // One for the process, as WebKit's default session is: every view shares its cookies.
  static WebKitNetworkSession* const session = make_profile_session(identity);
  return session;
}

void retire_web_view(WebKitWebView* view) {
  (void)g_signal_handlers_disconnect_by_func(
      view, reinterpret_cast<gpointer>(on_web_process_terminated), nullptr);
  for (const gpointer handler :
       {reinterpret_cast<gpointer>(on_load_changed), reinterpret_cast<gpointer>(on_own_load_failed),
        reinterpret_cast<gpointer>(on_own_load_changed)}) {
    (void)g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, handler,
                                               nullptr);
  }
  if (const auto hooks = hooks_of(view)) {
    stop_settle_timer(*hooks);
    cancel_retry(*hooks);
  }
}

NavigationHandler navigation_handler_of(WebKitWebView* view) {
  const auto hooks = hooks_of(view);
  return hooks ? hooks->on_navigation : NavigationHandler{};
}

}  // namespace kit::platform
