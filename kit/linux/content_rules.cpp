// How the rules state the scope: WebKit matches a trigger's "url-filter" against the serialised
// address (as the URL Standard writes it: lower-case scheme and special host, user information
// before an "@", the port only when it is not the scheme's default, and a path that starts with
// "/" for special schemes). Its expression language is a subset of ECMAScript's (no "|"), so
// each allowed scheme, and each pair of host scheme and host, gets a rule of its own:
//   "^scheme:"                                   for a scheme allowed with any host
//   "^scheme://([^/?#@]*@)?host(:[0-9]+)?/"      for a host on any port, with any user info
// User information never holds an unescaped "/", "?", "#" or "@", so the host matched is the
// address's own. Matching is case-sensitive, as the scope compares exact strings.
#include "content_rules.h"

#include <json-glib/json-glib.h>

#include <memory>
#include <string_view>

namespace kit::platform {

namespace {

constexpr std::string_view any_user_info = "([^/?#@]*@)?";
constexpr std::string_view any_port_then_path = "(:[0-9]+)?/";
constexpr std::string_view regex_specials = ".+[]";

// `text` as a literal in a url-filter; empty when it holds a character that no scheme or host
// of a scope should hold.
std::string literal(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                       c == '-' || c == ':';
    if (plain) {
      out += c;
    } else if (regex_specials.find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      return {};
    }
  }
  return out;
}

struct UnrefObject {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};

void add_trigger(JsonBuilder* builder, std::string_view filter, bool case_sensitive) {
  json_builder_set_member_name(builder, "trigger");
  json_builder_begin_object(builder);
  json_builder_set_member_name(builder, "url-filter");
  json_builder_add_string_value(builder, std::string(filter).c_str());
  if (case_sensitive) {
    json_builder_set_member_name(builder, "url-filter-is-case-sensitive");
    json_builder_add_boolean_value(builder, TRUE);
  }
  json_builder_set_member_name(builder, "resource-type");
  json_builder_begin_array(builder);
  json_builder_add_string_value(builder, "document");
  json_builder_end_array(builder);
  json_builder_set_member_name(builder, "load-context");
  json_builder_begin_array(builder);
  json_builder_add_string_value(builder, "top-frame");
  json_builder_end_array(builder);
  json_builder_end_object(builder);
}

void add_rule(JsonBuilder* builder, std::string_view filter, bool case_sensitive,
              const char* action) {
  json_builder_begin_object(builder);
  add_trigger(builder, filter, case_sensitive);
  json_builder_set_member_name(builder, "action");
  json_builder_begin_object(builder);
  json_builder_set_member_name(builder, "type");
  json_builder_add_string_value(builder, action);
  json_builder_end_object(builder);
  json_builder_end_object(builder);
}

}  // namespace

Result<std::string> top_level_rules(const NavigationScope& scope) {
  const std::unique_ptr<JsonBuilder, UnrefObject> builder(json_builder_new());
  json_builder_begin_array(builder.get());
  add_rule(builder.get(), ".*", false, "block");
  const auto lift = [&](const std::string& filter) {
    add_rule(builder.get(), filter, true, "ignore-previous-rules");
  };
  for (const auto& scheme : scope.schemes) {
    const auto s = literal(scheme);
    if (s.empty()) return fail(Errc::invalid_argument, "scheme not expressible: " + scheme);
    lift("^" + s + ":");
  }
  for (const auto& scheme : scope.host_schemes) {
    const auto s = literal(scheme);
    if (s.empty()) return fail(Errc::invalid_argument, "scheme not expressible: " + scheme);
    for (const auto& host : scope.hosts) {
      const auto h = literal(host);
      if (h.empty()) return fail(Errc::invalid_argument, "host not expressible: " + host);
      lift("^" + s + "://" + std::string(any_user_info) + h + std::string(any_port_then_path));
    }
  }
  json_builder_end_array(builder.get());

  JsonNode* root = json_builder_get_root(builder.get());
  const std::unique_ptr<JsonGenerator, UnrefObject> generator(json_generator_new());
  json_generator_set_root(generator.get(), root);
  json_node_unref(root);
  gchar* text = json_generator_to_data(generator.get(), nullptr);
  std::string out(text != nullptr ? text : "");
  g_free(text);
  return out;
}

}  // namespace kit::platform
