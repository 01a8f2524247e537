// Web views of the Linux window shell.
//
// Embedded pages are served through a URI scheme handler registered on WebKit's default web
// context: WebKit calls it on the loop thread with the request, and it answers from the asset
// table at once. The scheme is not registered as local, secure or CORS-enabled: doing so would
// change what pages may do (blob downloads break when it is local).
#include "webview.h"

#include <string>
#include <string_view>

namespace kit::platform {

namespace {

const core::AssetTable* g_assets = nullptr;

constexpr std::string_view swap_feature = "ProcessSwapOnCrossSiteNavigation";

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

// The window only ever shows the shell's own content (the embedded pages, then the backend's
// on the loopback interface): a second web process for the move from one to the other would
// only add its start-up (bubblewrap, linking, EGL) between the backend's ready line and its
// page. The sandbox is unchanged.
void keep_one_web_process(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == swap_feature) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const core::AssetTable& assets) {
  g_assets = &assets;
  const std::string scheme(asset_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset, nullptr, nullptr);
}

Result<WebKitWebView*> create_web_view(Runtime& /*runtime*/, const WindowConfig& /*config*/) {
  GtkWidget* widget = webkit_web_view_new();
  if (widget == nullptr) return fail(Errc::window_failed, "cannot create the web view");
  auto* view = WEBKIT_WEB_VIEW(widget);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  keep_one_web_process(settings);
  return view;
}

}  // namespace kit::platform
