// Web views of the Linux window shell.
//
// Embedded pages are served through a URI scheme handler registered on WebKit's default web
// context: WebKit calls it on the loop thread with the request, and it answers from the asset
// table at once. The scheme is not registered as local, secure or CORS-enabled: doing so would
// change what pages may do (blob downloads break when it is local).
//
// Each view carries its window's hooks (object data "qel-hooks"):
// - decide-policy: top-level navigations, redirects and form submissions go through the
//   navigation handler; new-window requests and links clicked with the middle button or with
//   Ctrl or Shift held are ignored; the `create` signal answers with no view, so nothing opens.
//   Link preconnect and DNS prefetch are off, so that a refused outside link makes no
//   connection to its host before the policy has answered.
// - downloads: the network session's download-started finds the view's hooks; decide-destination
//   proposes the Downloads folder (or the home folder) with WebKit's suggested name, lets the
//   handler replace it, and allows overwriting only a file the handler reserved itself; failed
//   and finished report the end. WebKit shows no download interface of its own.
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
  const std::string scheme(asset_scheme);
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
// The longest command name looked at; real ones are a few dozen bytes.
constexpr std::size_t max_command_bytes = 256;
constexpr const char* command_property = "cmd";
constexpr const char* invalid_call_message = "Invalid command call";
constexpr guint middle_button = 2;
constexpr guint new_window_modifiers = GDK_CONTROL_MASK | GDK_SHIFT_MASK;

struct ViewHooks {
  std::string label;
  NavigationHandler on_navigation;
  DownloadHandler on_download;
  const core::AccessTable* access = nullptr;
  WebKitWebView* view = nullptr;  // not owned: the hooks live as object data of the view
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
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const auto hooks = hooks_of(view);
    const bool allowed =
        !is_new_window_click(action) && uri != nullptr &&
        navigation_allowed(hooks ? hooks->on_navigation : NavigationHandler{}, uri);
    if (allowed) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
  } catch (...) {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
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
    if (!state->hooks || !state->hooks->on_download) return;
    DownloadEvent event = DownloadFinished{state->url, std::nullopt, !state->failed};
    const char* destination = webkit_download_get_destination(download);
    if (!state->failed && destination != nullptr) {
      std::get<DownloadFinished>(event).path = std::filesystem::path(destination);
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
  if (!name || name->empty() || name->size() > max_command_bytes ||
      !std::ranges::all_of(*name, [](char c) { return c > ' ' && c < '\x7f'; })) {
    return std::nullopt;
  }
  return name;
}

gboolean on_command(WebKitUserContentManager* /*manager*/, JSCValue* message,
                    WebKitScriptMessageReply* reply, gpointer data) noexcept {
  try {
    const auto* hooks = static_cast<const ViewHooks*>(data);
    const auto command = command_of(message);
    if (!command) {
      webkit_script_message_reply_return_error_message(reply, invalid_call_message);
      return TRUE;
    }
    const bool granted = hooks->access != nullptr &&
                         hooks->access->allows(*command, hooks->label, origin_of(hooks->view));
    // No page command is implemented: a granted call finds nothing to run.
    const std::string answer =
        granted ? "Command " + *command + " not found" : core::refusal_message(*command);
    webkit_script_message_reply_return_error_message(reply, answer.c_str());
  } catch (...) {
    webkit_script_message_reply_return_error_message(reply, invalid_call_message);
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

Result<WebKitWebView*> create_web_view(Runtime& runtime, const WindowConfig& config) {
  GtkWidget* widget = webkit_web_view_new();
  if (widget == nullptr) return fail(Errc::window_failed, "cannot create the web view");
  auto* view = WEBKIT_WEB_VIEW(widget);
  apply_settings(webkit_web_view_get_settings(view));

  auto hooks = std::make_shared<ViewHooks>(ViewHooks{
      config.label, config.on_navigation, config.on_download, &runtime.context.access, view});
  const ViewHooks* raw = hooks.get();
  g_object_set_data_full(G_OBJECT(view), hooks_key, new HooksPtr(std::move(hooks)),
                         [](gpointer p) noexcept { delete static_cast<HooksPtr*>(p); });

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  watch_downloads(webkit_web_view_get_network_session(view));

  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, command_channel,
                                                                         nullptr);
  const std::string signal = std::string("script-message-with-reply-received::") + command_channel;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_command), const_cast<ViewHooks*>(raw));
  return view;
}

NavigationHandler navigation_handler_of(WebKitWebView* view) {
  const auto hooks = hooks_of(view);
  return hooks ? hooks->on_navigation : NavigationHandler{};
}

}  // namespace kit::platform
