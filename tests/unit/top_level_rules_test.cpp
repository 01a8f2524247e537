// The main window's top-level gate allows exactly what its navigation policy allows: the rule
// list compiled from the application's scope is evaluated here as WebKit applies it (rules in
// order, "block" then "ignore-previous-rules", each url-filter an ECMAScript-subset expression
// searched in the serialised address) and compared with allow_navigation on addresses chosen to
// trip a loose expression: user information, ports, look-alike hosts, local hosts in paths.
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "kit/linux/content_rules.h"
#include "src/webview/navigation.h"

namespace qel {
namespace {

struct Rule {
  std::regex filter;
  bool block = false;  // otherwise it lifts the blocks of the rules before it
};

// Gives back the reference that json_parser_new returned, so that unique_ptr can own a GObject.
struct UnrefObject {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};

// A missing member reads as an empty string, which for type then fails the check in parse_rules.
// The null test is needed because building a std::string from a null pointer is undefined.
std::string member_string(JsonObject* object, const char* name) {
  const char* value = json_object_get_string_member_with_default(object, name, "");
  return value != nullptr ? value : "";
}

// Reads the rules, checking that each one is for top-frame documents only.
std::vector<Rule> parse_rules(const std::string& text) {
  // The parser owns the whole node tree, so the array and object pointers below are good only
  // while it lives; the returned rules hold compiled expressions and nothing of the tree.
  const std::unique_ptr<JsonParser, UnrefObject> parser(json_parser_new());
  EXPECT_TRUE(json_parser_load_from_data(parser.get(), text.c_str(),
                                         static_cast<gssize>(text.size()), nullptr));
  std::vector<Rule> rules;
  JsonArray* array = json_node_get_array(json_parser_get_root(parser.get()));
  for (guint i = 0; i < json_array_get_length(array); ++i) {
    JsonObject* rule = json_array_get_object_element(array, i);
    JsonObject* trigger = json_object_get_object_member(rule, "trigger");
    JsonObject* action = json_object_get_object_member(rule, "action");
    // True only for a list of exactly one entry equal to value: ["document", "image"] would fail,
    // because such a rule would reach beyond documents.
    const auto only = [&](const char* name, const char* value) {
      JsonArray* list = json_object_get_array_member(trigger, name);
      return list != nullptr && json_array_get_length(list) == 1 &&
             std::string(json_array_get_string_element(list, 0)) == value;
    };
    EXPECT_TRUE(only("resource-type", "document")) << text;
    EXPECT_TRUE(only("load-context", "top-frame")) << text;
    // WebKit matches url-filter without regard to case unless the trigger asks otherwise, hence
    // the FALSE default and the icase flag.
    const bool case_sensitive =
        json_object_get_boolean_member_with_default(trigger, "url-filter-is-case-sensitive", FALSE);
    auto flags = std::regex::ECMAScript;
    if (!case_sensitive) flags |= std::regex::icase;
    const auto type = member_string(action, "type");
    EXPECT_TRUE(type == "block" || type == "ignore-previous-rules") << type;
    rules.push_back(Rule{std::regex(member_string(trigger, "url-filter"), flags), type == "block"});
  }
  return rules;
}

// The last matching rule decides: an address that matches a block and then an
// ignore-previous-rules ends up allowed, one that matches only the block stays refused. With no
// matching rule the address is allowed, and so an empty list would allow everything; the caller
// first checks that there are rules.
bool gate_allows(const std::vector<Rule>& rules, const std::string& address) {
  bool blocked = false;
  for (const auto& rule : rules) {
    // Searched, not matched in full: an expression without ^ could hit a local address further
    // along, in a path, query or fragment.
    if (std::regex_search(address, rule.filter)) blocked = rule.block;
  }
  return !blocked;
}

TEST(TopLevelGate, AllowsExactlyWhatTheNavigationPolicyAllows) {
  const auto text = kit::platform::top_level_rules(local_scope());
  ASSERT_TRUE(text.has_value()) << text.error().message;
  const auto rules = parse_rules(*text);
  ASSERT_FALSE(rules.empty());
  for (const char* target :
       {// allowed
        "http://localhost/", "http://localhost:5173/app?x=1#y", "https://127.0.0.1:8443/",
        "HTTP://LOCALHOST/", "http://127.1/", "http://user:pw@localhost:8080/a",
        "http://user@127.0.0.1/", "qel://localhost/index.html#stopped", "qel://elsewhere/",
        "about:blank", "about:srcdoc", "data:text/html,<p>x</p>", "blob:http://127.0.0.1:1/id",
        "blob:https://example.com/id",
        // refused
        "http://127.0.0.1:80@outside.example/", "http://localhost@outside.example/",
        "http://localhost:pw@outside.example:8080/", "http://127.0.0.1.evil.example/",
        "http://127.0.0.10/", "http://127.0.0.2/", "http://localhost.evil/",
        "http://evil.localhost/", "http://[::1]/", "https://example.com/?u=http://localhost/",
        "https://example.com/http://127.0.0.1/", "http://example.com/#http://localhost/",
        "qel-evil://localhost/", "qelx:x", "database://localhost/", "aboutx:blank",
        "ftp://localhost/", "ws://localhost/", "file:///etc/passwd", "mailto:x@localhost",
        "javascript:alert(1)", "httpx://localhost/", "https://localhost.localdomain/"}) {
    const auto url = kit::core::parse_url(target);
    ASSERT_TRUE(url.has_value()) << target;
    const std::string address(url->href());
    // Compares the two verdicts with each other, so a disagreement in either direction fails.
    EXPECT_EQ(gate_allows(rules, address), allow_navigation(*url, nullptr)) << address;
  }
}

// A scope is refused rather than approximated: a|b and http(s)? would change meaning inside an
// expression, evil/ carries a slash that no host can hold, and an empty host names nothing.
TEST(TopLevelGate, RefusesAScopeItCannotStateExactly) {
  for (const auto& scope : {
           kit::NavigationScope{.schemes = {"a|b"}, .host_schemes = {}, .hosts = {}},
           kit::NavigationScope{.schemes = {}, .host_schemes = {"http"}, .hosts = {"evil/"}},
           kit::NavigationScope{.schemes = {}, .host_schemes = {"http"}, .hosts = {""}},
           kit::NavigationScope{
               .schemes = {}, .host_schemes = {"http(s)?"}, .hosts = {"localhost"}},
       }) {
    const auto rules = kit::platform::top_level_rules(scope);
    ASSERT_FALSE(rules.has_value());
    EXPECT_EQ(rules.error().code, kit::Errc::invalid_argument);
  }
}

}  // namespace
}  // namespace qel
