// End-to-end tests of the single-instance hand-off: real processes on the test desktop, each
// test with a runtime directory of its own so that its instances meet only each other. The
// application is tested for what a user sees; the plugin's own behaviour through the probe
// (handoff_probe.cpp), which reports what it receives, and a raw client (handoff_client.cpp).
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shell_fixture.h"

namespace qel::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string probe_program = HANDOFF_PROBE;
const std::string client_program = HANDOFF_CLIENT;
constexpr std::string_view probe_identifier = "ai.qel.probe";
const std::string probe_title = "handoff probe";
const std::string runtime_dir_variable = "XDG_RUNTIME_DIR";

constexpr milliseconds settle_timeout{5'000};
constexpr milliseconds line_timeout{10'000};
constexpr milliseconds line_poll{20};
// A second start hands over and ends within a second (about 0.2 s on an idle machine, most of
// it loading the libraries); the bound is generous for a loaded two-core machine.
constexpr milliseconds handover_limit{3'000};
constexpr uid_t nobody_id = 65534;
// How long a later start waits for the running instance's answer, and a bound on its end.
constexpr milliseconds answer_wait{10'000};
constexpr milliseconds answer_wait_bound{20'000};
// The status of a start that showed the user nothing (the kit's set-up failure status).
constexpr int startup_failure_status = 101;
// What a start says when it runs without the guard (the probe's product name is "Probe").
const std::string unguarded_line = "Probe runs without a single-instance guard: ";
// The probe's product name, which titles its start-up failure's dialog.
constexpr std::string_view probe_product = "Probe";

const std::string fffd = "\xEF\xBF\xBD";
const std::string non_ascii = "gr\u00FC\u00DFe \u2713";

std::string quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The lines a probe writes to its report file, taken one by one as they come.
class Report {
 public:
  explicit Report(std::filesystem::path path) : path_(std::move(path)) {}

  std::optional<std::string> next(milliseconds timeout) {
    std::optional<std::string> line;
    (void)eventually(
        [&] {
          const std::string text = read_file(path_);
          const auto end = text.find('\n', consumed_);
          if (end == std::string::npos) return false;
          line = text.substr(consumed_, end - consumed_);
          consumed_ = end + 1;
          return true;
        },
        timeout, line_poll);
    return line;
  }

 private:
  std::filesystem::path path_;
  std::size_t consumed_ = 0;
};

std::string unhex(std::string_view text) {
  if (text == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The pieces of a "handoff" report line: working directory first, then the arguments.
std::optional<std::vector<std::string>> handoff_pieces(const std::optional<std::string>& line) {
  constexpr std::string_view word = "handoff ";
  if (!line || !line->starts_with(word)) return std::nullopt;
  std::istringstream words(line->substr(word.size()));
  std::vector<std::string> pieces;
  for (std::string piece; words >> piece;) pieces.push_back(unhex(piece));
  return pieces;
}

// A backend that notes each of its starts and runs until the shell ends.
const std::string counting_backend = R"(
import fs from 'node:fs';
fs.mkdirSync(process.env.QEL_DATA_DIR, { recursive: true });
fs.appendFileSync(process.env.QEL_DATA_DIR + '/starts', 'start\n');
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
)";

SpawnOptions output_to(const std::filesystem::path& file) {
  SpawnOptions options;
  options.output = file;
  return options;
}

SpawnOptions in_dir(const std::filesystem::path& dir) {
  SpawnOptions options;
  options.cwd = dir;
  return options;
}

SpawnOptions with_env(std::map<std::string, std::string> env) {
  SpawnOptions options;
  options.env = std::move(env);
  return options;
}

struct Probe {
  Process process;
  Report report;
};

class SingleInstance : public ShellTest {
 protected:
  std::filesystem::path endpoint() const {
    return runtime_dir_.path() / (std::string(probe_identifier) + "-sic");
  }

  // The application with a backend that counts its starts, installed in the test's folder.
  Process start_first_app() {
    return start_shell_with_backend(
        counting_backend, with_env({{runtime_dir_variable, runtime_dir_.path().string()}}));
  }

  // A later start of the same installed program, with the same folders and `env` added.
  Process start_app_again(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {}) {
    SpawnOptions options;
    options.env = env;
    options.unset_env = {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"};
    std::erase_if(options.unset_env, [&](const std::string& name) { return env.contains(name); });
    options.env.insert({{"HOME", home().string()},
                        {"XDG_DATA_HOME", (home() / "data").string()},
                        {"XDG_CONFIG_HOME", (home() / "config").string()},
                        {"XDG_CACHE_HOME", (home() / "cache").string()},
                        {runtime_dir_variable, runtime_dir_.path().string()}});
    options.output = home() / "shell.log";
    std::vector<std::string> argv{
        (home() / "install" / std::filesystem::path(QEL_EXE).filename()).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process::start(argv, options);
  }

  std::size_t backend_starts() const {
    const std::string starts = read_file(home() / "data" / "ai.qel.desktop" / "starts");
    return static_cast<std::size_t>(std::ranges::count(starts, '\n'));
  }

  Probe start_probe(const std::vector<std::string>& args = {}, SpawnOptions options = {}) {
    const auto number = std::to_string(++probes_);
    const auto report = home() / ("probe-" + number + ".report");
    if (std::ranges::find(options.unset_env, runtime_dir_variable) == options.unset_env.end()) {
      options.env.emplace(runtime_dir_variable, runtime_dir_.path().string());
    }
    options.env["PROBE_REPORT"] = report.string();
    if (!options.output) options.output = home() / ("probe-" + number + ".log");
    std::vector<std::string> argv{probe_program};
    argv.insert(argv.end(), args.begin(), args.end());
    return Probe{Process::start(argv, options), Report(report)};
  }

  // A probe that has become the first instance and shows its window.
  Probe start_first_probe(SpawnOptions options = {}) {
    Probe probe = start_probe({}, std::move(options));
    EXPECT_EQ(probe.report.next(window_timeout), "role first");
    EXPECT_EQ(probe.report.next(window_timeout), "window");
    return probe;
  }

  // Runs the raw client against the probe's endpoint, as this user or as nobody; returns what
  // became of its message.
  std::string client(const std::vector<std::string>& args, bool as_nobody = false) const {
    std::string command;
    if (as_nobody) command = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    command += quote(client_program) + " " + quote(endpoint().string());
    for (const auto& arg : args) command += " " + quote(arg);
    const std::string out = run(command).output;
    return out.substr(0, out.find(' '));
  }

  TempDir runtime_dir_;

 private:
  int probes_ = 0;
};

bool exited_with(Process& process, int code, milliseconds timeout) {
  const auto status = process.wait_for(timeout);
  return status && status->code == code;
}

// --- The application ---------------------------------------------------------------------------

TEST_F(SingleInstance, SecondStartBringsTheWindowToTheFront) {
  Process first = start_first_app();
  const auto window = find_window(main_window_title, window_timeout);
  ASSERT_TRUE(window) << shell_log();
  ASSERT_TRUE(eventually([&] { return backend_starts() == 1; }, window_timeout)) << shell_log();

  // Another program's window, active in front.
  std::string xmessage = run("command -v xmessage").output;
  xmessage.erase(xmessage.find_last_not_of('\n') + 1);
  ASSERT_FALSE(xmessage.empty()) << "xmessage (x11-utils) is needed";
  Process other = Process::start({xmessage, "-title", "other-window", "another program"},
                                 output_to(home() / "xmessage.log"));
  const auto other_window = find_window("other-window", window_timeout);
  ASSERT_TRUE(other_window);

  // A bare start and starts with a file name, an address or options: all the same, whether the
  // window was minimised or only behind another one.
  struct Start {
    std::vector<std::string> args;
    bool minimised;
  };
  const std::vector<Start> starts{{{}, true},
                                  {{"notes.txt"}, true},
                                  {{"https://example.com/x", "--new-window", ""}, true},
                                  {{}, false}};
  for (const auto& [args, minimised] : starts) {
    SCOPED_TRACE(testing::PrintToString(args) + (minimised ? " minimised" : " behind"));
    run("xdotool windowactivate --sync " + *other_window);
    if (minimised) {
      run("xdotool windowminimize --sync " + *window);
      ASSERT_TRUE(eventually([&] { return is_minimized(*window); }, settle_timeout));
    }
    ASSERT_TRUE(eventually([&] { return active_window() == *other_window; }, settle_timeout));

    const auto before = std::chrono::steady_clock::now();
    Process second = start_app_again(args);
    EXPECT_TRUE(exited_with(second, 0, window_timeout)) << shell_log();
    EXPECT_LT(std::chrono::steady_clock::now() - before, handover_limit);

    EXPECT_TRUE(
        eventually([&] { return xprop(*window, "WM_STATE").find("Normal") != std::string::npos; },
                   settle_timeout));
    EXPECT_TRUE(eventually([&] { return active_window() == *window; }, settle_timeout));
    EXPECT_EQ(find_windows(main_window_title).size(), 1u) << "the second start shows nothing";
  }
  EXPECT_TRUE(first.running());
  EXPECT_EQ(backend_starts(), 1u) << "no start but the first starts a backend";
}

// A later start passes its launcher's activation token on: the running instance sets it as its
// window's startup id before presenting it (on X11, the window's _NET_STARTUP_ID), which is what
// lets a desktop that prevents focus stealing give it the focus. Wayland's token goes first; a
// token that may not travel is not passed on.
TEST_F(SingleInstance, ALaterStartsActivationTokenReachesTheWindow) {
  Process first = start_first_app();
  const auto window = find_window(main_window_title, window_timeout);
  ASSERT_TRUE(window) << shell_log();
  const auto startup_id = [&] { return xprop(*window, "_NET_STARTUP_ID"); };

  struct Start {
    std::map<std::string, std::string> env;
    std::string expected;  // the window's startup id afterwards
  };
  const std::vector<Start> starts{
      {{{"DESKTOP_STARTUP_ID", "qel-test-x11-1_TIME1000"}}, "qel-test-x11-1_TIME1000"},
      {{{"XDG_ACTIVATION_TOKEN", "qel-test-wayland-1"}}, "qel-test-wayland-1"},
      {{{"XDG_ACTIVATION_TOKEN", "qel-test-wayland-2"}, {"DESKTOP_STARTUP_ID", "qel-test-x11-2"}},
       "qel-test-wayland-2"},
      // Not visible ASCII: nothing travels, the last one stays.
      {{{"DESKTOP_STARTUP_ID", "qel test"}}, "qel-test-wayland-2"},
      {{}, "qel-test-wayland-2"}};
  for (const auto& start : starts) {
    SCOPED_TRACE(testing::PrintToString(start.env));
    const std::string quoted = "\"" + start.expected + "\"";
    Process second = start_app_again({}, start.env);
    EXPECT_TRUE(exited_with(second, 0, window_timeout)) << shell_log();
    EXPECT_TRUE(
        eventually([&] { return startup_id().find(quoted) != std::string::npos; }, settle_timeout))
        << startup_id();
  }
  EXPECT_TRUE(first.running());
}

// --- The plugin, through the probe --------------------------------------------------------------

TEST_F(SingleInstance, PayloadArrivesIntact) {
  Probe first = start_first_probe();
  const auto cwd = runtime_dir_.path() / "w\xC3\xBC\xE2\x9C\x93 dir|x";
  std::filesystem::create_directory(cwd);
  const std::vector<std::string> args{"plain", "", non_ascii, "a|b", "bad\xFF", "--flag=x y"};

  Probe second = start_probe(args, in_dir(cwd));
  EXPECT_TRUE(exited_with(second.process, 0, window_timeout));
  EXPECT_EQ(second.report.next(milliseconds{0}), std::nullopt)
      << "a second instance reports nothing";

  const auto pieces = handoff_pieces(first.report.next(line_timeout));
  ASSERT_TRUE(pieces);
  const std::vector<std::string> expected{cwd.string(), probe_program, "plain",      "",
                                          non_ascii,    "a|b",         "bad" + fffd, "--flag=x y"};
  EXPECT_EQ(*pieces, expected);
}

TEST_F(SingleInstance, StartWhileTheFirstIsStartingShowsNothingOfItsOwn) {
  Probe first = start_probe();
  // The endpoint exists from the build on, well before the window.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(endpoint()); }, window_timeout,
                         milliseconds{5}));
  Probe second = start_probe({"early"});
  EXPECT_TRUE(exited_with(second.process, 0, window_timeout));

  EXPECT_EQ(first.report.next(window_timeout), "role first");
  EXPECT_EQ(first.report.next(window_timeout), "window");
  const auto pieces = handoff_pieces(first.report.next(line_timeout));
  ASSERT_TRUE(pieces);
  EXPECT_EQ(pieces->back(), "early");
  ASSERT_TRUE(find_window(probe_title, window_timeout));
  EXPECT_EQ(find_windows(probe_title).size(), 1u);
}

TEST_F(SingleInstance, KilledFirstInstanceBlocksNoLaterStart) {
  Probe crashed = start_first_probe();
  crashed.process.kill_now();
  ASSERT_TRUE(std::filesystem::exists(endpoint())) << "a stale endpoint remains";

  Probe next = start_first_probe();
  Probe later = start_probe({"after-crash"});
  EXPECT_TRUE(exited_with(later.process, 0, window_timeout));
  const auto pieces = handoff_pieces(next.report.next(line_timeout));
  ASSERT_TRUE(pieces);
  EXPECT_EQ(pieces->back(), "after-crash");
}

TEST_F(SingleInstance, StartDuringTheExitGraceBecomesANewFirstInstance) {
  constexpr int grace_ms = 3'000;
  Probe old = start_first_probe(
      with_env({{"PROBE_EXIT_GRACE_MS", std::to_string(grace_ms)}, {"PROBE_TITLE", "old probe"}}));
  const auto window = find_window("old probe", window_timeout);
  ASSERT_TRUE(window);
  run("wmctrl -i -c " + *window);
  ASSERT_EQ(old.report.next(line_timeout), "exit");  // the handler runs: the grace has begun

  Probe fresh = start_probe({}, with_env({{"PROBE_TITLE", "new probe"}}));
  EXPECT_EQ(fresh.report.next(window_timeout), "role first");
  EXPECT_TRUE(old.process.running()) << "the old instance is still in its exit grace";
  EXPECT_EQ(fresh.report.next(window_timeout), "window");
  EXPECT_TRUE(find_window("new probe", window_timeout));
  EXPECT_TRUE(exited_with(old.process, 0, window_timeout));
}

struct ScopedFd {
  explicit ScopedFd(int descriptor) : fd(descriptor) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Another process holds the guard; what a new start does depends on its endpoint.
struct HolderCase {
  const char* name;
  enum class Endpoint : std::uint8_t { none, stale_file, never_answers } endpoint;
  const char* role;  // of the new start; nothing when it hands over and ends
};

void PrintTo(const HolderCase& c, std::ostream* os) {
  *os << c.name;
}

class GuardHolder : public SingleInstance, public testing::WithParamInterface<HolderCase> {};

TEST_P(GuardHolder, DecidesWhatANewStartDoes) {
  const auto& c = GetParam();
  const auto guard_path = runtime_dir_.path() / (std::string(probe_identifier) + "-sim");
  const ScopedFd guard_fd(::open(guard_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  const int guard = guard_fd.fd;
  ASSERT_GE(guard, 0);
  ASSERT_EQ(::flock(guard, LOCK_EX | LOCK_NB), 0);
  const ScopedFd endpoint_socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int endpoint_fd = endpoint_socket.fd;
  ASSERT_GE(endpoint_fd, 0);
  if (c.endpoint != HolderCase::Endpoint::none) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = endpoint().string();
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(endpoint_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // A listener that never accepts: the connection waits in its backlog, unanswered. A bound
    // socket that does not listen is what a crashed holder leaves behind.
    if (c.endpoint == HolderCase::Endpoint::never_answers) {
      ASSERT_EQ(::listen(endpoint_fd, 4), 0);
    }
  }

  const auto before = std::chrono::steady_clock::now();
  SpawnOptions options;
  options.output = home() / "holder-case.log";
  Probe start = start_probe({}, options);
  if (c.role != nullptr) {
    EXPECT_EQ(start.report.next(window_timeout), std::string("role ") + c.role);
    EXPECT_TRUE(start.process.running());
    // It runs beside the holder, unguarded, and says so.
    EXPECT_NE(read_file(*options.output).find(unguarded_line + "another instance holds it"),
              std::string::npos)
        << read_file(*options.output);
  } else {
    // The answer is waited for at most 10 s; then the start ends, and says it handed nothing:
    // on standard error, and, as no terminal shows that, in the start-up failure's dialog.
    const auto dialog = find_dialog(std::string(probe_product), answer_wait_bound);
    ASSERT_TRUE(dialog) << read_file(*options.output);
    EXPECT_GE(std::chrono::steady_clock::now() - before, answer_wait);
    press_key_in(*dialog, "Return");
    EXPECT_TRUE(exited_with(start.process, startup_failure_status, window_timeout));
    EXPECT_EQ(start.report.next(milliseconds{0}), std::nullopt);
    EXPECT_NE(read_file(*options.output)
                  .find("couldn't reach its running window: no answer within 10000 ms"),
              std::string::npos)
        << read_file(*options.output);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Holders, GuardHolder,
    testing::Values(HolderCase{"without_endpoint", HolderCase::Endpoint::none, "independent"},
                    HolderCase{"with_a_dead_endpoint", HolderCase::Endpoint::stale_file,
                               "independent"},
                    HolderCase{"with_an_endpoint_that_never_answers",
                               HolderCase::Endpoint::never_answers, nullptr}),
    [](const testing::TestParamInfo<HolderCase>& param_info) { return param_info.param.name; });

// What reaches the endpoint that is not a well-formed hand-off is dropped.
struct PeerCase {
  const char* name;
  std::vector<std::string> client_args;
  std::string outcome;
  std::optional<std::vector<std::string>> delivered;  // the hand-off the probe reports
};

void PrintTo(const PeerCase& c, std::ostream* os) {
  *os << c.name;
}

class EndpointPeers : public SingleInstance, public testing::WithParamInterface<PeerCase> {};

TEST_P(EndpointPeers, OnlyHandoffsAreDelivered) {
  const auto& c = GetParam();
  Probe first = start_first_probe();
  EXPECT_EQ(client(c.client_args), c.outcome);
  // A well-formed hand-off afterwards is the next thing reported, if nothing came before it.
  EXPECT_EQ(client({"send", "1543", "/marker", "m"}), "answered");
  if (c.delivered) {
    EXPECT_EQ(handoff_pieces(first.report.next(line_timeout)), c.delivered);
  }
  EXPECT_EQ(handoff_pieces(first.report.next(line_timeout)),
            (std::vector<std::string>{"/marker", "m"}));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, EndpointPeers,
    testing::Values(PeerCase{"nul_separated",
                             {"send", "1543", "/w", "a", "", "b|c"},
                             "answered",
                             std::vector<std::string>{"/w", "a", "", "b|c"}},
                    PeerCase{"bar_separated",
                             {"send", "1542", "/w", "a", "b"},
                             "answered",
                             std::vector<std::string>{"/w", "a", "b"}},
                    PeerCase{"with_activation_token",
                             {"send-token", "qel-token", "1543", "/w", "a"},
                             "answered",
                             std::vector<std::string>{"/w", "a"}},
                    PeerCase{"with_a_token_that_may_not_travel",
                             {"send-token", "a b", "1543", "/w", "a"},
                             "answered",
                             std::vector<std::string>{"/w", "a"}},
                    PeerCase{"other_identifier", {"send", "77", "/w", "a"}, "closed", std::nullopt},
                    PeerCase{"oversized", {"oversize"}, "closed", std::nullopt},
                    PeerCase{"silent_peer_is_cut_off", {"silent"}, "closed", std::nullopt}),
    [](const testing::TestParamInfo<PeerCase>& param_info) { return param_info.param.name; });

TEST_F(SingleInstance, SilentPeerDoesNotHoldUpOthers) {
  Probe first = start_first_probe();
  const auto silent_out = home() / "silent.out";
  Process silent =
      Process::start({client_program, endpoint().string(), "silent"}, output_to(silent_out));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(client({"send", "1543", "/w", "quick"}), "answered");
  EXPECT_LT(std::chrono::steady_clock::now() - before, handover_limit);
  EXPECT_EQ(handoff_pieces(first.report.next(line_timeout)),
            (std::vector<std::string>{"/w", "quick"}));
  EXPECT_TRUE(exited_with(silent, 0, line_timeout));
  EXPECT_TRUE(read_file(silent_out).starts_with("closed")) << read_file(silent_out);
}

TEST_F(SingleInstance, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  Probe first = start_first_probe();
  // Let the other user reach the socket at all; the plugin checked the folder at its start.
  std::filesystem::permissions(runtime_dir_.path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  std::filesystem::permissions(endpoint(), std::filesystem::perms::all);
  struct Peer {
    bool as_nobody;
    const char* marker;
    const char* outcome;
  };
  for (const Peer& peer :
       {Peer{true, "from-nobody", "closed"}, Peer{false, "from-root", "answered"}}) {
    SCOPED_TRACE(peer.marker);
    EXPECT_EQ(client({"send", "1543", "/w", peer.marker}, peer.as_nobody), peer.outcome);
  }
  EXPECT_EQ(handoff_pieces(first.report.next(line_timeout)),
            (std::vector<std::string>{"/w", "from-root"}));
}

// The guard lives in the runtime directory where the desktop sets a private one, and otherwise in
// a folder of the user's own cache, which no other user can create first (a folder under the
// shared temporary directory could be). The program's own cache folder is made private when it is
// not (it is the user's, so only its mode can be wrong); one that is not the user's own real
// folder is left alone. A folder whose guard names something else (a folder) is passed over for
// the next. A cache path too long for a socket's address still gives one instance. Where no
// guard can be had, the program runs on its own and says so in one line.
struct Folders {
  std::filesystem::path runtime;     // what XDG_RUNTIME_DIR names, where it is set
  std::filesystem::path cache_home;  // what XDG_CACHE_HOME names
  std::filesystem::path cache;       // the program's folder in the user's cache
  std::filesystem::path shared;      // the name under the temporary directory another user can take
};

struct FolderCase {
  const char* name;
  bool runtime_dir_set;
  // Prepares the folders the plugin may use.
  void (*prepare)(const Folders& folders);
  const char* role;
  bool uses_runtime_dir = false;  // else the cache folder, when the role is "first"
  bool needs_root = false;
  // The cache's path, when it is so long that a socket in it has no address (sun_path holds 108
  // bytes).
  bool long_cache_path = false;
  // Checks what the start left of the folders, when there is more to check than the guard's.
  void (*check)(const Folders& folders) = nullptr;
};

void PrintTo(const FolderCase& c, std::ostream* os) {
  *os << c.name;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class PrivateFolder : public SingleInstance, public testing::WithParamInterface<FolderCase> {};

TEST_P(PrivateFolder, IsUsedOnlyWhenPrivate) {
  const auto& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  const auto base = runtime_dir_.path();
  // One name of the longest a file system allows pushes the socket's path past any address.
  const auto cache_home =
      c.long_cache_path ? base / "cache" / std::string(NAME_MAX, 'c') : base / "cache";
  const Folders folders{
      base / "runtime", cache_home, cache_home / probe_identifier / "instance",
      base / "tmp" / (std::string(probe_identifier) + "-" + std::to_string(::geteuid()))};
  std::filesystem::create_directories(folders.shared.parent_path());
  std::filesystem::create_directories(folders.cache_home);
  c.prepare(folders);
  SpawnOptions options;
  options.env["XDG_CACHE_HOME"] = folders.cache_home.string();
  options.env["TMPDIR"] = folders.shared.parent_path().string();
  if (c.runtime_dir_set) {
    options.env[runtime_dir_variable] = folders.runtime.string();
  } else {
    options.unset_env = {runtime_dir_variable};
  }
  SpawnOptions first_options = options;
  first_options.output = home() / "first.log";
  Probe first = start_probe({}, first_options);
  ASSERT_EQ(first.report.next(window_timeout), std::string("role ") + c.role);
  if (c.check != nullptr) c.check(folders);
  const std::string first_log = read_file(*first_options.output);
  if (std::string_view(c.role) != "first") {
    EXPECT_EQ(occurrences(first_log, unguarded_line), 1u) << first_log;
    return;
  }
  EXPECT_EQ(occurrences(first_log, unguarded_line), 0u) << first_log;

  const auto& folder = c.uses_runtime_dir ? folders.runtime : folders.cache;
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / (std::string(probe_identifier) + "-sim")));
  Probe second = start_probe({"via-folder"}, options);
  EXPECT_TRUE(exited_with(second.process, 0, window_timeout));
  EXPECT_EQ(first.report.next(window_timeout), "window");
  const auto pieces = handoff_pieces(first.report.next(line_timeout));
  ASSERT_TRUE(pieces);
  EXPECT_EQ(pieces->back(), "via-folder");
}

void make_dir(const std::filesystem::path& dir, mode_t mode) {
  ASSERT_EQ(::mkdir(dir.c_str(), mode), 0);
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0);  // past the umask
}

void make_cache_dir(const Folders& f, mode_t mode) {
  std::filesystem::create_directories(f.cache.parent_path());
  make_dir(f.cache, mode);
}

// A folder in the place of one of the names the plugin makes in `dir`.
void take_name(const std::filesystem::path& dir, std::string_view suffix) {
  make_dir(dir / (std::string(probe_identifier) + std::string(suffix)), 0700);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, PrivateFolder,
    testing::Values(
        FolderCase{"cache_folder_created", false, [](const Folders&) {}, "first"},
        FolderCase{"cache_folder_existing_private", false,
                   [](const Folders& f) { make_cache_dir(f, 0700); }, "first"},
        FolderCase{"cache_folder_open_to_others", false,
                   [](const Folders& f) { make_cache_dir(f, 0755); }, "first"},
        FolderCase{"cache_folder_read_only", false,
                   [](const Folders& f) { make_cache_dir(f, 0500); }, "first"},
        // Only the link is the user's: the folder it names is not made private through it.
        FolderCase{.name = "cache_folder_is_a_symlink",
                   .runtime_dir_set = false,
                   .prepare =
                       [](const Folders& f) {
                         std::filesystem::create_directories(f.cache.parent_path());
                         make_dir(f.cache.parent_path() / "elsewhere", 0755);
                         std::filesystem::create_directory_symlink("elsewhere", f.cache);
                       },
                   .role = "independent",
                   .check =
                       [](const Folders& f) {
                         EXPECT_EQ(mode_of(f.cache.parent_path() / "elsewhere"), 0755u);
                       }},
        FolderCase{.name = "cache_folder_of_another_user",
                   .runtime_dir_set = false,
                   .prepare =
                       [](const Folders& f) {
                         make_cache_dir(f, 0755);
                         ASSERT_EQ(::chown(f.cache.c_str(), nobody_id, nobody_id), 0);
                       },
                   .role = "independent",
                   .needs_root = true,
                   .check = [](const Folders& f) { EXPECT_EQ(mode_of(f.cache), 0755u); }},
        // The runtime directory is there, as on a desktop, but not private, so the cache is
        // used. (Without one, GLib's runtime directory is the cache folder, where the web engine
        // cannot make its own sockets with such a path, and the window never opens.)
        FolderCase{.name = "long_cache_path",
                   .runtime_dir_set = true,
                   .prepare = [](const Folders& f) { make_dir(f.runtime, 0711); },
                   .role = "first",
                   .long_cache_path = true},
        FolderCase{.name = "long_cache_path_with_the_folder_open_to_others",
                   .runtime_dir_set = true,
                   .prepare =
                       [](const Folders& f) {
                         make_dir(f.runtime, 0711);
                         make_cache_dir(f, 0755);
                       },
                   .role = "first",
                   .long_cache_path = true},
        // Another user took the name under the temporary directory first: it is not used, so it
        // changes nothing.
        FolderCase{"shared_name_taken_by_another_user", false,
                   [](const Folders& f) {
                     make_dir(f.shared, 0777);
                     ASSERT_EQ(::chown(f.shared.c_str(), nobody_id, nobody_id), 0);
                   },
                   "first", false, true},
        FolderCase{"runtime_dir_private", true, [](const Folders& f) { make_dir(f.runtime, 0700); },
                   "first", true},
        FolderCase{"runtime_dir_open_to_others", true,
                   [](const Folders& f) { make_dir(f.runtime, 0711); }, "first"},
        FolderCase{"guard_name_in_the_runtime_dir_is_a_folder", true,
                   [](const Folders& f) {
                     make_dir(f.runtime, 0700);
                     take_name(f.runtime, "-sim");
                   },
                   "first"},
        FolderCase{"endpoint_name_in_the_runtime_dir_is_a_folder", true,
                   [](const Folders& f) {
                     make_dir(f.runtime, 0700);
                     take_name(f.runtime, "-sic");
                   },
                   "first"},
        FolderCase{"guard_names_everywhere_are_folders", true,
                   [](const Folders& f) {
                     make_dir(f.runtime, 0700);
                     take_name(f.runtime, "-sim");
                     make_cache_dir(f, 0700);
                     take_name(f.cache, "-sic");
                   },
                   "independent"}),
    [](const testing::TestParamInfo<FolderCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace qel::test
