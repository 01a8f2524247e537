// The built qel-ai.exe and its WebView2 glue under Wine. Wine has no WebView2 runtime, so the
// program runs from a folder where the runtime's test double stands in for WebView2Loader.dll
// (webview2_double/): the tests raise the events WebView2 documents through the double and read
// back what the program did with them. The program itself, its window, its loop and the real
// demonstration backend under Node.js are the real ones. Hand-overs to the browser reach a
// recorder registered as this prefix's handler of web and mail addresses.
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WebView2.h"
#include "kit/core/hand_over_limit.h"
#include "kit/core/navigation_flight.h"
#include "programs.h"
#include "src/webview/downloads.h"
#include "support.h"
#include "webview2_double/control.h"

namespace {

using namespace qel::test;
using qel::webview2_double::split_fields;
using qel::webview2_double::WebViewDouble;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds for what normally takes a second or two; a loaded machine under Wine is slow.
constexpr auto appear_limit = 90s;
constexpr auto answer_limit = 30s;
constexpr DWORD exit_limit_ms = 30'000;
constexpr DWORD startup_failure_status = 101;
constexpr wchar_t double_variable[] = L"QEL_WEBVIEW2_DOUBLE";
constexpr wchar_t double_failure_variable[] = L"QEL_WEBVIEW2_DOUBLE_FAIL";
constexpr std::string_view splash_url = "http://qel.localhost/index.html";
constexpr std::string_view identifier = "ai.qel.desktop";
constexpr std::string_view setup_failure_prefix =
    "error while running the application: set-up failed: ";
// The opener hands on at most four addresses a second: the tests keep a person's pace.
constexpr auto hand_over_spacing = 350ms;

// The folder where the double stands in for the loader, beside the real program.
std::filesystem::path double_dir() {
  return own_dir() / "webview2-double";
}

std::string field(const std::string& record, std::size_t index) {
  const auto fields = split_fields(record);
  return index < fields.size() ? fields[index] : std::string();
}

// The program from the double's folder, connected to the double, with its splash page loaded.
class WindowWithDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = scratch_dir("webview");
    browser_.emplace(scratch_ / "handed.txt");
    program_.emplace(double_dir() / "qel-ai.exe", std::vector<std::wstring>{},
                     Environment{{double_variable, double_.name()}}, scratch_ / "stderr.txt");
    ASSERT_TRUE(program_->started());
    auto connected = double_.wait_connected(appear_limit);
    ASSERT_TRUE(connected) << connected.error();
    auto through = double_.records_through("navigate " + std::string(splash_url), appear_limit);
    ASSERT_TRUE(through) << "the splash page was never loaded; records: "
                         << dump(double_.records());
    // Everything so far, in order, the first navigation among them.
    setup_records_ = std::move(*through);
    std::ranges::move(double_.records(), std::back_inserter(setup_records_));
  }
  void TearDown() override {
    program_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  static std::string dump(const std::vector<std::string>& records) {
    std::string out;
    for (const auto& record : records) out += "\n  " + record;
    return out;
  }

  // Sends a command; the test fails at once when no answer comes.
  qel::webview2_double::Answer ask(const std::string& line) {
    auto answer = double_.command(line, answer_limit);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : qel::webview2_double::Answer{};
  }

  HWND window() const { return main_window_of(program_->id()); }

  std::filesystem::path scratch_;
  WebViewDouble double_;
  std::optional<BrowserRecorder> browser_;
  std::optional<StartedProgram> program_;
  std::vector<std::string> setup_records_;  // what the program did up to the splash page
};

// An answer's records that `wanted` picks, in order.
std::vector<std::string> records_where(const qel::webview2_double::Answer& answer,
                                       const std::function<bool(const std::string&)>& wanted) {
  std::vector<std::string> out;
  std::ranges::copy_if(answer.records, std::back_inserter(out), wanted);
  return out;
}

// The replies the program posted to the page, among an answer's records.
std::vector<std::string> replies(const qel::webview2_double::Answer& answer) {
  return records_where(answer, [](const std::string& r) { return r.starts_with("post-"); });
}

TEST_F(WindowWithDouble, TheViewIsSetUpLockedDownAndKeepsItsDataInTheLocalAppDataFolder) {
  const auto& records = setup_records_;
  const auto has = [&](std::string_view line) {
    return std::ranges::find(records, line) != records.end();
  };
  const auto environment = std::ranges::find_if(
      records, [](const std::string& r) { return r.starts_with("environment "); });
  ASSERT_NE(environment, records.end()) << dump(records);
  EXPECT_EQ(std::filesystem::path(wide(field(*environment, 1))),
            known_folder(FOLDERID_LocalAppData) / identifier);
  for (const std::string_view setting :
       {"setting AreDevToolsEnabled 0", "setting IsStatusBarEnabled 0",
        "setting AreHostObjectsAllowed 0", "setting IsBuiltInErrorPageEnabled 0",
        "setting IsPasswordAutosaveEnabled 0", "setting IsGeneralAutofillEnabled 0"}) {
    EXPECT_TRUE(has(setting)) << setting << dump(records);
  }
  EXPECT_TRUE(has("filter http://qel.localhost/* 0")) << dump(records);
  for (const std::string_view handler :
       {"NavigationStarting", "NewWindowRequested", "WebResourceRequested", "WebMessageReceived",
        "DownloadStarting"}) {
    EXPECT_TRUE(has("handler " + std::string(handler) + " add")) << handler << dump(records);
  }
  // No handler of frame navigations: they are not the window's.
  EXPECT_FALSE(std::ranges::any_of(records, [](const std::string& r) {
    return r.starts_with("handler FrameNavigationStarting");
  }));
  const auto script =
      std::ranges::find_if(records, [](const std::string& r) { return r.starts_with("script "); });
  ASSERT_NE(script, records.end()) << dump(records);
  EXPECT_NE(field(*script, 1).find("messageHandlers"), std::string::npos);
}

// Before the first navigation the window and the view are the splash page's background, so no
// white frame shows before the page paints: the window's class brush (the double reads it) and
// the view's default background.
TEST_F(WindowWithDouble, TheWindowAndTheViewArePaintedThePagesBackgroundBeforeTheFirstPage) {
  const auto& records = setup_records_;
  const auto at = [&](std::string_view prefix) {
    return std::ranges::find_if(records,
                                [&](const std::string& r) { return r.starts_with(prefix); });
  };
  const auto brush = at("parent-brush ");
  ASSERT_NE(brush, records.end()) << dump(records);
  EXPECT_EQ(*brush, "parent-brush 050505");
  const auto background = at("background ");
  ASSERT_NE(background, records.end()) << dump(records);
  EXPECT_EQ(*background, "background ff050505");
  const auto first_navigation = at("navigate ");
  ASSERT_NE(first_navigation, records.end()) << dump(records);
  EXPECT_LT(background - records.begin(), first_navigation - records.begin()) << dump(records);
}

// The splash page's bytes for the bare origin, the root and any path; other hosts are not the
// asset origin's.
TEST_F(WindowWithDouble, TheAssetOriginServesTheSplashPageForEveryPath) {
  const std::string splash = read_file(QEL_SPLASH_FILE);
  ASSERT_FALSE(splash.empty());
  for (const std::string_view url :
       {"http://qel.localhost/", "http://qel.localhost/index.html",
        "http://qel.localhost/deep/path/page?x=1#top", "http://qel.localhost/index.html#stopped"}) {
    SCOPED_TRACE(url);
    const auto answer = ask("resource " + WebViewDouble::encode(url) + " GET 3");
    EXPECT_EQ(answer["status"], "200") << answer.line;
    EXPECT_EQ(answer["headers"], "Content-Type: text/html");
    EXPECT_EQ(answer["body"], hex(splash));
  }
  // Not the asset host: the filter leaves them alone, and so would the program.
  for (const std::string_view url : {"http://qel.localhost.example/", "http://localhost/"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(ask("resource " + WebViewDouble::encode(url) + " GET 3").has("unfiltered"));
  }
}

struct NavigationCase {
  std::string_view name;
  std::string_view url;
  bool redirect;
  bool allowed;
  bool handed_over;
};

// Top-level navigations and their redirects: local ones go ahead, outside web and mail
// addresses are cancelled and handed to the browser, anything else is only cancelled.
TEST_F(WindowWithDouble, NavigationsAreAllowedOrCancelledAndHandedOverByThePolicy) {
  const std::vector<NavigationCase> cases = {
      {"backend page", "http://127.0.0.1:5173/app", false, true, false},
      {"loopback name", "http://localhost:3000/", false, true, false},
      {"asset origin", "http://qel.localhost/index.html#stopped", false, true, false},
      {"about", "about:blank", false, true, false},
      {"outside page", "https://example.com/page?q=1", false, false, true},
      {"outside redirect", "http://example.org/moved", true, false, true},
      {"mail", "mailto:someone@example.com", false, false, true},
      {"asset host on a port", "http://qel.localhost:8080/", false, true, false},
      {"local file", "file:///C:/windows/win.ini", false, false, false},
      {"other scheme", "ftp://example.com/file", false, false, false},
      {"unparsable", "http://[::1/", false, false, false},
  };
  std::vector<std::string> expected_handed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = ask("navigation-starting " + WebViewDouble::encode(c.url) + " " +
                            (c.redirect ? "1" : "0") + " 1");
    EXPECT_EQ(answer["cancel"], c.allowed ? "0" : "1") << answer.line;
    if (c.handed_over) expected_handed.emplace_back(c.url);
    std::this_thread::sleep_for(hand_over_spacing);
  }
  // A local page whose server redirects: within the loopback hosts the navigation goes on; to an
  // outside host it is stopped at the redirect, whose address goes to the browser.
  ask("server-redirect " + WebViewDouble::encode("http://127.0.0.1:5173/old") + " " +
      WebViewDouble::encode("http://localhost:5173/new"));
  ask("server-redirect " + WebViewDouble::encode("http://127.0.0.1:5173/sign-in") + " " +
      WebViewDouble::encode("https://accounts.example.com/login?next=%2F"));
  auto answer =
      ask("navigation-starting " + WebViewDouble::encode("http://127.0.0.1:5173/old") + " 0 1");
  EXPECT_EQ(answer["cancel"], "0") << dump(answer.records);
  answer =
      ask("navigation-starting " + WebViewDouble::encode("http://127.0.0.1:5173/sign-in") + " 0 1");
  EXPECT_EQ(answer["cancel"], "1") << dump(answer.records);
  EXPECT_NE(std::ranges::find(
                answer.records,
                "redirected " +
                    WebViewDouble::encode("https://accounts.example.com/login?next=%2F") + " 1"),
            answer.records.end())
      << "stopped at the redirect: " << dump(answer.records);
  expected_handed.emplace_back("https://accounts.example.com/login?next=%2F");

  // New windows: handled with none, nothing handed on.
  const auto popup = ask("new-window " + WebViewDouble::encode("https://example.com/popup") + " 1");
  EXPECT_EQ(popup["handled"], "1");
  EXPECT_EQ(popup["window"], "0");

  EXPECT_EQ(browser_->addresses(expected_handed.size()), expected_handed);
  // Nothing more arrives later.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(browser_->addresses(expected_handed.size()), expected_handed);
}

// Addresses are handed on as RFC 3986 writes them: a handler registered the usual way
// ("program" "%1") gets each as exactly one argument, whatever quotes, blanks and backslashes
// the page put in it.
TEST_F(WindowWithDouble, HostileAddressesReachTheHandlerAsOneArgumentEach) {
  struct HostileCase {
    std::string_view url;
    std::string_view handed;
  };
  const std::vector<HostileCase> cases = {
      {R"(mailto:x@example.com" --extra "y)", "mailto:x@example.com%22%20--extra%20%22y"},
      {R"(mailto:"john doe"@example.com?subject=a b)",
       "mailto:%22john%20doe%22@example.com?subject=a%20b"},
      {R"(mailto:a@example.com\)", "mailto:a@example.com%5C"},
      {R"(https://example.com/search?q="a b"\)", "https://example.com/search?q=%22a%20b%22%5C"},
      {"mailto:a@example.com?body=<x>|^{}`", "mailto:a@example.com?body=%3Cx%3E%7C%5E%7B%7D%60"},
      {"mailto:j\xc3\xa9r\xc3\xb4me@example.com", "mailto:j%C3%A9r%C3%B4me@example.com"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto answer = ask("navigation-starting " + WebViewDouble::encode(c.url) + " 0 1");
    EXPECT_EQ(answer["cancel"], "1") << answer.line;
    expected.emplace_back(c.handed);
    std::this_thread::sleep_for(hand_over_spacing);
  }
  // One line per argument the handler got: a split address would make more, and differ.
  EXPECT_EQ(browser_->addresses(expected.size()), expected);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(browser_->addresses(expected.size()), expected);
}

// Every page command is refused with the exact text, from the splash page and from a backend
// page alike; what is not a call goes unanswered.
TEST_F(WindowWithDouble, PageCommandsAreRefusedWithTheExactText) {
  for (const std::string_view source : {splash_url, std::string_view("http://127.0.0.1:5173/")}) {
    SCOPED_TRACE(source);
    for (const std::string_view command :
         {"plugin:opener|open_url", "plugin:shell|execute", "plugin:fs|read_file", "anything"}) {
      const std::string message = "\"7\\n" + std::string(command) + "\"";
      const auto answer =
          ask("message " + WebViewDouble::encode(source) + " " + WebViewDouble::encode(message));
      const std::string reply =
          "{\"id\":7,\"error\":\"Command " + std::string(command) + " not allowed by ACL\"}";
      EXPECT_EQ(replies(answer),
                std::vector<std::string>{"post-json " + WebViewDouble::encode(reply)})
          << command;
    }
  }
  // Numbers are answered as JSON writes them, whatever zeros lead them.
  for (const auto& [number, id] :
       {std::pair{"007", "7"}, std::pair{"0", "0"}, std::pair{"000000000000042", "42"}}) {
    const std::string message = "\"" + std::string(number) + "\\nanything\"";
    const std::string reply =
        "{\"id\":" + std::string(id) + ",\"error\":\"Command anything not allowed by ACL\"}";
    EXPECT_EQ(replies(ask("message " + WebViewDouble::encode(splash_url) + " " +
                          WebViewDouble::encode(message))),
              std::vector<std::string>{"post-json " + WebViewDouble::encode(reply)})
        << number;
  }
  // A call without a command is answered as an invalid call.
  const auto empty =
      ask("message " + WebViewDouble::encode(splash_url) + " " + WebViewDouble::encode("\"8\\n\""));
  EXPECT_EQ(
      replies(empty),
      std::vector<std::string>{
          "post-json " + WebViewDouble::encode("{\"id\":8,\"error\":\"Invalid command call\"}")});
  // Not calls: no number, a number too long, not a string at all.
  for (const std::string_view message :
       {"\"x\\nplugin:opener|open_url\"", "\"1234567890123456\\ncmd\"",
        "{\"cmd\":\"plugin:opener|open_url\"}", "42"}) {
    SCOPED_TRACE(message);
    EXPECT_TRUE(replies(ask("message " + WebViewDouble::encode(splash_url) + " " +
                            WebViewDouble::encode(message)))
                    .empty());
  }
}

// The replies the program posted to one frame of the page, among an answer's records.
std::vector<std::string> frame_replies(const qel::webview2_double::Answer& answer,
                                       const std::string& frame) {
  return records_where(answer, [&](const std::string& r) {
    return r.starts_with("frame-post-") && field(r, 1) == frame;
  });
}

// A call from a frame, nested or not, in the first page or a later one, gets the refusal a call
// from the page gets, in that frame; frames navigate where their page sends them, and nothing of
// theirs is handed to the browser.
TEST_F(WindowWithDouble, CallsFromAnyFrameAreRefusedInThatFrameAndFramesNavigateOnTheirOwn) {
  const std::string call = WebViewDouble::encode("\"7\\nplugin:opener|open_url\"");
  const std::string refusal = WebViewDouble::encode(
      "{\"id\":7,\"error\":\"Command plugin:opener|open_url not allowed by ACL\"}");
  const std::string backend_page = WebViewDouble::encode("http://127.0.0.1:5173/");
  const auto refused_in = [&](const std::string& frame, const std::string& source) {
    SCOPED_TRACE("frame " + frame);
    const auto answer = ask("frame-message " + frame + " " + source + " " + call);
    EXPECT_EQ(answer.line, "done");
    EXPECT_EQ(frame_replies(answer, frame),
              std::vector<std::string>{"frame-post-json " + frame + " " + refusal})
        << dump(answer.records);
    EXPECT_TRUE(replies(answer).empty()) << "answered in the page instead";
  };
  const std::string outer = ask("frame-created 0 outer")["frame"];
  const std::string inner = ask("frame-created " + outer + " inner")["frame"];
  ASSERT_FALSE(outer.empty());
  ASSERT_FALSE(inner.empty());
  refused_in(outer, backend_page);
  refused_in(inner, WebViewDouble::encode("https://example.com/embedded"));

  // Frames go where their page sends them, outside addresses too; none is handed on.
  for (const std::string_view url : {"https://example.com/embed", "mailto:someone@example.com"}) {
    EXPECT_EQ(
        ask("frame-navigation-starting " + inner + " " + WebViewDouble::encode(url) + " 1").line,
        "done cancel=0")
        << url;
  }

  // A later page's frames are answered as well.
  EXPECT_EQ(ask("navigation-starting " + backend_page + " 0 0")["cancel"], "0");
  const std::string later = ask("frame-created 0 later")["frame"];
  ASSERT_FALSE(later.empty());
  refused_in(later, backend_page);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(browser_->addresses(0).empty());
}

// A download lands in the Downloads folder under a free name, never over a file that was there.
TEST_F(WindowWithDouble, DownloadsTakeAFreeNameInTheDownloadsFolderAndNeverOverwrite) {
  const auto downloads = known_folder(FOLDERID_Downloads);
  ASSERT_FALSE(downloads.empty());
  const std::string name = "qel-report-" + std::to_string(GetCurrentProcessId());
  const auto existing = downloads / (name + ".txt");
  { std::ofstream(existing, std::ios::binary) << "kept"; }

  const auto proposed = scratch_ / (name + ".txt");
  const auto answer = ask("download " + WebViewDouble::encode("http://127.0.0.1:5173/report.txt") +
                          " " + WebViewDouble::encode(utf8(proposed.native())) + " text/plain");
  EXPECT_EQ(answer["cancel"], "0") << answer.line;
  EXPECT_EQ(answer["handled"], "1") << "the download interface of WebView2 stays hidden";
  const std::filesystem::path chosen = wide(answer["path"]);
  // The first free copy's name, as the file manager would number it.
  EXPECT_EQ(chosen, downloads / (name + " (2).txt"));
  EXPECT_TRUE(std::filesystem::exists(chosen)) << "the name is reserved on the disk";
  EXPECT_EQ(read_file(existing), "kept");
  EXPECT_TRUE(ask("download-state completed 4").line.starts_with("done"));

  // Interrupted, the handler hears of it too, and the program goes on.
  const auto second = ask("download " + WebViewDouble::encode("http://127.0.0.1:5173/report.txt") +
                          " " + WebViewDouble::encode(utf8(proposed.native())) + " text/plain");
  EXPECT_EQ(wide(second["path"]), downloads / (name + " (3).txt"));
  EXPECT_TRUE(ask("download-state interrupted").line.starts_with("done"));
  EXPECT_EQ(ask("ping").line, "done");

  std::error_code ignored;
  for (const auto& file : {existing, chosen, downloads / (name + " (3).txt")}) {
    std::filesystem::remove(file, ignored);
  }
}

// Points the user's Downloads folder somewhere for as long as it lives, as a user's setting can
// (the folder's "User Shell Folders" value), and puts back what was there.
class DownloadsSetting {
 public:
  explicit DownloadsSetting(const std::filesystem::path& folder) {
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key_path, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key_) !=
        ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    DWORD type = 0;
    DWORD bytes = 0;
    if (RegQueryValueExW(key_, value_name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS) {
      saved_.emplace(bytes / sizeof(wchar_t), L'\0');
      saved_type_ = type;
      if (RegQueryValueExW(key_, value_name, nullptr, &type,
                           reinterpret_cast<BYTE*>(saved_->data()), &bytes) != ERROR_SUCCESS) {
        saved_.reset();
      }
    }
    const std::wstring text = folder.native();
    set_ = RegSetValueExW(key_, value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  DownloadsSetting(const DownloadsSetting&) = delete;
  DownloadsSetting& operator=(const DownloadsSetting&) = delete;
  ~DownloadsSetting() {
    if (key_ == nullptr) return;
    if (saved_) {
      (void)RegSetValueExW(key_, value_name, 0, saved_type_,
                           reinterpret_cast<const BYTE*>(saved_->data()),
                           static_cast<DWORD>(saved_->size() * sizeof(wchar_t)));
    } else {
      (void)RegDeleteValueW(key_, value_name);
    }
    RegCloseKey(key_);
  }
  [[nodiscard]] bool set() const { return set_; }

 private:
  static constexpr const wchar_t* key_path =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  // FOLDERID_Downloads.
  static constexpr const wchar_t* value_name = L"{374DE290-123F-4565-9164-39C4925E467B}";
  HKEY key_ = nullptr;
  std::optional<std::wstring> saved_;
  DWORD saved_type_ = REG_SZ;
  bool set_ = false;
};

// Where the Downloads folder cannot be had (set to a place under a file), the download goes to
// the folder the runtime proposed, under a name claimed there: a file of the user's that has the
// proposed name keeps its bytes, though the runtime writes over whatever is at its result path.
TEST_F(WindowWithDouble, WithoutADownloadsFolderTheProposedFolderGetsAFreeName) {
  { std::ofstream(scratch_ / "a-file") << "not a folder"; }
  const DownloadsSetting unusable(scratch_ / "a-file" / "Downloads");
  ASSERT_TRUE(unusable.set());
  if (!known_folder(FOLDERID_Downloads).empty()) {
    GTEST_SKIP() << "this system still finds a Downloads folder";
  }
  const auto users = scratch_ / "report.txt";
  { std::ofstream(users, std::ios::binary) << "kept"; }
  const auto answer = ask("download " + WebViewDouble::encode("http://127.0.0.1:5173/report.txt") +
                          " " + WebViewDouble::encode(utf8(users.native())) + " text/plain");
  EXPECT_EQ(answer["cancel"], "0") << answer.line;
  const std::filesystem::path chosen = wide(answer["path"]);
  EXPECT_EQ(chosen, scratch_ / "report (2).txt");
  EXPECT_TRUE(ask("download-state completed 4").line.starts_with("done"));
  EXPECT_EQ(read_file(users), "kept");
  EXPECT_EQ(read_file(chosen), "xxxx");
}

// Whether the program's notification-area icon for notices is there: the shell modifies only an
// icon it has (Shell_NotifyIconW, NIM_MODIFY), which belongs to a message-only window of the
// program's.
bool notice_icon_shown(DWORD program) {
  constexpr UINT notice_icon_id = 1;
  for (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, L"QelNoticeArea", nullptr);
       window != nullptr; window = FindWindowExW(HWND_MESSAGE, window, L"QelNoticeArea", nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != program) continue;
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = notice_icon_id;
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
  }
  return false;
}

// A download that does not complete is told to the user in the notification area; one that
// completes is not.
TEST_F(WindowWithDouble, AFailedDownloadIsToldInTheNotificationArea) {
  const auto downloads = known_folder(FOLDERID_Downloads);
  ASSERT_FALSE(downloads.empty());
  const std::string name = "qel-told-" + std::to_string(GetCurrentProcessId());
  const auto start = [&](const std::string& file) {
    return ask("download " + WebViewDouble::encode("http://127.0.0.1:5173/" + file) + " " +
               WebViewDouble::encode(utf8((downloads / file).native())) + " text/plain");
  };
  EXPECT_EQ(start(name + "-whole.txt")["cancel"], "0");
  EXPECT_TRUE(ask("download-state completed 2").line.starts_with("done"));
  // Well past the moment a notice would have come.
  std::this_thread::sleep_for(2 * kit::core::reveal_settle);
  EXPECT_FALSE(notice_icon_shown(program_->id())) << "a completed download was told";

  EXPECT_EQ(start(name + "-cut.txt")["cancel"], "0");
  EXPECT_TRUE(ask("download-state interrupted").line.starts_with("done"));
  EXPECT_TRUE(wait_until([&] { return notice_icon_shown(program_->id()); }, answer_limit));
  std::error_code ignored;
  std::filesystem::remove(downloads / (name + "-whole.txt"), ignored);
}

// Whatever name a download proposes lands as one usable file in Downloads with the bytes sent:
// no device, no character Windows refuses or drops, numbered from the download's own name and
// not from the runtime's numbering; a download that does not complete, or that the window's end
// cuts off, leaves nothing behind, unless the runtime resumes it by itself.
TEST_F(WindowWithDouble, HostileDownloadNamesLandAsOneUsableFileEachAndUnfinishedOnesLeaveNothing) {
  const auto downloads = known_folder(FOLDERID_Downloads);
  ASSERT_FALSE(downloads.empty());
  const auto listing = [&] {
    std::set<std::wstring> names;
    for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
      names.insert(entry.path().filename().native());
    }
    return names;
  };
  const auto start = [&](std::wstring_view name) {
    return ask("download " + WebViewDouble::encode("http://127.0.0.1:5173/file") + " " +
               WebViewDouble::encode(utf8((downloads.native() + L"\\").append(name))) +
               " text/plain");
  };
  struct NameCase {
    std::wstring_view proposed;
    std::wstring_view saved;
  };
  const std::vector<NameCase> cases = {
      {L"NUL", L"_NUL"},
      {L"NUL.txt", L"_NUL.txt"},
      {L"nul.", L"_nul"},
      {L"nul.txt ", L"_nul.txt"},
      {L"aux.tar.gz", L"_aux.tar.gz"},
      {L"CON", L"_CON"},
      {L"con.txt", L"_con.txt"},
      {L"LPT1", L"_LPT1"},
      {L"CONIN$", L"_CONIN$"},
      {L"COM\u00b9.log", L"_COM\u00b9.log"},
      {L"a<b>c|d.txt", L"a_b_c_d.txt"},
      {L"tab\tnew\nline.txt", L"tab_new_line.txt"},
      {L"report.txt.", L"report.txt"},
      {L"Z:escape.txt", L"Z_escape.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(std::wstring(c.proposed)));
    const auto before = listing();
    const auto answer = start(c.proposed);
    EXPECT_EQ(answer["cancel"], "0") << answer.line;
    EXPECT_EQ(wide(answer["path"]), downloads / c.saved);
    EXPECT_TRUE(ask("download-state completed 5").line.starts_with("done"));
    auto added = listing();
    for (const auto& name : before) added.erase(name);
    EXPECT_EQ(added, std::set<std::wstring>{std::wstring(c.saved)});
    std::error_code error;
    EXPECT_EQ(std::filesystem::file_size(downloads / c.saved, error), 5U);
    std::filesystem::remove(downloads / c.saved, error);
  }

  // The runtime proposes "numbered (1).txt" beside "numbered.txt": the copy is "(2)".
  { std::ofstream(downloads / "numbered.txt") << "the user's"; }
  EXPECT_EQ(wide(start(L"numbered.txt")["path"]), downloads / "numbered (2).txt");
  EXPECT_TRUE(ask("download-state completed 2").line.starts_with("done"));
  EXPECT_EQ(read_file(downloads / "numbered.txt"), "the user's");

  // Interrupted for good: nothing left, and the name is free for the next one.
  const auto before = listing();
  EXPECT_EQ(wide(start(L"cut.txt")["path"]), downloads / "cut.txt");
  EXPECT_TRUE(ask("download-state interrupted").line.starts_with("done"));
  EXPECT_EQ(listing(), before);
  // Interrupted in a way the runtime recovers from: the download goes on to its end.
  EXPECT_EQ(wide(start(L"cut.txt")["path"]), downloads / "cut.txt");
  EXPECT_TRUE(ask("download-state interrupted 0 " +
                  std::to_string(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_TOO_SHORT))
                  .line.starts_with("done"));
  EXPECT_TRUE(std::filesystem::exists(downloads / "cut.txt")) << "the reservation went too soon";
  EXPECT_TRUE(ask("download-state in-progress").line.starts_with("done"));
  EXPECT_TRUE(ask("download-state completed 3").line.starts_with("done"));
  std::error_code error;
  EXPECT_EQ(std::filesystem::file_size(downloads / "cut.txt", error), 3U);

  // Still going when the window closes: its reservation goes with the program.
  EXPECT_EQ(wide(start(L"unfinished.txt")["path"]), downloads / "unfinished.txt");
  ASSERT_TRUE(wait_until([&] { return window() != nullptr; }, appear_limit));
  PostMessageW(window(), WM_CLOSE, 0, 0);
  EXPECT_EQ(program_->exit_code(exit_limit_ms), std::optional<DWORD>(0));
  EXPECT_FALSE(std::filesystem::exists(downloads / "unfinished.txt"));
  const auto output = read_file(scratch_ / "stderr.txt");
  EXPECT_NE(output.find(std::string(qel::download_failed_line)), std::string::npos) << output;
  for (const auto* name : {L"numbered.txt", L"numbered (2).txt", L"cut.txt"}) {
    std::filesystem::remove(downloads / name, error);
  }
}

// What the double answered for each key: the browser's commands reach the page as keys and do
// nothing of their own; editing keys stay the engine's (they reach the page too). Swipes do not
// move in the history.
TEST_F(WindowWithDouble, BrowserKeysReachThePageAndDoNothingOfTheirOwn) {
  const auto has = [&](std::string_view line) {
    return std::ranges::find(setup_records_, line) != setup_records_.end();
  };
  EXPECT_TRUE(has("setting AreBrowserAcceleratorKeysEnabled 0")) << dump(setup_records_);
  EXPECT_TRUE(has("setting IsSwipeNavigationEnabled 0")) << dump(setup_records_);
  const std::string down = std::to_string(COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN);
  const std::string system_down = std::to_string(COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN);
  for (const std::string& keys :
       {down + " " + std::to_string(VK_F5) + " -", down + " 82 ctrl", down + " 80 ctrl",
        down + " 70 ctrl", down + " " + std::to_string(VK_F3) + " -", down + " 83 ctrl",
        down + " 85 ctrl", down + " " + std::to_string(VK_F7) + " -",
        down + " " + std::to_string(VK_F12) + " -", down + " 73 ctrl+shift",
        system_down + " " + std::to_string(VK_LEFT) + " alt",
        down + " " + std::to_string(VK_BROWSER_BACK) + " -", down + " 67 ctrl", down + " 86 ctrl",
        down + " 65 ctrl", down + " 90 ctrl"}) {
    SCOPED_TRACE(keys);
    const auto answer = ask("key " + keys);
    EXPECT_EQ(answer.line, "done handled=0 action=page");
  }
  EXPECT_EQ(ask("gesture swipe-back").line, "done went=0");
  // Nothing followed from the loop: no reload, no history navigation.
  const auto later = ask("ping");
  EXPECT_FALSE(std::ranges::any_of(later.records, [](const std::string& r) {
    return r.starts_with("reloaded") || r.starts_with("history-navigated");
  })) << dump(later.records);
}

// Zoom: Ctrl with plus, minus and 0 are the shell's (the page does not get them) and move through
// the table's steps; Ctrl with the wheel, the runtime's own zoom, is brought to the table's next
// step; the level is kept for the next start.
TEST_F(WindowWithDouble, ZoomByKeysAndWheelMovesInStepsAndIsKeptForTheNextStart) {
  const auto zoom_file = known_folder(FOLDERID_LocalAppData) / identifier / "zoom";
  std::error_code error;
  std::filesystem::remove(zoom_file, error);
  const auto zooms = [](const qel::webview2_double::Answer& answer) {
    return records_where(answer, [](const std::string& r) { return r.starts_with("zoom "); });
  };
  const std::string down = std::to_string(COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN);
  const std::string up = std::to_string(COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP);
  const struct {
    std::string command;
    const char* answer;
    std::vector<std::string> zooms;
  } steps[] = {
      {"key " + down + " " + std::to_string(VK_OEM_PLUS) + " ctrl",
       "done handled=1 action=none",
       {"zoom 1.1"}},
      {"key " + up + " " + std::to_string(VK_OEM_PLUS) + " ctrl", "done handled=1 action=none", {}},
      {"key " + down + " " + std::to_string(VK_ADD) + " ctrl",
       "done handled=1 action=none",
       {"zoom 1.25"}},
      {"key " + down + " " + std::to_string(VK_OEM_MINUS) + " ctrl",
       "done handled=1 action=none",
       {"zoom 1.1"}},
      {"key " + down + " 48 ctrl", "done handled=1 action=none", {"zoom 1"}},
      // The runtime's own wheel steps from 1 and 1.1 are the table's too: each is set again.
      {"wheel-zoom in", "done zoomed=1 factor=1.1", {"zoom 1.1"}},
      {"wheel-zoom in", "done zoomed=1 factor=1.25", {"zoom 1.25"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    const auto answer = ask(step.command);
    EXPECT_EQ(answer.line, step.answer);
    EXPECT_EQ(zooms(answer), step.zooms);
  }
  EXPECT_EQ(zooms(ask("key " + down + " " + std::to_string(VK_OEM_PLUS) + " ctrl")),
            std::vector<std::string>{"zoom 1.5"});
  EXPECT_EQ(read_file(zoom_file), "150\n");

  // The next start opens at the kept level.
  ASSERT_TRUE(wait_until([&] { return window() != nullptr; }, appear_limit));
  PostMessageW(window(), WM_CLOSE, 0, 0);
  ASSERT_EQ(program_->exit_code(exit_limit_ms), std::optional<DWORD>(0));
  WebViewDouble again;
  program_.emplace(double_dir() / "qel-ai.exe", std::vector<std::wstring>{},
                   Environment{{double_variable, again.name()}}, scratch_ / "stderr-again.txt");
  ASSERT_TRUE(again.wait_connected(appear_limit));
  const auto through = again.records_through("navigate " + std::string(splash_url), appear_limit);
  ASSERT_TRUE(through) << dump(again.records());
  EXPECT_NE(std::ranges::find(*through, "zoom 1.5"), through->end()) << dump(*through);
  std::filesystem::remove(zoom_file, error);
}

// History never leads back to the splash page once the backend's page is shown, whatever asks
// (the mouse's back button here, which the runtime handles itself); the page's own history among
// its pages still works.
TEST_F(WindowWithDouble, HistoryNeverLeadsBackToTheSplashPage) {
  const auto navigated = double_.wait_for_record(
      [](std::string_view r) { return r.starts_with("navigate http://127.0.0.1:"); }, appear_limit);
  ASSERT_TRUE(navigated) << dump(double_.records());
  const std::string page = field(*navigated, 1);
  const std::string splash = WebViewDouble::encode(splash_url);
  ask("ping");
  EXPECT_EQ(ask("history").line,
            "done back=1 forward=0 count=2 current=" + WebViewDouble::encode(page));
  EXPECT_EQ(ask("gesture mouse-back").line, "done went=1");
  EXPECT_TRUE(double_.wait_for_record("history-navigated " + splash + " 1", answer_limit))
      << dump(double_.records());
  EXPECT_EQ(ask("history")["current"], page);

  // Among the page's own documents Back and Forward work.
  const std::string second = page + "second";
  EXPECT_EQ(ask("navigation-starting " + WebViewDouble::encode(second) + " 0 1").line,
            "done cancel=0");
  ask("gesture mouse-back");
  EXPECT_TRUE(double_.wait_for_record("history-navigated " + WebViewDouble::encode(page) + " 0",
                                      answer_limit))
      << dump(double_.records());
  ask("gesture mouse-forward");
  EXPECT_TRUE(double_.wait_for_record("history-navigated " + WebViewDouble::encode(second) + " 0",
                                      answer_limit))
      << dump(double_.records());
}

// The context menu is an application's: editing items in a field, copy on a selection, copy link
// address on a link, and no menu at all where nothing is left; a page that handles contextmenu
// keeps its own.
TEST_F(WindowWithDouble, TheContextMenuHoldsEditingAndCopyItemsOnly) {
  const struct {
    const char* target;
    const char* shown;
  } cases[] = {
      {"page - 0", "context-menu-command none"},
      {"editable hello 0", "context-menu cut,copy,paste,pasteAndMatchStyle,selectAll,spellCheck"},
      {"link http://127.0.0.1:4711/elsewhere 0", "context-menu copyLink"},
      {"selection hello 0", "context-menu copy"},
      {"image - 0", "context-menu-command none"},
      {"page - 1", "context-menu none"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.target);
    const auto answer = ask("context-menu " + std::string(each.target));
    EXPECT_EQ(answer.line, "done");
    EXPECT_TRUE(answer.has_record(each.shown)) << dump(answer.records);
  }
}

// A load of the backend's page that fails at the network level is tried again a few times,
// then the stopped splash page shows: never a blank window. Here the page's process exits, and
// the reload that brings it back finds no server.
TEST_F(WindowWithDouble, AFailedLoadIsTriedAgainThenTheStoppedPageShows) {
  const auto navigated = double_.wait_for_record(
      [](std::string_view r) { return r.starts_with("navigate http://127.0.0.1:"); }, appear_limit);
  ASSERT_TRUE(navigated) << dump(double_.records());
  const std::string page = field(*navigated, 1);
  const std::string refused = std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
  ask("ping");
  ask("unreachable http://127.0.0.1:* " + refused + " -1");
  const auto started = Clock::now();
  ask("process-failed " + std::to_string(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED));
  auto through = double_.records_through(
      "navigate " + WebViewDouble::encode(std::string(splash_url) + "#stopped"), appear_limit);
  ASSERT_TRUE(through) << "no stopped page: " << dump(double_.records());
  EXPECT_GE(Clock::now() - started, 1500ms) << "the tries are spread over about 2 s";
  const auto count = [&](const std::string& line) { return std::ranges::count(*through, line); };
  EXPECT_EQ(count("navigate " + WebViewDouble::encode(page)), 4) << dump(*through);
  EXPECT_EQ(
      count("navigation-failed " + WebViewDouble::encode(page) + " " + refused + " empty-page"), 5)
      << dump(*through);
}

// A backend that answers by the second try keeps its page.
TEST_F(WindowWithDouble, AFailedLoadThatWorksWhenTriedAgainKeepsThePage) {
  const auto navigated = double_.wait_for_record(
      [](std::string_view r) { return r.starts_with("navigate http://127.0.0.1:"); }, appear_limit);
  ASSERT_TRUE(navigated) << dump(double_.records());
  const std::string page = field(*navigated, 1);
  const std::string reset = std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_RESET);
  ask("ping");
  ask("unreachable http://127.0.0.1:* " + reset + " 2");
  ask("process-failed " + std::to_string(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED));
  // The reload and the first try fail, the second try arrives; nothing comes after it, however
  // long one waits (a third try would come 600 ms after the second).
  auto records = double_.records_through("navigate " + WebViewDouble::encode(page), appear_limit);
  ASSERT_TRUE(records) << dump(double_.records());
  auto second = double_.records_through("navigate " + WebViewDouble::encode(page), appear_limit);
  ASSERT_TRUE(second) << dump(double_.records());
  std::ranges::move(*second, std::back_inserter(*records));
  std::this_thread::sleep_for(1500ms);
  std::ranges::move(ask("ping").records, std::back_inserter(*records));
  const auto count = [&](std::string_view prefix) {
    return std::ranges::count_if(*records,
                                 [&](const std::string& r) { return r.starts_with(prefix); });
  };
  EXPECT_EQ(count("navigation-failed "), 2) << dump(*records);
  EXPECT_EQ(count("navigate "), 2) << dump(*records);
}

// A page element that goes fullscreen takes the whole monitor, without the window's frame; when
// it leaves, the window is back as it was, frame, place and size.
TEST_F(WindowWithDouble, AFullscreenElementFillsTheMonitorAndLeavingBringsTheWindowBack) {
  ASSERT_TRUE(wait_until([&] { return window() != nullptr; }, appear_limit));
  const HWND hwnd = window();
  RECT before{};
  ASSERT_NE(GetWindowRect(hwnd, &before), FALSE);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(MONITORINFO);
  ASSERT_NE(GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor), FALSE);
  const auto rect_is = [&](const RECT& wanted) {
    RECT now{};
    return GetWindowRect(hwnd, &now) != FALSE && EqualRect(&now, &wanted) != FALSE;
  };
  const auto framed = [&] { return (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CAPTION) != 0; };
  ASSERT_TRUE(framed());

  ask("full-screen 1");
  EXPECT_TRUE(wait_until([&] { return rect_is(monitor.rcMonitor); }, answer_limit))
      << "the window does not fill the monitor";
  EXPECT_FALSE(framed());

  ask("full-screen 0");
  EXPECT_TRUE(wait_until([&] { return rect_is(before); }, answer_limit))
      << "the window did not come back to its place and size";
  EXPECT_TRUE(framed());
}

// The real backend's ready line navigates the window to its page; closing the window ends the
// program with status 0 after the backend heard "quit".
TEST_F(WindowWithDouble, TheBackendsPageIsLoadedAndClosingTheWindowStopsTheBackendWithQuit) {
  const auto navigated = double_.wait_for_record(
      [](std::string_view r) { return r.starts_with("navigate http://127.0.0.1:"); }, appear_limit);
  ASSERT_TRUE(navigated) << dump(double_.records());
  const DWORD backend_id = child_of(program_->id(), L"node.exe");
  ASSERT_NE(backend_id, 0u);
  const HANDLE backend =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, backend_id);
  ASSERT_NE(backend, nullptr);
  ASSERT_TRUE(wait_until([&] { return window() != nullptr; }, appear_limit));
  PostMessageW(window(), WM_CLOSE, 0, 0);
  EXPECT_EQ(program_->exit_code(exit_limit_ms), std::optional<DWORD>(0));
  EXPECT_EQ(WaitForSingleObject(backend, exit_limit_ms), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(backend, &code);
  EXPECT_EQ(code, 0u) << "the backend ended by itself on \"quit\"";
  CloseHandle(backend);
  EXPECT_TRUE(double_.wait_for_record("close", answer_limit)) << "the web view was closed";
}

// A backend that ends leaves the window on the splash page's "stopped" state.
TEST_F(WindowWithDouble, ABackendThatEndsLeavesTheWindowOnTheStoppedSplashPage) {
  ASSERT_TRUE(double_.wait_for_record(
      [](std::string_view r) { return r.starts_with("navigate http://127.0.0.1:"); },
      appear_limit));
  const DWORD backend_id = child_of(program_->id(), L"node.exe");
  const HANDLE backend = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, backend_id);
  ASSERT_NE(backend, nullptr);
  TerminateProcess(backend, 1);
  WaitForSingleObject(backend, exit_limit_ms);
  CloseHandle(backend);
  EXPECT_TRUE(
      double_.wait_for_record("navigate " + std::string(splash_url) + "#stopped", appear_limit))
      << dump(double_.records());
  EXPECT_NE(window(), nullptr) << "the window stays";
}

// What the program did to the page in answer to a command (the window's own records aside).
std::vector<std::string> page_actions(const qel::webview2_double::Answer& answer) {
  std::vector<std::string> out;
  for (const auto& record : answer.records) {
    if (record == "reload" || record.starts_with("navigate ")) out.push_back(record);
  }
  return out;
}

const std::string render_process_exited =
    "process-failed " + std::to_string(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);

// A render process that exits takes the page: it is loaded again by its address (a reload would
// send a form's answer's request again); a second exit soon after shows the stopped splash page
// instead.
TEST_F(WindowWithDouble, ARenderProcessThatExitsLoadsThePageAgainThenShowsTheStoppedPage) {
  const auto navigated = double_.wait_for_record(
      [](std::string_view r) { return r.starts_with("navigate http://127.0.0.1:"); }, appear_limit);
  ASSERT_TRUE(navigated) << dump(double_.records());
  const std::string page = field(*navigated, 1);
  ASSERT_TRUE(double_.wait_for_record("navigation-started " + page + " 0", appear_limit));
  const std::string exited = render_process_exited;
  auto answer = ask(exited);
  EXPECT_EQ(page_actions(answer), std::vector<std::string>{"navigate " + page})
      << dump(answer.records);
  // Another kind of process leaves the page standing.
  answer = ask("process-failed " +
               std::to_string(COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED));
  EXPECT_EQ(page_actions(answer), std::vector<std::string>{}) << dump(answer.records);
  answer = ask(exited);
  EXPECT_EQ(page_actions(answer),
            std::vector<std::string>{"navigate " + std::string(splash_url) + "#stopped"})
      << dump(answer.records);
  EXPECT_NE(window(), nullptr) << "the window stays";
}

// A browser process that exits takes the web view with it: the window gets a new one, set up
// as the first was, on the page it showed (the backend's, at the address the page had reached);
// a second exit soon after gives the new view the stopped splash page. The window stays.
TEST_F(WindowWithDouble, ABrowserProcessThatExitsGivesTheWindowANewWebViewOnThePageItShowed) {
  const auto navigated = double_.wait_for_record(
      [](std::string_view r) { return r.starts_with("navigate http://127.0.0.1:"); }, appear_limit);
  ASSERT_TRUE(navigated) << dump(double_.records());
  // The page moved on within its document.
  const std::string shown = field(*navigated, 1) + "#settings";
  ask("navigation-starting " + WebViewDouble::encode(shown) + " 0 1");
  const std::string exited =
      "process-failed " + std::to_string(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
  // What the new view got, up to its first navigation.
  const auto renewed = [&](const std::string& url) {
    auto through = double_.records_through("navigate " + WebViewDouble::encode(url), appear_limit);
    EXPECT_TRUE(through) << "no new web view on " << url << ": " << dump(double_.records());
    return through.value_or(std::vector<std::string>{});
  };
  ask(exited);
  const auto first = renewed(shown);
  const auto has = [](const std::vector<std::string>& records, std::string_view prefix) {
    return std::ranges::any_of(records,
                               [&](const std::string& r) { return r.starts_with(prefix); });
  };
  for (const std::string_view prefix :
       {"controller ", "background ff050505", "handler NavigationStarting add",
        "handler WebMessageReceived add", "handler FrameCreated add",
        "handler DownloadStarting add", "handler ProcessFailed add", "script "}) {
    EXPECT_TRUE(has(first, prefix)) << "the new view lacks " << prefix << ":" << dump(first);
  }
  // It works as the first did.
  const std::string message = "\"9\\nanything\"";
  EXPECT_EQ(
      replies(
          ask("message " + WebViewDouble::encode(shown) + " " + WebViewDouble::encode(message))),
      std::vector<std::string>{
          "post-json " +
          WebViewDouble::encode("{\"id\":9,\"error\":\"Command anything not allowed by ACL\"}")});

  ask(exited);
  renewed(std::string(splash_url) + "#stopped");
  ASSERT_TRUE(wait_until([&] { return window() != nullptr; }, appear_limit));
  EXPECT_EQ(program_->exit_code(0), std::nullopt) << "the program ended";
}

// The end of the user's session ends the program as closing the window does.
TEST_F(WindowWithDouble, TheEndOfTheSessionStopsTheBackendWithQuitAndEndsWithStatusZero) {
  ASSERT_TRUE(double_.wait_for_record(
      [](std::string_view r) { return r.starts_with("navigate http://127.0.0.1:"); },
      appear_limit));
  const DWORD backend_id = child_of(program_->id(), L"node.exe");
  const HANDLE backend =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, backend_id);
  ASSERT_NE(backend, nullptr);
  const HWND main = window();
  ASSERT_NE(main, nullptr);
  DWORD_PTR agreed = 0;
  ASSERT_NE(SendMessageTimeoutW(main, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK,
                                exit_limit_ms, &agreed),
            0);
  EXPECT_EQ(agreed, static_cast<DWORD_PTR>(TRUE));
  // Windows ends the process once WM_ENDSESSION is answered: the backend has been stopped by
  // then.
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(main, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, exit_limit_ms,
                      &ignored);
  EXPECT_EQ(WaitForSingleObject(backend, 0), WAIT_OBJECT_0) << "the backend still runs";
  DWORD code = 1;
  GetExitCodeProcess(backend, &code);
  EXPECT_EQ(code, 0u) << "the backend ended by itself on \"quit\"";
  CloseHandle(backend);
  EXPECT_EQ(program_->exit_code(exit_limit_ms), std::optional<DWORD>(0));
}

// The window's client area, which the web view fills, is 1360 x 880 logical pixels and at least
// 960 x 640, scaled by the display's DPI.
class AtDpi : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { set_dpi(GetParam()); }
  void TearDown() override { set_dpi(USER_DEFAULT_SCREEN_DPI); }
  static void set_dpi(int dpi) {
    const auto value = static_cast<DWORD>(dpi);
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels", REG_DWORD, &value,
                    sizeof(value));
  }
};

TEST_P(AtDpi, TheClientAreaHasTheLogicalSizeAndKeepsTheMinimum) {
  // Physical pixels, as the program sees them.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  const auto scaled = [](int logical) {
    return MulDiv(logical, GetParam(), USER_DEFAULT_SCREEN_DPI);
  };
  const auto scratch = scratch_dir("dpi");
  WebViewDouble view;
  StartedProgram shell(double_dir() / "qel-ai.exe", {}, {{double_variable, view.name()}},
                       scratch / "stderr.txt");
  ASSERT_TRUE(shell.started());
  ASSERT_TRUE(view.wait_connected(appear_limit));
  const std::string first =
      "bounds 0 0 " + std::to_string(scaled(1360)) + " " + std::to_string(scaled(880));
  EXPECT_TRUE(view.wait_for_record(first, appear_limit)) << read_file(scratch / "stderr.txt");
  HWND main = nullptr;
  ASSERT_TRUE(
      wait_until([&] { return (main = main_window_of(shell.id())) != nullptr; }, appear_limit));
  EXPECT_TRUE(wait_until([&] { return GetForegroundWindow() == main; }, answer_limit))
      << "the window is shown and takes the focus";
  // No drop handling of the shell's own: dropped files reach the page's web drag and drop.
  EXPECT_EQ(GetWindowLongW(main, GWL_EXSTYLE) & WS_EX_ACCEPTFILES, 0);
  RECT client{};
  GetClientRect(main, &client);
  EXPECT_EQ(client.right - client.left, scaled(1360));
  EXPECT_EQ(client.bottom - client.top, scaled(880));

  // Made as small as can be, it keeps the minimum, and the web view follows.
  SetWindowPos(main, nullptr, 0, 0, 10, 10, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  GetClientRect(main, &client);
  EXPECT_EQ(client.right - client.left, scaled(960));
  EXPECT_EQ(client.bottom - client.top, scaled(640));
  const std::string smallest =
      "bounds 0 0 " + std::to_string(scaled(960)) + " " + std::to_string(scaled(640));
  EXPECT_TRUE(view.wait_for_record(smallest, answer_limit));
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

INSTANTIATE_TEST_SUITE_P(Percent, AtDpi, ::testing::Values(USER_DEFAULT_SCREEN_DPI, 144),
                         [](const auto& test) {
                           return std::to_string(test.param * 100 / USER_DEFAULT_SCREEN_DPI);
                         });

// The program from a folder of its own, the double as its loader, with a backend that writes
// ready lines for http://127.0.0.1:9/ once the test says "go": `count` of /flood/<i>, `spacing_ms`
// apart, then one of /last. The double has no network: the addresses need no server.
class WindowWithOwnBackend : public ::testing::Test {
 protected:
  static constexpr std::string_view base = "http://127.0.0.1:9/";

  void start(int count, int spacing_ms) {
    scratch_ = scratch_dir("own-backend");
    for (const auto* file : {L"qel-ai.exe", L"WebView2Loader.dll"}) {
      std::filesystem::copy_file(double_dir() / file, scratch_ / file);
    }
    std::filesystem::create_hard_link(double_dir() / "node.exe", scratch_ / "node.exe");
    std::filesystem::create_directories(scratch_ / "app");
    std::ofstream(scratch_ / "app" / "backend.mjs") << R"(
import fs from 'node:fs';
const here = (name) => new URL(name, import.meta.url);
const base = ')" << base << R"(';
const count = )" << count << R"(;
const spacing = )" << spacing_ms << R"(;
const write = (text) => { try { fs.writeSync(1, text); } catch { process.exit(0); } };
const flood = (i) => {
  if (i < count) {
    write(`QEL_READY ${base}flood/${i}\n`);
    setTimeout(() => flood(i + 1), spacing);
    return;
  }
  write(`QEL_READY ${base}last\n`);
  fs.writeFileSync(here('flooded'), '');
};
const timer = setInterval(() => {
  if (!fs.existsSync(here('go'))) return;
  clearInterval(timer);
  flood(0);
}, 20);
process.stdin.on('data', (data) => { if (String(data).includes('quit')) process.exit(0); });
process.stdin.on('end', () => process.exit(0));
)";
    program_.emplace(scratch_ / "qel-ai.exe", std::vector<std::wstring>{},
                     Environment{{double_variable, double_.name()}}, scratch_ / "stderr.txt");
    ASSERT_TRUE(program_->started());
    auto connected = double_.wait_connected(appear_limit);
    ASSERT_TRUE(connected) << connected.error();
    ASSERT_TRUE(double_.wait_for_record(
        "navigation-started " + WebViewDouble::encode(splash_url) + " 0", appear_limit))
        << dump(double_.records());
    (void)double_.records();
  }
  void TearDown() override {
    program_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }
  void go() const { std::ofstream(scratch_ / "app" / "go") << ""; }
  [[nodiscard]] bool flooded() const {
    return std::filesystem::exists(scratch_ / "app" / "flooded");
  }

  qel::webview2_double::Answer ask(const std::string& line) {
    auto answer = double_.command(line, answer_limit);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : qel::webview2_double::Answer{};
  }
  static std::string dump(const std::vector<std::string>& records) {
    std::string out;
    for (const auto& record : records) out += "\n  " + record;
    return out;
  }
  static bool is_navigate(std::string_view record) { return record.starts_with("navigate "); }

  std::filesystem::path scratch_;
  WebViewDouble double_;
  std::optional<StartedProgram> program_;
};

// Ready lines that come while the window's load is on its way (held by the double, as a slow
// network would) do not each start a navigation: the latest waits and goes once the load has
// arrived, or once the program has given up on it; nothing else goes.
TEST_F(WindowWithOwnBackend, ReadyLinesWhileALoadIsOnItsWayWaitAndOnlyTheLatestGoesNext) {
  ASSERT_NO_FATAL_FAILURE(start(40, 25));
  ask("hold-navigations 1");
  const auto began = Clock::now();
  go();
  ASSERT_TRUE(wait_until([&] { return flooded(); }, appear_limit));
  const auto flooding = Clock::now() - began;
  // Time for the program to read the last lines.
  std::this_thread::sleep_for(500ms);
  std::vector<std::string> navigations;
  std::ranges::copy_if(double_.records(), std::back_inserter(navigations), is_navigate);
  // One navigation, and one more for each time the program gave up on a load that said nothing.
  const auto give_ups =
      static_cast<std::size_t>((flooding + 500ms) / kit::core::navigation_settle_limit);
  EXPECT_GE(navigations.size(), 1u);
  EXPECT_LE(navigations.size(), 1 + give_ups) << dump(navigations);

  const std::string last = "navigate " + WebViewDouble::encode(std::string(base) + "last");
  if (navigations.empty() || navigations.back() != last) {
    // The load on its way arrives: the latest goes next, from the program's ContentLoading
    // handler, before the command's answer.
    const auto answer = ask("navigation-arrive");
    std::vector<std::string> next;
    std::ranges::copy_if(answer.records, std::back_inserter(next), is_navigate);
    EXPECT_EQ(next, std::vector<std::string>{last}) << dump(answer.records);
  }
  ask("hold-navigations 0");
  auto after_records = ask("navigation-arrive").records;
  std::this_thread::sleep_for(1s);
  std::ranges::move(double_.records(), std::back_inserter(after_records));
  std::vector<std::string> after;
  std::ranges::copy_if(after_records, std::back_inserter(after), is_navigate);
  EXPECT_EQ(after, std::vector<std::string>{}) << "navigations after the latest arrived";
}

// A render process that exits while the backend's page is on its way: the window goes to that
// page again, not back to the splash page whose load came last.
TEST_F(WindowWithOwnBackend, ARenderProcessThatExitsBeforeTheReadyPageArrivedGoesThereAgain) {
  ASSERT_NO_FATAL_FAILURE(start(0, 0));
  ask("hold-navigations 1");
  go();
  const std::string page = WebViewDouble::encode(std::string(base) + "last");
  ASSERT_TRUE(double_.wait_for_record("navigation-held " + page, appear_limit))
      << dump(double_.records());
  (void)double_.records();
  const auto answer = ask(render_process_exited);
  EXPECT_EQ(page_actions(answer), std::vector<std::string>{"navigate " + page})
      << dump(answer.records);
}

// A backend that hears "quit" and stays is killed at exit, and its stop report is in backend.log
// every time, however soon the program ends after the kill.
TEST(Program, KillsABackendThatIgnoresQuitAndWritesItsStopReportEveryTime) {
  constexpr int closes = 20;
  const auto scratch = scratch_dir("ignores-quit");
  for (const auto* file : {L"qel-ai.exe", L"WebView2Loader.dll"}) {
    std::filesystem::copy_file(double_dir() / file, scratch / file);
  }
  std::filesystem::create_hard_link(double_dir() / "node.exe", scratch / "node.exe");
  std::filesystem::create_directories(scratch / "app");
  std::ofstream(scratch / "app" / "backend.mjs")
      << "process.stdin.on('data', () => {});\nsetInterval(() => {}, 1 << 30);\n";
  const auto log = known_folder(FOLDERID_RoamingAppData) / identifier / "logs" / "backend.log";
  const std::string stop_line = "[qel] the backend stopped: code: 1, signal: none\n";
  const auto reports = [&] {
    const std::string text = read_file(log);
    std::size_t count = 0;
    for (auto at = text.find(stop_line); at != std::string::npos;
         at = text.find(stop_line, at + 1)) {
      ++count;
    }
    return count;
  };

  for (int i = 0; i < closes; ++i) {
    SCOPED_TRACE("close " + std::to_string(i + 1));
    const std::size_t before = reports();
    StartedProgram shell(scratch / "qel-ai.exe", {}, {}, scratch / "stderr.txt");
    ASSERT_TRUE(shell.started());
    ASSERT_TRUE(wait_until(
        [&] {
          return main_window_of(shell.id()) != nullptr && child_of(shell.id(), L"node.exe") != 0;
        },
        appear_limit));
    PostMessageW(main_window_of(shell.id()), WM_CLOSE, 0, 0);
    ASSERT_EQ(shell.exit_code(exit_limit_ms), std::optional<DWORD>(0));
    EXPECT_EQ(reports(), before + 1) << read_file(log);
    EXPECT_NE(read_file(scratch / "stderr.txt").find(stop_line.substr(0, stop_line.size() - 1)),
              std::string::npos)
        << read_file(scratch / "stderr.txt");
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

// The program starts from any folder Windows allows, whatever its name holds and however long its
// path: its web view, its backend (Node.js and the script, named by paths in that folder) and
// its exit with the backend heard. A ';' once kept the loader from loading (the application
// folder's search reads it as a separator). Wine starts no program whose path passes the classic
// 260-character limit, so the longest case is a folder where the program's path stays within it
// and the loader's, a longer name, does not.
struct FolderNameCase {
  std::string_view name;
  std::size_t length;  // of the folder's path, made up with one more folder; 0: as it comes
};

void PrintTo(const FolderNameCase& c, std::ostream* out) {
  *out << c.name;
}

const std::wstring odd_folder_name =
    L"A b 'q' %PATH% ^c & \u00FC \u65E5\u672C \U0001F600 (x) !bang;semi,comma=eq";
constexpr std::wstring_view extended_prefix = L"\\\\?\\";
constexpr std::wstring_view program_name = L"qel-ai.exe";
constexpr std::wstring_view loader_name = L"WebView2Loader.dll";
constexpr std::size_t longest_name = 255;

class StartFrom : public ::testing::TestWithParam<FolderNameCase> {};

TEST_P(StartFrom, AFolderOfAnyNameTheProgramRunsAndEndsWithItsBackend) {
  const auto& c = GetParam();
  const auto scratch = scratch_dir("folder-name");
  std::filesystem::path folder = scratch / odd_folder_name;
  if (c.length > 0) {
    const std::size_t filler = c.length - folder.native().size() - 1;
    ASSERT_LE(filler, longest_name) << "no such folder name";
    folder /= std::wstring(filler, L'f');
    ASSERT_LT(folder.native().size() + 1 + program_name.size(), std::size_t{MAX_PATH});
    ASSERT_GT((folder / loader_name).native().size(), std::size_t{MAX_PATH});
  }
  // The test's own file calls take the extended-length form, which has no length limit.
  const std::filesystem::path extended = std::wstring(extended_prefix) + folder.native();
  std::filesystem::create_directories(extended);
  for (const std::wstring_view file : {program_name, loader_name}) {
    std::filesystem::copy_file(double_dir() / file, extended / file);
  }
  std::filesystem::create_hard_link(double_dir() / "node.exe", extended / "node.exe");
  std::filesystem::copy(double_dir() / "app", extended / "app",
                        std::filesystem::copy_options::recursive);

  WebViewDouble view;
  StartedProgram shell(folder / program_name, {}, {{double_variable, view.name()}},
                       scratch / "stderr.txt", scratch);
  ASSERT_TRUE(shell.started());
  const auto connected = view.wait_connected(appear_limit);
  ASSERT_TRUE(connected) << connected.error() << read_file(scratch / "stderr.txt");
  // The backend's page: its ready line came from the script in that folder.
  ASSERT_TRUE(view.wait_for_record(
      [](std::string_view r) { return r.starts_with("navigate http://127.0.0.1:"); }, appear_limit))
      << read_file(scratch / "stderr.txt");
  const DWORD backend_id = child_of(shell.id(), L"node.exe");
  ASSERT_NE(backend_id, 0u);
  const HANDLE backend =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, backend_id);
  ASSERT_NE(backend, nullptr);
  ASSERT_TRUE(wait_until([&] { return main_window_of(shell.id()) != nullptr; }, appear_limit));
  PostMessageW(main_window_of(shell.id()), WM_CLOSE, 0, 0);
  EXPECT_EQ(shell.exit_code(exit_limit_ms), std::optional<DWORD>(0));
  EXPECT_EQ(WaitForSingleObject(backend, exit_limit_ms), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeProcess(backend, &code);
  EXPECT_EQ(code, 0u) << "the backend ended by itself on \"quit\"";
  CloseHandle(backend);
  std::error_code ignored;
  std::filesystem::remove_all(std::wstring(extended_prefix) + scratch.native(), ignored);
}

INSTANTIATE_TEST_SUITE_P(Folders, StartFrom,
                         ::testing::Values(FolderNameCase{"odd_name", 0},
                                           // The loader's path alone passes the limit.
                                           FolderNameCase{"odd_name_at_the_classic_limit", 244}),
                         [](const auto& test) { return std::string(test.param.name); });

// A line of standard error without its end (CR LF, as the C library writes it in text mode).
std::string without_line_end(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// The start-up failure's message box, closed once: titled with the product's name, it says that
// the product couldn't start, why in one sentence, what the user can do, and what went wrong
// (the line on standard error without its prefix) as its details.
void expect_startup_failure_box(const std::vector<std::string>& boxes, std::string_view reason,
                                const std::string& errors) {
  ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(boxes);
  const std::string& box = boxes.front();
  EXPECT_TRUE(box.starts_with("QEL AI\nQEL AI couldn't start.\n\n" + std::string(reason) + "\n\n"))
      << box;
  EXPECT_NE(box.find("write to support@qel.ai"), std::string::npos) << box;
  std::string detail = without_line_end(errors);
  if (detail.starts_with(setup_failure_prefix)) detail.erase(0, setup_failure_prefix.size());
  EXPECT_NE(box.find("\n\nDetails: " + detail + "\n"), std::string::npos) << box;
  EXPECT_EQ(box.find("%1"), std::string::npos)
      << "a system message's insert left unfilled: " << box;
}

// Without Node.js beside it, or with something there that is no program, the backend cannot
// start: the same failure, after the window. The system's message names the file.
struct NodeCase {
  std::string_view name;
  std::string_view node_exe;  // what stands beside the program as node.exe; nothing if empty
  std::string_view message;   // what the line says after "cannot start <path>: "
};

void PrintTo(const NodeCase& c, std::ostream* out) {
  *out << c.name;
}

class StartWithBroken : public ::testing::TestWithParam<NodeCase> {};

TEST_P(StartWithBroken, NodeTheProgramSaysSoOnceAndEndsWith101) {
  const auto& c = GetParam();
  const auto scratch = scratch_dir("no-node");
  for (const auto* file : {L"qel-ai.exe", L"WebView2Loader.dll"}) {
    std::filesystem::copy_file(double_dir() / file, scratch / file);
  }
  if (!c.node_exe.empty()) std::ofstream(scratch / "node.exe", std::ios::binary) << c.node_exe;
  StartedProgram shell(scratch / "qel-ai.exe", {}, {}, scratch / "stderr.txt");
  ASSERT_TRUE(shell.started());
  std::vector<std::string> boxes;
  EXPECT_EQ(end_closing_message_boxes(shell, std::chrono::milliseconds(exit_limit_ms), boxes),
            std::optional<DWORD>(startup_failure_status));
  const std::string errors = read_file(scratch / "stderr.txt");
  EXPECT_TRUE(errors.starts_with(setup_failure_prefix)) << errors;
  EXPECT_NE(errors.find(std::string(c.message)), std::string::npos) << errors;
  EXPECT_EQ(std::ranges::count(errors, '\n'), 1) << errors;
  // A windowed program has no console: the failure comes in a message box, once.
  expect_startup_failure_box(boxes, "A part of QEL AI is missing or damaged.", errors);
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartWithBroken,
    ::testing::Values(NodeCase{"missing", "", "(code 2)"},
                      // Wine's text for ERROR_BAD_EXE_FORMAT is "Bad EXE format for %1.".
                      NodeCase{"not_a_program", "console.log('not a program');\n",
                               "Bad EXE format for node.exe. (code 193)"}),
    [](const auto& test) { return std::string(test.param.name); });

// Start-up without a usable WebView2: status 101, one line on standard error, no window shown
// and no backend started. (The web view's controller needs a window to live in: that window
// exists, hidden, while the controller is made, and goes when it fails.)
struct FailureCase {
  std::string_view name;
  bool use_double;           // the double's folder; otherwise `loader` decides
  std::string_view failure;  // QEL_WEBVIEW2_DOUBLE_FAIL
  bool real_loader;          // the SDK's loader, which finds no runtime under Wine
  std::string_view message;  // what the line says after the prefix
  std::string_view reason;   // the box's reason
  bool offer;                // whether the box offers the runtime's download page
};

// The loader is looked for beside the program alone: a copy without one, started in a folder
// that holds one (the double's), does not load that one.
constexpr std::string_view no_loader = "no_loader";

void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name;
}

class StartWithout : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartWithout, WebViewTheProgramEndsWith101AndOneLineAndStartsNothing) {
  const auto& c = GetParam();
  const auto scratch = scratch_dir("no-webview");
  std::filesystem::path program = own_dir() / "qel-ai.exe";  // beside the SDK's loader
  if (c.use_double) program = double_dir() / "qel-ai.exe";
  if (!c.use_double && !c.real_loader) {
    // A copy of the program with nothing beside it but the backend's runtime.
    std::filesystem::copy_file(program, scratch / "qel-ai.exe");
    std::filesystem::create_hard_link(own_dir() / "node.exe", scratch / "node.exe");
    program = scratch / "qel-ai.exe";
  }
  Environment environment;
  if (!c.failure.empty()) environment.emplace_back(double_failure_variable, wide(c.failure));
  const std::filesystem::path working_dir = c.name == no_loader ? double_dir() : scratch;
  StartedProgram shell(program, {}, environment, scratch / "stderr.txt", working_dir);
  ASSERT_TRUE(shell.started());

  bool window_shown = false;
  bool backend_seen = false;
  std::vector<std::string> boxes;
  const auto code = end_closing_message_boxes(
      shell, std::chrono::duration_cast<std::chrono::milliseconds>(appear_limit), boxes, [&] {
        const HWND window = main_window_of(shell.id());
        window_shown = window_shown || (window != nullptr && IsWindowVisible(window) != FALSE);
        backend_seen = backend_seen || child_of(shell.id(), L"node.exe") != 0;
      });
  EXPECT_EQ(code, std::optional<DWORD>(startup_failure_status));
  EXPECT_FALSE(window_shown);
  EXPECT_FALSE(backend_seen);
  const std::string errors = read_file(scratch / "stderr.txt");
  EXPECT_TRUE(errors.starts_with(std::string(setup_failure_prefix) + std::string(c.message)))
      << errors;
  EXPECT_EQ(std::ranges::count(errors, '\n'), 1) << errors;
  expect_startup_failure_box(boxes, c.reason, errors);
  if (!boxes.empty()) {
    EXPECT_EQ(boxes.front().ends_with("\n\nOpen the runtime's download page now?\n"), c.offer)
        << boxes.front();
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

constexpr std::string_view runtime_missing =
    "It needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.";
constexpr std::string_view no_window = "Its window could not be opened.";

INSTANTIATE_TEST_SUITE_P(
    Cases, StartWithout,
    ::testing::Values(FailureCase{"no_runtime", false, "", true,
                                  "the WebView2 runtime is not installed (0x80070002)",
                                  runtime_missing, true},
                      FailureCase{no_loader, false, "", false, "cannot load WebView2Loader.dll",
                                  no_window, false},
                      FailureCase{"environment_refused", true, "environment", false,
                                  "the WebView2 runtime is not installed (0x80070002)",
                                  runtime_missing, true},
                      FailureCase{"environment_failed", true, "environment-async", false,
                                  "cannot start WebView2", no_window, false},
                      FailureCase{"controller_failed", true, "controller", false,
                                  "cannot create the web view", no_window, false}),
    [](const auto& test) { return std::string(test.param.name); });

// Without the runtime, Yes in the box opens the runtime's download page in the user's browser,
// the page the installer points to; the program still ends as without the offer.
TEST(StartWithoutTheRuntime, YesOpensItsDownloadPage) {
  const auto scratch = scratch_dir("no-runtime-offer");
  const BrowserRecorder browser(scratch / "handed.txt");
  StartedProgram shell(double_dir() / "qel-ai.exe", {}, {{double_failure_variable, L"environment"}},
                       scratch / "stderr.txt", scratch);
  ASSERT_TRUE(shell.started());
  std::vector<std::string> boxes;
  EXPECT_EQ(end_closing_message_boxes(
                shell, std::chrono::duration_cast<std::chrono::milliseconds>(appear_limit), boxes,
                {}, IDYES),
            std::optional<DWORD>(startup_failure_status));
  expect_startup_failure_box(boxes, runtime_missing, read_file(scratch / "stderr.txt"));
  EXPECT_EQ(browser.addresses(1),
            std::vector<std::string>{"https://developer.microsoft.com/microsoft-edge/webview2/"});
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

}  // namespace
