// The window stays local, end to end: the application's navigation policy, download handler and
// opener in a real window on the test's desktop, with a local site, a recording proxy standing
// in for the outside world, a recording default browser and mail program (a desktop entry in
// the shell's own XDG folders) and a recording file manager on the session bus. Clicks are real
// X pointer events from xdotool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "kit/core/hand_over_limit.h"
#include "tests/support/desktop.h"
#include "tests/support/process.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::seconds wait_timeout{30};
const std::string window_title = "QEL AI";
// The page's rows: 40 px high with 10 px between them, from the top-left corner of the view.
constexpr int row_pitch = 50;
constexpr int row_middle = 20;
constexpr int row_x = 300;
// What the site logs when a top-level page of its has set up its click listeners.
const std::string page_ready = "POST /seen?ready";
// Clicks and navigations come no faster than this, so that the shell's limit on hand-overs (meant
// for floods, far above a person's pace) never drops one that a case expects: each such action
// hands over at most one address, and at this pace no window of the limit holds more of them
// than it admits, even when one hand-over comes later after its action than the next.
constexpr auto action_spacing =
    kit::core::hand_over_window / (kit::core::max_hand_overs_per_window - 1);

// Percent-encodes all but the characters that WebKit keeps as they are in a query.
// `text` with every byte that `encode` picks percent-encoded.
template <typename Pick>
std::string percent_encode(std::string_view text, Pick encode) {
  static constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (encode(u)) {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::string encode_component(std::string_view text) {
  return percent_encode(text, [](unsigned char u) {
    static constexpr std::string_view keep = "-_.!~*()";
    return std::isalnum(u) == 0 && keep.find(static_cast<char>(u)) == std::string_view::npos;
  });
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t count_lines(const fs::path& file, const std::string& line) {
  const auto all = lines_of(file);
  return static_cast<std::size_t>(std::ranges::count(all, line));
}

bool has_line(const fs::path& file, const std::string& line) {
  return count_lines(file, line) > 0;
}

bool wait_line(const fs::path& file, const std::string& line, std::size_t times = 1) {
  return eventually([&] { return count_lines(file, line) >= times; }, wait_timeout);
}

enum class Portal {
  none,
  current,  // with OpenDirectory
  older,    // OpenURI only (interface version 2)
};

struct Options {
  bool browser = true;       // a default browser and mail program are registered
  bool file_manager = true;  // a file manager owns its bus name
  bool xdg_download_dir = true;
  // What the user's folder settings name as the Downloads folder.
  std::string xdg_download_setting = "$HOME/Fetched";
  // The web view's top-level gate is in place. Without it (its rule list cannot be stored: a
  // file stands where its folder would be), every refusal holds in every frame.
  bool gate = true;
  Portal portal = Portal::none;  // the desktop portal on the session bus
  bool notifications = false;    // a notification server owns its bus name
};

class WindowStaysLocal : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(have_display()) << "run under scripts/with-desktop";
    ASSERT_TRUE(find_windows(window_title).empty()) << "another QEL AI window is open";
  }

  void TearDown() override {
    if (shell_) shell_->kill_now();
    if (file_manager_) file_manager_->kill_now();
    if (portal_) portal_->kill_now();
    if (notifications_) notifications_->kill_now();
    if (server_) server_->kill_now();
    if (check_proxy_) {
      EXPECT_EQ(read_file(proxy_log()), "") << "the window connected to an outside host";
    }
  }

  const fs::path& home() const { return home_.path(); }
  fs::path proxy_log() const { return home() / "proxy.log"; }
  fs::path site_log() const { return home() / "site.log"; }
  fs::path opened_log() const { return home() / "opened.log"; }
  fs::path revealed_log() const { return home() / "revealed.log"; }
  fs::path portal_log() const { return home() / "portal.log"; }
  fs::path notified_log() const { return home() / "notified.log"; }
  fs::path shell_log() const { return home() / "shell.log"; }
  // The logs a failed expectation about a hand-over is read against.
  std::string what_happened() const {
    return "shell:\n" + read_file(shell_log()) + "handed over:\n" + read_file(opened_log()) +
           "site:\n" + read_file(site_log());
  }
  fs::path downloads() const {
    return home() / (options_.xdg_download_dir ? "Fetched" : "Downloads");
  }
  std::string site() const { return "http://127.0.0.1:" + std::to_string(site_port_); }

  void start(Options options) {
    options_ = options;
    for (const char* sub : {"data/applications", "config", "cache"}) {
      fs::create_directories(home() / sub);
    }
    const auto cache = home() / "cache";
    if (!options.gate) {
      fs::create_directories(cache / qel::config::identifier);
      std::ofstream(cache / qel::config::identifier / "content-rules") << "not a folder\n";
    }
    if (options.browser) register_browser();
    if (options.xdg_download_dir) {
      std::ofstream(home() / "config" / "user-dirs.dirs")
          << "XDG_DOWNLOAD_DIR=\"" << options.xdg_download_setting << "\"\n";
    }
    start_server();
    if (options.file_manager) start_file_manager();
    if (options.portal != Portal::none) start_portal(options.portal);
    if (options.notifications) start_notifications();

    const auto fifo = home() / "commands";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    SpawnOptions spawn;
    spawn.env = {{"HOME", home().string()},
                 {"XDG_DATA_HOME", (home() / "data").string()},
                 {"XDG_CONFIG_HOME", (home() / "config").string()},
                 {"XDG_CACHE_HOME", cache.string()}};
    spawn.output = shell_log();
    shell_.emplace(Process::start(
        {POLICY_SHELL, site() + "/other.html", std::to_string(proxy_port_), fifo.string()}, spawn));
    ASSERT_TRUE(wait_line(shell_log(), "ready")) << read_file(shell_log());
    ASSERT_TRUE(wait_line(shell_log(), "committed " + site() + "/other.html"))
        << read_file(shell_log());
    window_ = find_window(window_title, wait_timeout);
    ASSERT_TRUE(window_.has_value());
  }

  // The stand-in browser and mail program: a desktop entry that writes its argument to a file,
  // the default handler for web and mail addresses and for folders.
  void register_browser() {
    const auto script = home() / "browser.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_log().string()
                          << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(home() / "data/applications/qel-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
           "x-scheme-handler/mailto;inode/directory;\n";
    std::ofstream(home() / "config/mimeapps.list")
        << "[Default Applications]\n"
           "x-scheme-handler/http=qel-test-browser.desktop\n"
           "x-scheme-handler/https=qel-test-browser.desktop\n"
           "x-scheme-handler/mailto=qel-test-browser.desktop\n"
           "inode/directory=qel-test-browser.desktop\n";
  }

  void start_server() {
    SpawnOptions spawn;
    spawn.output = home() / "server.out";
    server_.emplace(Process::start(
        {"/usr/bin/env", "node", POLICY_SERVER, site_log().string(), proxy_log().string()}, spawn));
    std::smatch match;
    const std::regex ports(R"re(\{"site":(\d+),"proxy":(\d+)\})re");
    ASSERT_TRUE(eventually(
        [&] {
          const auto text = read_file(home() / "server.out");
          if (!std::regex_search(text, match, ports)) return false;
          site_port_ = std::stoi(match[1]);
          proxy_port_ = std::stoi(match[2]);
          return true;
        },
        wait_timeout))
        << read_file(home() / "server.out");
  }

  void start_file_manager() {
    SpawnOptions spawn;
    spawn.output = home() / "file-manager.out";
    file_manager_.emplace(Process::start({FILE_MANAGER_STUB, revealed_log().string()}, spawn));
    ASSERT_TRUE(wait_line(home() / "file-manager.out", "ready"));
  }

  void start_notifications() {
    SpawnOptions spawn;
    spawn.output = home() / "notifications.out";
    notifications_.emplace(Process::start({NOTIFICATION_STUB, notified_log().string()}, spawn));
    ASSERT_TRUE(wait_line(home() / "notifications.out", "ready"));
  }

  void start_portal(Portal kind) {
    SpawnOptions spawn;
    spawn.output = home() / "portal.out";
    std::vector<std::string> argv = {PORTAL_STUB, portal_log().string()};
    if (kind == Portal::older) argv.emplace_back("--without-directory");
    portal_.emplace(Process::start(argv, spawn));
    ASSERT_TRUE(wait_line(home() / "portal.out", "ready"));
  }

  // Waits until the last action that may hand an address over (a click, or a page that may hold
  // outside frames) is `action_spacing` ago.
  void pace() {
    std::this_thread::sleep_until(last_action_ + action_spacing);
    last_action_ = std::chrono::steady_clock::now();
  }

  // Writes a line to the test program's command FIFO.
  void command(const std::string& line) {
    std::ofstream(home() / "commands") << line << "\n" << std::flush;
  }

  // A navigation the shell starts itself (as the backend's ready line does).
  void navigate(const std::string& url) {
    const auto before = count_lines(shell_log(), "navigate ok");
    pace();
    command("navigate " + url);
    ASSERT_TRUE(
        eventually([&] { return count_lines(shell_log(), "navigate ok") > before; }, wait_timeout))
        << url << "\n"
        << read_file(shell_log());
  }

  // Runs `body` as an async function in the page and returns the test program's line about it:
  // "result " and what it returned.
  std::string page_call(const std::string& body) {
    const auto is_result = [](const std::string& line) { return line.rfind("result ", 0) == 0; };
    const auto results = [&] { return std::ranges::count_if(lines_of(shell_log()), is_result); };
    const auto before = results();
    command("call " + body);
    if (!eventually([&] { return results() > before; }, wait_timeout)) return "no result";
    const auto lines = lines_of(shell_log());
    return *std::ranges::find_if(lines.rbegin(), lines.rend(), is_result);
  }

  // The site's path of a page whose rows are the given elements ("{site}" stands for the site's
  // address, "{port}" for its port), running `script` when it loads.
  std::string rows_page(const std::vector<std::string>& rows,
                        const std::string& script = "") const {
    std::string items = "[";
    for (const auto& row : rows) {
      if (items.size() > 1) items += ',';
      items += '"';
      for (const char c : row) {
        if (c == '"' || c == '\\') items += '\\';
        items += c;
      }
      items += '"';
    }
    items += ']';
    std::string html_items =
        std::regex_replace(items, std::regex("\\{port\\}"), std::to_string(site_port_));
    std::string path = "/links.html?items=" + encode_component(html_items);
    if (!script.empty()) path += "&run=" + encode_component(script);
    return path;
  }

  // The site's address of a redirect with `code` to `to`.
  std::string redirect(int code, const std::string& to) const {
    return site() + "/redirect?code=" + std::to_string(code) + "&to=" + encode_component(to);
  }

  // What the browser and mail program received since the first `first` hand-overs.
  std::vector<std::string> opened_since(std::size_t first) const {
    const auto opened = lines_of(opened_log());
    if (opened.size() <= first) return {};
    return {opened.begin() + static_cast<long>(first), opened.end()};
  }

  // Clicks a fresh mail link and waits until the mail program has it: whatever was handed over
  // before has been by then. The link is on the second row, so that the pointer moves to it
  // from the first, where the cases click.
  void hand_over_sentinel(const std::string& sentinel) {
    ASSERT_NO_FATAL_FAILURE(
        show_rows({"<a href=\"#unused\">x</a>", "<a href=\"" + sentinel + "\">sentinel</a>"}));
    ASSERT_NO_FATAL_FAILURE(click_row(1));
    ASSERT_TRUE(wait_line(opened_log(), sentinel)) << what_happened();
  }

  // Shows a page of the site and waits until it is there and listens for clicks.
  void show(const std::string& path) {
    const std::string url = site() + path;
    const auto commits = count_lines(shell_log(), "committed " + url);
    const auto ready = count_lines(site_log(), page_ready);
    navigate(url);
    ASSERT_TRUE(eventually([&] { return count_lines(shell_log(), "committed " + url) > commits; },
                           wait_timeout));
    ASSERT_TRUE(wait_line(site_log(), "GET " + path));
    ASSERT_TRUE(
        eventually([&] { return count_lines(site_log(), page_ready) > ready; }, wait_timeout))
        << "the page never said it was ready\n"
        << what_happened();
    current_page_ = url;
  }

  // Shows a page whose rows are the given elements.
  void show_rows(const std::vector<std::string>& rows) { show(rows_page(rows)); }

  // Clicks row `row` with the pointer (button 1 left, 2 middle) and `keys` held (xdotool key
  // names), and waits until the page has seen the click.
  void click_row(int row, int button = 1, const std::string& keys = "") {
    const auto g = geometry(*window_);
    const int x = g.x + row_x;
    const int y = g.y + row * row_pitch + row_middle;
    const std::string seen = "POST /seen?r" + std::to_string(row);
    const auto before = count_lines(site_log(), seen);
    pace();
    std::string command = "xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y);
    if (!keys.empty()) command += " keydown " + keys;
    command += " click " + std::to_string(button);
    if (!keys.empty()) command += " keyup " + keys;
    ASSERT_EQ(run(command).status, 0) << command;
    ASSERT_TRUE(eventually([&] { return count_lines(site_log(), seen) > before; }, wait_timeout))
        << "the page did not see the click on row " << row << "\n"
        << what_happened();
  }

  std::vector<std::string> committed_since(std::size_t first) const {
    std::vector<std::string> out;
    const auto all = lines_of(shell_log());
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i].rfind("committed ", 0) == 0 && i >= first) out.push_back(all[i].substr(10));
    }
    return out;
  }

  TempDir home_;
  Options options_;
  int site_port_ = 0;
  int proxy_port_ = 0;
  std::optional<Process> server_;
  std::optional<Process> file_manager_;
  std::optional<Process> portal_;
  std::optional<Process> notifications_;
  std::optional<Process> shell_;
  std::optional<std::string> window_;
  std::string current_page_;
  std::chrono::steady_clock::time_point last_action_;
  bool check_proxy_ = true;
};

struct ClickCase {
  std::string what;
  std::string row;  // the element clicked
  int button = 1;
  std::string keys;     // held while clicking
  std::string handed;   // what the browser receives; "" for nothing
  std::string commits;  // where the window goes; "" to stay
};

TEST_F(WindowStaysLocal, EachKindOfLinkGoesWhereItBelongs) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  const std::string outside = "https://example.com/page?q=1#f";
  const std::vector<ClickCase> cases = {
      {"local page", R"(<a href="{site}/other.html">x</a>)", 1, "", "", "{site}/other.html"},
      {"localhost in capitals", R"(<a href="http://LOCALHOST:{port}/other.html">x</a>)", 1, "", "",
       "http://localhost:{port}/other.html"},
      {"outside web page", R"(<a href="https://example.com/page?q=1#f">x</a>)", 1, "", outside, ""},
      {"other loopback address", R"(<a href="http://127.0.0.2:{port}/other.html">x</a>)", 1, "",
       "http://127.0.0.2:{port}/other.html", ""},
      {"IPv6 loopback", R"(<a href="http://[::1]:{port}/other.html">x</a>)", 1, "",
       "http://[::1]:{port}/other.html", ""},
      {"name beginning with localhost", R"(<a href="http://localhost.evil/">x</a>)", 1, "",
       "http://localhost.evil/", ""},
      {"mail", R"(<a href="mailto:someone@example.com?subject=Hi">x</a>)", 1, "",
       "mailto:someone@example.com?subject=Hi", ""},
      {"mail with quotes, blanks and a backslash",
       R"(<a href='mailto:"john doe"@example.com?subject=a b\'>x</a>)", 1, "",
       "mailto:%22john%20doe%22@example.com?subject=a%20b%5C", ""},
      {"tel", R"(<a href="tel:+15555550100">x</a>)", 1, "", "", ""},
      {"ftp", R"(<a href="ftp://example.com/file">x</a>)", 1, "", "", ""},
      {"file", R"(<a href="file:///etc/hostname">x</a>)", 1, "", "", ""},
      {"custom scheme", R"(<a href="zoommtg://zoom.us/join">x</a>)", 1, "", "", ""},
      {"redirect to outside",
       R"(<a href="{site}/redirect?to=https%3A%2F%2Fexample.com%2Flanding">x</a>)", 1, "",
       "https://example.com/landing", ""},
      {"form POST to outside",
       R"(<form id="f" method="post" action="https://example.com/submit"><input type="hidden" name="secret" value="s"><button type="submit">x</button></form>)",
       1, "", "https://example.com/submit", ""},
      {"target=_blank outside", R"(<a href="https://example.com/blank" target="_blank">x</a>)", 1,
       "", "", ""},
      {"target=_blank local", R"(<a href="{site}/other.html" target="_blank">x</a>)", 1, "", "",
       ""},
      {"window.open outside",
       R"h(<button onclick="window.open('https://example.com/popup')">x</button>)h", 1, "", "", ""},
      {"window.open local", R"h(<button onclick="window.open('{site}/other.html')">x</button>)h", 1,
       "", "", ""},
      {"Ctrl-click outside", R"(<a href="https://example.com/ctrl">x</a>)", 1, "ctrl", "", ""},
      {"Shift-click outside", R"(<a href="https://example.com/shift">x</a>)", 1, "shift", "", ""},
      {"middle click outside", R"(<a href="https://example.com/middle">x</a>)", 2, "", "", ""},
      {"Ctrl-click local", R"(<a href="{site}/other.html">x</a>)", 1, "ctrl", "", ""},
      {"middle click local", R"(<a href="{site}/other.html">x</a>)", 2, "", "", ""},
  };
  const auto fill = [&](std::string text) {
    text = std::regex_replace(text, std::regex("\\{site\\}"), site());
    return std::regex_replace(text, std::regex("\\{port\\}"), std::to_string(site_port_));
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Row 1 is a mail link clicked after the case: once the mail program has it, whatever the
    // case's click would hand over has been handed over.
    const std::string sentinel = "mailto:sentinel" + std::to_string(++n) + "@example.com";
    ASSERT_NO_FATAL_FAILURE(show_rows({c.row, "<a href=\"" + sentinel + "\">sentinel</a>"}));
    const auto opened_before = lines_of(opened_log()).size();
    const auto log_before = lines_of(shell_log()).size();
    const std::string commit = "committed " + fill(c.commits);
    const auto commits_before = count_lines(shell_log(), commit);
    ASSERT_NO_FATAL_FAILURE(click_row(0, c.button, c.keys));
    if (!c.commits.empty()) {
      ASSERT_TRUE(wait_line(shell_log(), commit, commits_before + 1))
          << read_file(shell_log()) << read_file(site_log());
      ASSERT_NO_FATAL_FAILURE(show_rows({"<a href=\"" + sentinel + "\">sentinel</a>"}));
      ASSERT_NO_FATAL_FAILURE(click_row(0));
    } else {
      // A refused outside link is handed over when its load is stopped; a click on the mail
      // link before then would replace that navigation, as a second click does in a browser.
      if (!c.handed.empty()) {
        ASSERT_TRUE(wait_line(opened_log(), fill(c.handed))) << what_happened();
      }
      ASSERT_NO_FATAL_FAILURE(click_row(1));
    }
    ASSERT_TRUE(wait_line(opened_log(), sentinel)) << what_happened();
    const auto opened = lines_of(opened_log());
    std::vector<std::string> handed(opened.begin() + static_cast<long>(opened_before),
                                    opened.end());
    std::vector<std::string> expected;
    if (!c.handed.empty()) expected.push_back(fill(c.handed));
    expected.push_back(sentinel);
    EXPECT_EQ(handed, expected);
    if (c.commits.empty()) {
      EXPECT_EQ(committed_since(log_before), std::vector<std::string>{}) << "the window moved";
    }
  }
  // The redirect reached the site; the form's body never left it.
  EXPECT_TRUE(has_line(site_log(), "GET /redirect?to=https%3A%2F%2Fexample.com%2Flanding"));
  EXPECT_EQ(find_windows(window_title).size(), 1U);
}

TEST_F(WindowStaysLocal, OutsideFramesLoadInPlaceAndOnlyTopLevelNavigationsAreHandedOver) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  // The frames' pages come from an outside host through the proxy, which serves that one.
  check_proxy_ = false;
  const std::string framed = "http://framed.test";
  const std::string sentinel = "mailto:frames@example.com";
  // The first frame lies over the first rows of the window, so its rows are clicked as the
  // window's would be. The second frame's page redirects to an outside https page: the redirect
  // says it is a frame's, so it goes ahead (the proxy refuses the tunnel).
  const std::string links =
      framed + rows_page({
                   R"(<a href="http://framed.test/other.html?in-frame">x</a>)",
                   R"(<a href="https://example.com/top" target="_top">x</a>)",
                   "<a href=\"" + sentinel + "\" target=\"_top\">x</a>",
               });
  const std::string framed_page = "/framed.html?src=" + encode_component(links) + "&src=" +
                                  encode_component(redirect(302, "https://framed.test/secure"));
  const auto log_before = lines_of(shell_log()).size();
  ASSERT_NO_FATAL_FAILURE(show(framed_page));
  ASSERT_TRUE(wait_line(proxy_log(), "GET " + links)) << read_file(proxy_log());
  ASSERT_TRUE(wait_line(proxy_log(), "CONNECT framed.test:443"))
      << read_file(proxy_log()) << read_file(site_log());

  // A link that leaves the frames for the whole window is a top-level navigation.
  ASSERT_NO_FATAL_FAILURE(click_row(1));
  ASSERT_TRUE(wait_line(opened_log(), "https://example.com/top")) << read_file(shell_log());
  ASSERT_NO_FATAL_FAILURE(click_row(2));
  ASSERT_TRUE(wait_line(opened_log(), sentinel)) << read_file(shell_log());
  EXPECT_EQ(lines_of(opened_log()),
            (std::vector<std::string>{"https://example.com/top", sentinel}));

  // A link inside the frame moves the frame alone.
  ASSERT_NO_FATAL_FAILURE(click_row(0));
  ASSERT_TRUE(wait_line(proxy_log(), "GET " + framed + "/other.html?in-frame"))
      << read_file(proxy_log());

  // Whatever would have been handed over has been by the time a later mail link is.
  const std::string last = "mailto:frames-last@example.com";
  ASSERT_NO_FATAL_FAILURE(hand_over_sentinel(last));
  EXPECT_EQ(lines_of(opened_log()),
            (std::vector<std::string>{"https://example.com/top", sentinel, last}));
  // The window itself went nowhere but the pages the test showed.
  EXPECT_EQ(committed_since(log_before),
            (std::vector<std::string>{site() + framed_page, current_page_}));
  // Only the framed host was reached outside.
  for (const auto& line : lines_of(proxy_log())) {
    EXPECT_NE(line.find("framed.test"), std::string::npos) << line;
  }
}

TEST_F(WindowStaysLocal, WithoutTheGateOutsideAddressesAreRefusedInEveryFrame) {
  ASSERT_NO_FATAL_FAILURE(start({.gate = false}));
  const std::vector<std::string> outside = {
      "https://example.com/secure", "http://example.com/plain", "mailto:module@example.com"};
  std::vector<std::string> rows;
  for (const auto& url : outside) rows.push_back("<a href=\"" + url + "\">x</a>");
  ASSERT_NO_FATAL_FAILURE(show_rows(rows));
  const auto log_before = lines_of(shell_log()).size();
  for (int row = 0; row < static_cast<int>(outside.size()); ++row) {
    ASSERT_NO_FATAL_FAILURE(click_row(row));
  }
  ASSERT_TRUE(wait_line(opened_log(), outside.back()));
  EXPECT_EQ(lines_of(opened_log()), outside);
  EXPECT_EQ(committed_since(log_before), std::vector<std::string>{}) << "the window moved";

  // A frame cannot be told from the page, so an outside frame is refused (and handed over) too.
  const std::string frame = "http://framed.test/other.html?refused";
  const auto opened_before = lines_of(opened_log()).size();
  ASSERT_NO_FATAL_FAILURE(show("/framed.html?src=" + encode_component(frame)));
  ASSERT_NO_FATAL_FAILURE(hand_over_sentinel("mailto:no-gate@example.com"));
  EXPECT_EQ(opened_since(opened_before),
            (std::vector<std::string>{frame, "mailto:no-gate@example.com"}));
}

// How a refused address reaches the top-level page in the redirect cases below.
enum class Via : std::uint8_t {
  click,  // a click on the page's one row
  frame,  // the source of the page's one frame
  shell,  // a navigation the shell starts itself, as for the backend's ready line
};

struct RedirectCase {
  std::string what;
  Via via = Via::click;
  std::string start;   // the row's element, the frame's source or the shell's address
  std::string handed;  // the refused address, which the browser receives once
};

bool is_redirect_request(const std::string& line) {
  return line.find(" /redirect?") != std::string::npos;
}

// Server redirects of every kind to addresses the window refuses, with the engine's gate in place
// and without it: nothing reaches the outside (the recording proxy stands for every outside host,
// so an empty log means no connection and no name lookup either), the browser gets the refused
// address once, and the window stays on the page it showed.
class Redirects : public WindowStaysLocal, public testing::WithParamInterface<bool> {};

TEST_P(Redirects, NeverLeaveTheMachineAndHandTheTargetOverOnce) {
  ASSERT_NO_FATAL_FAILURE(start({.gate = GetParam()}));
  const std::string outside = "http://outside.test";
  const auto link = [](const std::string& href) { return "<a href=\"" + href + "\">x</a>"; };
  const auto form = [](const std::string& action) {
    return "<form method=\"post\" action=\"" + action +
           "\"><input type=\"hidden\" name=\"secret\" value=\"s\"><button "
           "type=\"submit\">x</button></form>";
  };
  const std::string to_localhost = "http://localhost:" + std::to_string(site_port_) +
                                   "/redirect?to=" + encode_component(outside + "/from-localhost");
  const std::string chain =
      redirect(302, redirect(301, redirect(307, redirect(303, outside + "/end-of-chain?x=1"))));
  const std::string other_loopback =
      "http://127.0.0.2:" + std::to_string(site_port_) + "/other.html";
  const std::vector<RedirectCase> cases = {
      {"301", Via::click, link(redirect(301, "https://example.com/moved")),
       "https://example.com/moved"},
      {"302 to plain http", Via::click, link(redirect(302, outside + "/found?a=1")),
       outside + "/found?a=1"},
      {"303 after a form POST", Via::click, form(redirect(303, outside + "/see-other")),
       outside + "/see-other"},
      {"307 with a POST body", Via::click, form(redirect(307, outside + "/post")),
       outside + "/post"},
      {"308", Via::click, link(redirect(308, "https://outside.test/permanent")),
       "https://outside.test/permanent"},
      {"a chain of local redirects", Via::click, link(chain), outside + "/end-of-chain?x=1"},
      {"to another loopback address", Via::click, link(redirect(302, other_loopback)),
       other_loopback},
      {"from localhost", Via::click, link(to_localhost), outside + "/from-localhost"},
      {"a frame's local redirect", Via::frame, redirect(302, outside + "/in-frame"),
       outside + "/in-frame"},
      {"a frame sending the page to a local redirect", Via::frame,
       site() + rows_page({"<a target=\"_top\" href=\"" + redirect(302, outside + "/from-frame") +
                           "\">x</a>"}),
       outside + "/from-frame"},
      {"the shell's own navigation", Via::shell, redirect(302, outside + "/ready"),
       outside + "/ready"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto opened_before = lines_of(opened_log()).size();
    const auto redirects_before = std::ranges::count_if(lines_of(site_log()), is_redirect_request);
    std::size_t log_before = 0;
    std::vector<std::string> shown;  // what the window may commit: the page the case shows
    switch (c.via) {
      case Via::click:
        ASSERT_NO_FATAL_FAILURE(show_rows({c.start}));
        log_before = lines_of(shell_log()).size();
        ASSERT_NO_FATAL_FAILURE(click_row(0));
        break;
      case Via::frame: {
        log_before = lines_of(shell_log()).size();
        const std::string page = "/framed.html?src=" + encode_component(c.start);
        ASSERT_NO_FATAL_FAILURE(show(page));
        shown.push_back(site() + page);
        if (c.start.find("/links.html") != std::string::npos) {
          // The frame's row lies over the window's; it can be clicked once the frame has loaded.
          const std::string loaded = "result complete";
          ASSERT_TRUE(eventually(
              [&] {
                const auto answers = count_lines(shell_log(), loaded);
                command("call return document.querySelector('iframe').contentDocument.readyState;");
                return eventually([&] { return count_lines(shell_log(), loaded) > answers; },
                                  std::chrono::seconds{1});
              },
              wait_timeout));
          ASSERT_NO_FATAL_FAILURE(click_row(0));
        }
        break;
      }
      case Via::shell:
        log_before = lines_of(shell_log()).size();
        navigate(c.start);
        break;
    }
    ASSERT_TRUE(wait_line(opened_log(), c.handed))
        << read_file(shell_log()) << read_file(site_log());
    EXPECT_GT(std::ranges::count_if(lines_of(site_log()), is_redirect_request), redirects_before)
        << "the redirect was never asked for";
    EXPECT_EQ(committed_since(log_before), shown) << "the window moved";
    EXPECT_EQ(read_file(proxy_log()), "") << "the window reached outside";
    const std::string sentinel = "mailto:redirect" + std::to_string(++n) + "@example.com";
    ASSERT_NO_FATAL_FAILURE(hand_over_sentinel(sentinel));
    EXPECT_EQ(opened_since(opened_before), (std::vector<std::string>{c.handed, sentinel}));
  }
  // The form's body went to the local site and no further.
  EXPECT_TRUE(
      has_line(site_log(), "POST /redirect?code=307&to=" + encode_component(outside + "/post")));
}

INSTANTIATE_TEST_SUITE_P(GateOrNot, Redirects, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param) {
                           return param.param ? "with_gate" : "without_gate";
                         });

// An outside link is refused before anything of its navigation starts: the page is not asked
// whether it may be left, and what it has in flight goes on: its event stream keeps delivering
// and an upload held in flight at the click completes. So in a page without frames and in one
// with a frame (the link clicked is the page's own).
class InFlight : public WindowStaysLocal, public testing::WithParamInterface<bool> {};

TEST_P(InFlight, AnOutsideLinkLeavesThePagesStreamAndUploadRunning) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  const bool with_frame = GetParam();
  const std::string target = "http://outside.test/leave";
  constexpr int upload_bytes = 16 << 20;
  const std::string script =
      "window.state = { events: 0, upload: 'pending' };"
      "const stream = new EventSource('/events');"
      "stream.onmessage = () => { state.events += 1; };"
      "fetch('/upload', { method: 'POST', body: new Blob([new Uint8Array(" +
      std::to_string(upload_bytes) +
      ")]) }).then((r) => r.text()).then((t) => { state.upload = t; },"
      "  (e) => { state.upload = 'failed: ' + e; });"
      "window.ask = (e) => { e.preventDefault(); e.returnValue = ''; };"
      "addEventListener('beforeunload', ask);" +
      std::string(with_frame ? "const frame = document.createElement('iframe');"
                               "frame.style.cssText = 'position:absolute;top:300px';"
                               "document.body.appendChild(frame);"
                             : "");
  ASSERT_NO_FATAL_FAILURE(show(rows_page({"<a href=\"" + target + "\">x</a>"}, script)));
  EXPECT_EQ(page_call("return String(window.frames.length);"),
            with_frame ? "result 1" : "result 0");
  ASSERT_TRUE(wait_line(site_log(), "POST /upload")) << what_happened();
  ASSERT_TRUE(wait_line(site_log(), "GET /events")) << what_happened();
  const auto events = [&] {
    const auto line = page_call("return String(state.events);");
    return line.rfind("result ", 0) == 0 ? std::atoi(line.c_str() + 7) : -1;
  };
  ASSERT_TRUE(eventually([&] { return events() > 0; }, wait_timeout)) << what_happened();

  const auto log_before = lines_of(shell_log()).size();
  ASSERT_NO_FATAL_FAILURE(click_row(0));
  ASSERT_TRUE(wait_line(opened_log(), target)) << what_happened();
  const int at_hand_over = events();
  EXPECT_EQ(page_call("await fetch('/release'); return state.upload;"), "result pending");
  EXPECT_TRUE(eventually(
      [&] { return page_call("return state.upload;") == "result " + std::to_string(upload_bytes); },
      wait_timeout))
      << page_call("return state.upload;");
  // Ten more ticks: the stream is alive, not merely reported open.
  EXPECT_TRUE(eventually([&] { return events() >= at_hand_over + 10; }, wait_timeout))
      << "the event stream stopped at " << at_hand_over;
  EXPECT_EQ(page_call("return String(stream.readyState);"), "result 1");
  EXPECT_EQ(find_dialog(window_title, std::chrono::milliseconds{0}), std::nullopt)
      << "the page was asked to leave";
  EXPECT_EQ(committed_since(log_before), std::vector<std::string>{}) << "the window moved";

  EXPECT_EQ(page_call("removeEventListener('beforeunload', ask); return 'done';"), "result done");
  ASSERT_NO_FATAL_FAILURE(hand_over_sentinel("mailto:in-flight@example.com"));
  EXPECT_EQ(lines_of(opened_log()),
            (std::vector<std::string>{target, "mailto:in-flight@example.com"}));
}

INSTANTIATE_TEST_SUITE_P(FramesOrNot, InFlight, testing::Bool(),
                         [](const auto& each) { return each.param ? "with_frame" : "no_frame"; });

TEST_F(WindowStaysLocal, ARefusedNavigationLongAfterItsClickIsStillStopped) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  // The page's "leave this page?" prompt stays open for longer than 30 s before the user
  // leaves: whatever the shell decided at the click must still hold when the load starts. The
  // navigation is one the top document cannot place (a script's, in a page that holds a frame),
  // so it goes ahead to the prompt and is stopped at the gate.
  constexpr auto prompt_open = std::chrono::seconds{31};
  const std::string target = "http://outside.test/after-the-prompt";
  const std::string ask =
      "window.ask = (e) => { e.preventDefault(); e.returnValue = ''; }; "
      "addEventListener('beforeunload', ask); "
      "const frame = document.createElement('iframe'); "
      "frame.style.cssText = 'position:absolute;top:300px'; document.body.appendChild(frame);";
  ASSERT_NO_FATAL_FAILURE(
      show(rows_page({"<button onclick=\"location.href = '" + target + "'\">x</button>"}, ask)));
  const auto log_before = lines_of(shell_log()).size();
  ASSERT_NO_FATAL_FAILURE(click_row(0));
  // The window's own question, answered as a user would: Return leaves.
  const auto question = find_dialog(window_title, wait_timeout);
  ASSERT_TRUE(question) << read_file(shell_log());
  std::this_thread::sleep_for(prompt_open);
  EXPECT_FALSE(fs::exists(opened_log()));
  press_key_in(*question, "Return");
  ASSERT_TRUE(wait_line(opened_log(), target)) << read_file(shell_log());
  EXPECT_EQ(committed_since(log_before), std::vector<std::string>{}) << "the window moved";
  // The page would ask again when the test moves on.
  command("call removeEventListener('beforeunload', ask); return 'asks no more';");
  ASSERT_TRUE(wait_line(shell_log(), "result asks no more")) << read_file(shell_log());
  ASSERT_NO_FATAL_FAILURE(hand_over_sentinel("mailto:prompt@example.com"));
  EXPECT_EQ(lines_of(opened_log()),
            (std::vector<std::string>{target, "mailto:prompt@example.com"}));
}

TEST_F(WindowStaysLocal, WithoutADefaultBrowserAnOutsideLinkChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(start({.browser = false}));
  ASSERT_NO_FATAL_FAILURE(show_rows(
      {R"(<a href="https://example.com/x">x</a>)", R"(<a href="{site}/other.html?after">x</a>)"}));
  const auto log_before = lines_of(shell_log()).size();
  ASSERT_NO_FATAL_FAILURE(click_row(0));
  // A later local link still works, and the outside one moved nothing before it.
  const std::string after = site() + "/other.html?after";
  ASSERT_NO_FATAL_FAILURE(show_rows({"<a href=\"" + after + "\">x</a>"}));
  ASSERT_NO_FATAL_FAILURE(click_row(0));
  ASSERT_TRUE(wait_line(shell_log(), "committed " + after));
  for (const auto& url : committed_since(log_before))
    EXPECT_EQ(url.find("example.com"), std::string::npos);
  EXPECT_FALSE(fs::exists(opened_log()));
  // Nothing is reported: the program's output holds only what this test program itself writes.
  for (const auto& line : lines_of(shell_log())) {
    const bool own = line.rfind("committed ", 0) == 0 || line.rfind("navigate ", 0) == 0;
    EXPECT_TRUE(own || line.find("example.com") == std::string::npos) << line;
  }
}

TEST_F(WindowStaysLocal, TheRecordingProxySeesWhatTheViewFetchesOutside) {
  // Without this, an empty proxy log would prove nothing.
  ASSERT_NO_FATAL_FAILURE(start({}));
  check_proxy_ = false;
  navigate(site() + "/script.html?run=" +
           encode_component("new Image().src = 'http://outside.test/probe.png'"));
  EXPECT_TRUE(
      eventually([&] { return read_file(proxy_log()).find("outside.test") != std::string::npos; },
                 wait_timeout));
}

// The command channel's answers to a page's calls, from the local site and from the shell's
// own splash page: the access table grants nothing to either.
class PageCommands : public WindowStaysLocal, public testing::WithParamInterface<std::string> {};

TEST_P(PageCommands, AreRefusedWithTheExactText) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"{cmd: 'plugin:opener|open_url', url: 'https://example.com/'}",
       "Command plugin:opener|open_url not allowed by ACL"},
      {"{cmd: 'plugin:opener|reveal_item_in_dir', path: '/etc/passwd'}",
       "Command plugin:opener|reveal_item_in_dir not allowed by ACL"},
      {"{cmd: 'plugin:shell|spawn', program: 'node'}",
       "Command plugin:shell|spawn not allowed by ACL"},
      {"{cmd: 'plugin:window|set_title', title: 'hacked'}",
       "Command plugin:window|set_title not allowed by ACL"},
      {"{cmd: 'plugin:window|close'}", "Command plugin:window|close not allowed by ACL"},
      {"{cmd: 'plugin:event|listen', event: 'x'}",
       "Command plugin:event|listen not allowed by ACL"},
      {"'plugin:opener|open_url'", "Invalid command call"},
      {"{cmd: 42}", "Invalid command call"},
      {"{}", "Invalid command call"},
  };
  const std::string page = GetParam() == "splash" ? "qel://localhost/" : site() + "/other.html";
  const auto commits = count_lines(shell_log(), "committed " + page);
  navigate(page);
  ASSERT_TRUE(wait_line(shell_log(), "committed " + page, commits + 1)) << read_file(shell_log());
  for (const auto& [message, text] : calls) {
    SCOPED_TRACE(message);
    const auto before = lines_of(shell_log()).size();
    std::ofstream(home() / "commands")
        << "call try { await window.webkit.messageHandlers.qel.postMessage(" << message
        << "); return 'resolved'; } catch (e) { return e.message; }\n"
        << std::flush;
    std::string result;
    ASSERT_TRUE(eventually(
        [&] {
          const auto all = lines_of(shell_log());
          for (auto i = before; i < all.size(); ++i) {
            if (all[i].rfind("result ", 0) == 0) result = all[i].substr(7);
          }
          return !result.empty();
        },
        wait_timeout));
    EXPECT_EQ(result, text);
  }
  EXPECT_FALSE(fs::exists(opened_log()));
  EXPECT_FALSE(fs::exists(revealed_log()));
  EXPECT_EQ(find_windows(window_title).size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(FromEachOrigin, PageCommands, testing::Values("site", "splash"),
                         [](const testing::TestParamInfo<std::string>& param) {
                           return param.param;
                         });

// A notice as the notification server records it: in the product's name, with its icon and
// desktop entry, in place of the notice `replaces` (0: none).
std::string notice(const std::string& text, unsigned replaces = 0) {
  const std::string product(qel::config::product_name);
  const std::string entry(qel::config::identifier);
  return "Notify " + product + "|" + std::to_string(replaces) + "|" + entry + "|" + product + "|" +
         text + "|" + entry;
}

// As GLib writes a file's URI: blanks and bytes outside ASCII percent-encoded.
std::string file_uri(const fs::path& path) {
  return "file://" +
         percent_encode(path.string(), [](unsigned char u) { return u == ' ' || u >= 0x80; });
}

TEST_F(WindowStaysLocal, DownloadsLandInTheDownloadsFolderUnderFreeNames) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  const auto finished_ok = [&](const std::string& name) {
    return "download finished ok " + (downloads() / name).string();
  };
  const auto download = [&](const std::string& name, const std::string& body) {
    return site() + "/file?name=" + encode_component(name) + "&body=" + encode_component(body);
  };
  // A finished download is shown once no other has finished for a moment: each is awaited
  // before the next starts.
  const auto shown = [&](const std::string& name) {
    return wait_line(revealed_log(), "ShowItems " + file_uri(downloads() / name));
  };
  const std::vector<std::pair<std::string, std::string>> sequential = {
      {"model.glb", "one"}, {"model.glb", "two"}, {"model.glb", "three"}};
  const std::vector<std::string> names = {"model.glb", "model (2).glb", "model (3).glb"};
  for (std::size_t i = 0; i < sequential.size(); ++i) {
    navigate(download(sequential[i].first, sequential[i].second));
    ASSERT_TRUE(wait_line(shell_log(), finished_ok(names[i]))) << read_file(shell_log());
    EXPECT_EQ(read_file(downloads() / names[i]), sequential[i].second);
    ASSERT_TRUE(shown(names[i]));
  }

  // A download with an empty suggested name (a blob link with download="").
  const std::string blob =
      "const a = document.createElement('a'); a.href = URL.createObjectURL(new Blob(['BODY'])); "
      "a.download = ''; document.body.append(a); a.click();";
  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
           {"qel-rig.glb", "rig1"}, {"qel-rig (2).glb", "rig2"}}) {
    navigate(site() + "/script.html?run=" +
             encode_component(std::regex_replace(blob, std::regex("BODY"), body)));
    ASSERT_TRUE(wait_line(shell_log(), finished_ok(name))) << read_file(shell_log());
    EXPECT_EQ(read_file(downloads() / name), body);
    ASSERT_TRUE(shown(name));
  }

  // Names longer than the folder takes: the stem is shortened, whole characters only, so that
  // the name, its extension and its number fit.
  // WebKit saves into the name with ".wkdownload" appended until the download is complete.
  const auto limit = static_cast<std::size_t>(pathconf(downloads().c_str(), _PC_NAME_MAX)) -
                     std::string_view(".wkdownload").size();
  ASSERT_LT(limit, 300U) << "the test needs a folder with a name limit under 300 bytes";
  const std::string long_ascii = std::string(300, 'a') + ".glb";
  const std::vector<std::string> long_names = {std::string(limit - 4, 'a') + ".glb",
                                               std::string(limit - 8, 'a') + " (2).glb"};
  for (std::size_t i = 0; i < long_names.size(); ++i) {
    const std::string body = "long" + std::to_string(i);
    navigate(download(long_ascii, body));
    ASSERT_TRUE(wait_line(shell_log(), finished_ok(long_names[i]))) << read_file(shell_log());
    EXPECT_EQ(read_file(downloads() / long_names[i]), body);
    ASSERT_TRUE(shown(long_names[i]));
  }
  const std::string e_acute = "\xC3\xA9";  // two bytes
  std::string long_accented;
  std::string accented_name;
  for (int i = 0; i < 150; ++i) long_accented += e_acute;
  for (std::size_t i = 0; i < (limit - 4) / 2; ++i) accented_name += e_acute;
  accented_name += ".glb";
  const std::string named_blob =
      "const a = document.createElement('a'); a.href = URL.createObjectURL(new Blob(['accents'])); "
      "a.download = '" +
      long_accented + ".glb'; document.body.append(a); a.click();";
  navigate(site() + "/script.html?run=" + encode_component(named_blob));
  ASSERT_TRUE(wait_line(shell_log(), finished_ok(accented_name))) << read_file(shell_log());
  EXPECT_EQ(read_file(downloads() / accented_name), "accents");
  ASSERT_TRUE(shown(accented_name));

  // Two downloads of one name in flight together: the site answers neither until both asked.
  // Each from a frame of its own: a second download link clicked in the same frame would
  // replace the first.
  const std::string pair =
      "for (const b of ['A', 'B']) { const f = document.createElement('iframe'); f.src = "
      "'/held?group=g&count=2&name=same.glb&body=' + b; document.body.append(f); }";
  navigate(site() + "/script.html?run=" + encode_component(pair));
  ASSERT_TRUE(wait_line(shell_log(), finished_ok("same.glb")))
      << read_file(shell_log()) << read_file(site_log());
  ASSERT_TRUE(wait_line(shell_log(), finished_ok("same (2).glb")));
  EXPECT_EQ((std::set<std::string>{read_file(downloads() / "same.glb"),
                                   read_file(downloads() / "same (2).glb")}),
            (std::set<std::string>{"A", "B"}));
  // Finished together, they are one burst: the one that finished last is shown.
  const auto pair_finished = lines_of(shell_log());
  const auto last_of_pair = std::ranges::find_if(
      pair_finished.rbegin(), pair_finished.rend(), [&](const std::string& line) {
        return line == finished_ok("same.glb") || line == finished_ok("same (2).glb");
      });
  ASSERT_NE(last_of_pair, pair_finished.rend());
  const std::string pair_shown =
      fs::path(last_of_pair->substr(finished_ok("").size())).filename().string();
  ASSERT_TRUE(shown(pair_shown));

  // An interrupted download is not revealed, and leaves no file behind; one after it is.
  navigate(site() + "/broken?name=broken.glb");
  ASSERT_TRUE(wait_line(shell_log(), "download finished failed")) << read_file(shell_log());
  EXPECT_FALSE(fs::exists(downloads() / "broken.glb")) << "the reservation stayed";
  navigate(download("last.glb", "last"));
  ASSERT_TRUE(wait_line(shell_log(), finished_ok("last.glb")));
  ASSERT_TRUE(wait_line(revealed_log(), "ShowItems " + file_uri(downloads() / "last.glb")));

  std::multiset<std::string> revealed;
  for (const auto& line : lines_of(revealed_log())) revealed.insert(line);
  std::multiset<std::string> expected;
  std::vector<std::string> saved = {"model.glb",   "model (2).glb",   "model (3).glb",
                                    "qel-rig.glb", "qel-rig (2).glb", pair_shown,
                                    "last.glb",    accented_name};
  saved.insert(saved.end(), long_names.begin(), long_names.end());
  for (const auto& name : saved) expected.insert("ShowItems " + file_uri(downloads() / name));
  EXPECT_EQ(revealed, expected);
  // The window stayed where it was, and nothing went to the browser.
  EXPECT_FALSE(fs::exists(opened_log()));
}

// One page action that finishes many downloads opens the file manager once, on the last one.
TEST_F(WindowStaysLocal, ABurstOfDownloadsIsShownOnceOnItsLast) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  constexpr std::size_t burst = 20;
  const std::string frames =
      "for (let i = 0; i < " + std::to_string(burst) +
      "; ++i) { const f = document.createElement('iframe'); f.src = "
      "'/file?name=burst-' + i + '.glb&body=' + i; document.body.append(f); }";
  navigate(site() + "/script.html?run=" + encode_component(frames));
  const std::string finished = "download finished ok ";
  std::vector<std::string> finished_lines;
  ASSERT_TRUE(eventually(
      [&] {
        finished_lines.clear();
        for (const auto& line : lines_of(shell_log())) {
          if (line.starts_with(finished)) finished_lines.push_back(line);
        }
        return finished_lines.size() == burst;
      },
      wait_timeout))
      << read_file(shell_log());
  const auto last = fs::path(finished_lines.back().substr(finished.size()));
  ASSERT_TRUE(wait_line(revealed_log(), "ShowItems " + file_uri(last)))
      << read_file(revealed_log());
  // Well past the moment a second reveal would have come.
  std::this_thread::sleep_for(2 * kit::core::reveal_settle);
  EXPECT_EQ(lines_of(revealed_log()), std::vector<std::string>{"ShowItems " + file_uri(last)});
  EXPECT_FALSE(fs::exists(opened_log()));
}

// A Downloads folder that takes no new file: the download is refused, says so on standard
// error, and nothing is saved or shown.
TEST_F(WindowStaysLocal, ADownloadTheFolderRefusesIsReportedAndNotSaved) {
  // Root writes into a read-only folder; /proc takes no new file from anyone.
  const bool permissions_hold = geteuid() != 0;
  const fs::path locked = permissions_hold ? home() / "Locked" : fs::path("/proc/self/fdinfo");
  if (permissions_hold) {
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  }
  ASSERT_NO_FATAL_FAILURE(start({.xdg_download_setting = locked.string(), .notifications = true}));
  navigate(site() + "/file?name=x.glb&body=x");
  ASSERT_TRUE(wait_line(shell_log(), "[qel] a download could not be saved in " + locked.string() +
                                         ": the folder takes no new file"))
      << read_file(shell_log());
  ASSERT_TRUE(
      wait_line(notified_log(), notice("A download couldn't be saved in " + locked.string() +
                                       ": the folder takes no new files.")))
      << read_file(notified_log());
  std::this_thread::sleep_for(2 * kit::core::reveal_settle);
  EXPECT_EQ(read_file(shell_log()).find("download finished"), std::string::npos)
      << read_file(shell_log());
  EXPECT_FALSE(fs::exists(home() / "x.glb"));
  EXPECT_FALSE(fs::exists(revealed_log()));
  EXPECT_FALSE(fs::exists(opened_log()));
  if (permissions_hold) fs::permissions(locked, fs::perms::owner_all);
}

// Downloads that fail together are told to the user once, in the product's name; one that fails
// after the burst is told again, in place of the first notice.
TEST_F(WindowStaysLocal, FailedDownloadsAreToldOncePerBurst) {
  ASSERT_NO_FATAL_FAILURE(start({.notifications = true}));
  constexpr std::size_t burst = 5;
  const std::string frames = "for (let i = 0; i < " + std::to_string(burst) +
                             "; ++i) { const f = document.createElement('iframe'); f.src = "
                             "'/broken?name=broken-' + i + '.glb'; document.body.append(f); }";
  navigate(site() + "/script.html?run=" + encode_component(frames));
  const std::string failed = "download finished failed";
  ASSERT_TRUE(wait_line(shell_log(), failed, burst)) << read_file(shell_log());
  EXPECT_EQ(count_lines(shell_log(), "[qel] a download did not complete"), burst);
  const std::string told = notice("A download didn't complete, so nothing was saved.");
  ASSERT_TRUE(wait_line(notified_log(), told)) << read_file(notified_log());
  // Well past the moment a second notice of the burst would have come.
  std::this_thread::sleep_for(2 * kit::core::reveal_settle);
  EXPECT_EQ(lines_of(notified_log()), std::vector<std::string>{told});

  navigate(site() + "/broken?name=later.glb");
  ASSERT_TRUE(wait_line(shell_log(), failed, burst + 1)) << read_file(shell_log());
  const std::string replacing = notice("A download didn't complete, so nothing was saved.", 1);
  ASSERT_TRUE(wait_line(notified_log(), replacing)) << read_file(notified_log());
  EXPECT_EQ(lines_of(notified_log()), (std::vector<std::string>{told, replacing}));
  for (std::size_t i = 0; i < burst; ++i) {
    EXPECT_FALSE(fs::exists(downloads() / ("broken-" + std::to_string(i) + ".glb")));
  }
}

// A Downloads setting that names no folder (a file, a link to nowhere) is as good as none: the
// usual folder in the home folder takes the download, never the home folder itself.
class NotAFolder : public WindowStaysLocal, public testing::WithParamInterface<bool> {};

TEST_P(NotAFolder, IsTreatedAsNoDownloadsSetting) {
  const bool dangling_link = GetParam();
  const auto setting = home() / "Fetched";
  if (dangling_link) {
    fs::create_symlink(home() / "nowhere", setting);
  } else {
    std::ofstream(setting) << "a file\n";
  }
  ASSERT_NO_FATAL_FAILURE(start({.xdg_download_setting = setting.string()}));
  navigate(site() + "/file?name=x.glb&body=x");
  const auto saved = home() / "Downloads" / "x.glb";
  ASSERT_TRUE(wait_line(shell_log(), "download finished ok " + saved.string()))
      << read_file(shell_log());
  EXPECT_EQ(read_file(saved), "x");
  EXPECT_FALSE(fs::exists(home() / "x.glb"));
  EXPECT_TRUE(fs::is_symlink(setting) || fs::is_regular_file(setting));
  ASSERT_TRUE(wait_line(revealed_log(), "ShowItems " + file_uri(saved)));
}

INSTANTIATE_TEST_SUITE_P(FileOrDanglingLink, NotAFolder, testing::Bool(),
                         [](const auto& test_case) {
                           return std::string(test_case.param ? "dangling_link" : "file");
                         });

// Without any Downloads folder (the usual one is a file, or a link to a disk not mounted), the
// download goes to the home folder under a name of its own: a file of the user's there with the
// name the page picked keeps its bytes.
class NoDownloadsFolder : public WindowStaysLocal, public testing::WithParamInterface<bool> {};

TEST_P(NoDownloadsFolder, TheHomeFolderTakesTheDownloadUnderAFreeName) {
  const bool dangling_link = GetParam();
  const auto usual = home() / "Downloads";
  if (dangling_link) {
    fs::create_symlink(home() / "unmounted" / "Downloads", usual);
  } else {
    std::ofstream(usual) << "a file\n";
  }
  const auto users = home() / "report.txt";
  const std::string users_bytes = "the user's own report\n";
  std::ofstream(users, std::ios::binary) << users_bytes;
  ASSERT_NO_FATAL_FAILURE(start({.xdg_download_dir = false}));
  navigate(site() + "/file?name=report.txt&body=downloaded");
  ASSERT_TRUE(eventually(
      [&] { return read_file(shell_log()).find("download finished") != std::string::npos; },
      wait_timeout))
      << read_file(shell_log());
  EXPECT_EQ(read_file(users), users_bytes);
  const auto saved = home() / "report (2).txt";
  ASSERT_TRUE(has_line(shell_log(), "download finished ok " + saved.string()))
      << read_file(shell_log());
  EXPECT_EQ(read_file(saved), "downloaded");
  EXPECT_TRUE(fs::is_symlink(usual) || fs::is_regular_file(usual));
  ASSERT_TRUE(wait_line(revealed_log(), "ShowItems " + file_uri(saved)));
}

INSTANTIATE_TEST_SUITE_P(FileOrDanglingLink, NoDownloadsFolder, testing::Bool(),
                         [](const auto& test_case) {
                           return std::string(test_case.param ? "dangling_link" : "file");
                         });

TEST_F(WindowStaysLocal, WithoutXdgFolderOrFileManagerHomeDownloadsAndItsFolderOpen) {
  ASSERT_NO_FATAL_FAILURE(start({.file_manager = false, .xdg_download_dir = false}));
  navigate(site() + "/file?name=x.glb&body=x");
  const auto saved = home() / "Downloads" / "x.glb";
  ASSERT_TRUE(wait_line(shell_log(), "download finished ok " + saved.string()))
      << read_file(shell_log());
  EXPECT_EQ(read_file(saved), "x");
  // The folder opens with its default handler (GIO hands a local folder over by its path); the
  // file itself is never opened.
  const auto folder = (home() / "Downloads").string();
  ASSERT_TRUE(wait_line(opened_log(), folder));
  EXPECT_EQ(lines_of(opened_log()), std::vector<std::string>{folder});
}

// Where the session has a desktop portal, links and reveals go through it, each with an
// activation token for the program the desktop starts, and nothing is started directly; an
// older portal without OpenDirectory leaves the reveal to the file manager.
class WithAPortal : public WindowStaysLocal, public testing::WithParamInterface<Portal> {};

TEST_P(WithAPortal, LinksAndRevealsGoThroughIt) {
  const Portal kind = GetParam();
  ASSERT_NO_FATAL_FAILURE(start({.portal = kind}));
  const std::string outside = "https://example.com/portal?q=1";
  const std::string mail = "mailto:someone@example.com";
  ASSERT_NO_FATAL_FAILURE(
      show_rows({"<a href=\"" + outside + "\">x</a>", "<a href=\"" + mail + "\">y</a>"}));
  ASSERT_NO_FATAL_FAILURE(click_row(0));
  ASSERT_TRUE(wait_line(portal_log(), "OpenURI " + outside + " with-token")) << what_happened();
  ASSERT_NO_FATAL_FAILURE(click_row(1));
  ASSERT_TRUE(wait_line(portal_log(), "OpenURI " + mail + " with-token")) << what_happened();

  navigate(site() + "/file?name=p.glb&body=p");
  const auto saved = downloads() / "p.glb";
  ASSERT_TRUE(wait_line(shell_log(), "download finished ok " + saved.string()))
      << read_file(shell_log());
  std::vector<std::string> expected = {"OpenURI " + outside + " with-token",
                                       "OpenURI " + mail + " with-token"};
  if (kind == Portal::current) {
    expected.push_back("OpenDirectory " + saved.string() + " with-token");
    ASSERT_TRUE(wait_line(portal_log(), expected.back()));
    EXPECT_FALSE(fs::exists(revealed_log()));
  } else {
    ASSERT_TRUE(wait_line(revealed_log(), "ShowItems " + file_uri(saved)));
  }
  EXPECT_EQ(lines_of(portal_log()), expected);
  EXPECT_FALSE(fs::exists(opened_log())) << "started directly:\n" << read_file(opened_log());
}

INSTANTIATE_TEST_SUITE_P(CurrentOrOlder, WithAPortal,
                         testing::Values(Portal::current, Portal::older),
                         [](const testing::TestParamInfo<Portal>& param) {
                           return param.param == Portal::current ? "current" : "older";
                         });

}  // namespace
}  // namespace qel::test
