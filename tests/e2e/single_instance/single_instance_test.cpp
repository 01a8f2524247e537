// End-to-end tests of the single-instance hand-off: real processes on the test desktop, each
// test with a runtime directory of its own so that its instances meet only each other.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop.h"

namespace {

using e2e::milliseconds;
using e2e::Process;
using e2e::SpawnOptions;

const std::string app_program = QEL_APP_PROGRAM;
const std::string probe_program = HANDOFF_PROBE_PROGRAM;
const std::string client_program = HANDOFF_CLIENT_PROGRAM;

constexpr std::string_view app_identifier = "ai.qel.desktop";
constexpr std::string_view probe_identifier = "ai.qel.probe";
// Window searches take a regular expression; the anchors keep out longer titles that merely
// contain this one.
const std::string app_title = "^QEL AI$";

// Generous bounds for things that happen "at once" on a loaded two-core machine.
constexpr milliseconds start_timeout{20'000};
constexpr milliseconds settle_timeout{5'000};
constexpr milliseconds line_timeout{10'000};
// A second start hands over and ends within a second.
constexpr milliseconds handover_limit{1'000};

// U+FFFD, the replacement character, in UTF-8: what the payload test expects in place of a byte
// that is not valid UTF-8.
const std::string fffd = "\xEF\xBF\xBD";

// Turns two hex digits at a time into a byte: "6162" gives "ab". A lone "-" stands for the empty
// string, which could not appear as a word of its own in a line split at spaces. An odd last digit
// is ignored, and a pair that does not start with a hex digit makes stoi throw.
std::string unhex(std::string_view text) {
  if (text == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The pieces of a probe's "handoff" line: working directory first, then the arguments.
std::optional<std::vector<std::string>> handoff_pieces(const std::optional<std::string>& line) {
  // A timeout, the end of output and a line of another kind all give nothing, so callers check the
  // result before using the pieces. The prefix with its space is 8 characters long.
  if (!line || !line->starts_with("handoff ")) return std::nullopt;
  std::istringstream words(line->substr(8));
  std::vector<std::string> pieces;
  for (std::string word; words >> word;) pieces.push_back(unhex(word));
  return pieces;
}

// Starts instances that share one private runtime directory and keeps them until the test ends.
// Tests follow an instance through the lines it prints, read strictly in order: a line left unread
// is what the next read returns.
class SingleInstanceE2E : public testing::Test {
 protected:
  void SetUp() override {
    // Without a session bus WebKit would take itself for sandboxed by Flatpak (see the notes on
    // WebKitGTK): never start it outside the test desktop.
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      // A skip in SetUp also keeps the test body from running.
      GTEST_SKIP() << "needs the test desktop: run under scripts/with-desktop";
    }
  }

  // Declared before the processes and so destroyed after them: what still runs is killed first,
  // then its directory is removed.
  e2e::RuntimeDir runtime_dir_;
  // Held by pointer so that the references handed out by start() stay valid when the vector grows.
  std::vector<std::unique_ptr<Process>> processes_;

  // For the probe this is `ai.qel.probe-sic` inside the runtime directory.
  std::filesystem::path endpoint(std::string_view identifier) const {
    return runtime_dir_.path() / (std::string(identifier) + "-sic");
  }

  Process& start(const std::string& program, std::vector<std::string> args = {},
                 SpawnOptions options = {}) {
    // A runtime directory set by the caller wins, since try_emplace leaves an existing entry
    // alone. A caller can also list the variable in `unset`, which Process applies after this
    // entry.
    options.env.try_emplace("XDG_RUNTIME_DIR", runtime_dir_.path().string());
    options.capture_stdout = true;
    // The program becomes argv[0], and so it also shows up in a hand-off, right after the working
    // directory.
    args.insert(args.begin(), program);
    processes_.push_back(std::make_unique<Process>(args, options));
    return *processes_.back();
  }

  Process& start_probe(std::vector<std::string> args = {}, SpawnOptions options = {}) {
    return start(probe_program, std::move(args), std::move(options));
  }

  // A probe that has become the first instance and shows its window.
  Process& start_first_probe(SpawnOptions options = {}) {
    Process& probe = start_probe({}, std::move(options));
    EXPECT_EQ(probe.next_line(start_timeout), "role first");
    EXPECT_EQ(probe.next_line(start_timeout), "window");
    return probe;
  }

  // Runs the raw client as root or through setpriv as another user; returns its outcome word.
  std::string client(const std::vector<std::string>& args, bool as_nobody = false) {
    std::vector<std::string> argv;
    if (as_nobody) {
      argv = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    argv.push_back(client_program);
    argv.push_back(endpoint(probe_identifier).string());
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = e2e::run(argv);
    // The outcome is cut at the first space. Without one the whole output would be returned, with
    // the newline that run() adds, and would equal none of the expected words; the client's line
    // therefore needs a space after its outcome.
    return out.substr(0, out.find(' '));
  }
};

// --- The application itself ---------------------------------------------------------------------

TEST_F(SingleInstanceE2E, SecondStartRestoresAndFocusesTheMinimisedWindow) {
  Process& first = start(app_program);
  const auto window = e2e::wait_for_window(app_title, start_timeout);
  ASSERT_TRUE(window) << "the first instance shows one window";

  // Another program's window, active in front.
  Process other({"xmessage", "-title", "other-window", "another program"}, {});
  const auto other_window = e2e::wait_for_window("^other-window$", start_timeout);
  ASSERT_TRUE(other_window);

  // A bare start and starts with a file name, an address or options: all the same.
  const std::vector<std::vector<std::string>> argument_sets{
      {}, {"notes.txt"}, {"https://example.com/x", "--new-window", ""}};
  // Each round puts the window back into the minimised state, so every argument set has to restore
  // it anew.
  for (const auto& args : argument_sets) {
    SCOPED_TRACE(testing::PrintToString(args));
    (void)e2e::run({"xdotool", "windowactivate", "--sync", *other_window});
    (void)e2e::run({"xdotool", "windowminimize", "--sync", *window});
    // Both starting conditions are confirmed first. If the window were still shown or already
    // active, the checks after the second start could pass without any hand-off.
    ASSERT_TRUE(
        e2e::eventually(settle_timeout, [&] { return e2e::wm_state(*window) == "Iconic"; }));
    ASSERT_TRUE(
        e2e::eventually(settle_timeout, [&] { return e2e::active_window() == *other_window; }));

    // The time runs from before the spawn to the reaped exit, so it includes the program's own
    // start.
    const auto before = std::chrono::steady_clock::now();
    Process& second = start(app_program, args);
    const auto status = second.wait(start_timeout);
    const auto took = std::chrono::steady_clock::now() - before;
    // An empty status, meaning the second start is still running, does not equal 0 and fails here
    // too.
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, handover_limit);

    EXPECT_TRUE(
        e2e::eventually(settle_timeout, [&] { return e2e::wm_state(*window) == "Normal"; }));
    EXPECT_TRUE(e2e::eventually(settle_timeout, [&] { return e2e::active_window() == *window; }));
    EXPECT_EQ(e2e::find_windows(app_title).size(), 1u) << "the second start shows nothing";
  }
  // The first instance has to survive all the hand-offs, not just the first.
  EXPECT_TRUE(first.running());
}

// --- The plugin, through the probe ---------------------------------------------------------------

TEST_F(SingleInstanceE2E, PayloadArrivesIntact) {
  Process& first = start_first_probe();
  // The name holds non-ASCII letters, a space and a bar; each would show up as a changed or split
  // piece if the transfer mishandled it.
  const auto cwd = runtime_dir_.path() / "w\xC3\xBC\xE2\x9C\x93 dir|x";
  std::filesystem::create_directory(cwd);
  // The literal is split after `\x9F` because the following `e` is itself a hex digit and would be
  // read as part of the escape.
  const std::vector<std::string> args{"plain",
                                      "",
                                      "gr\xC3\xBC\xC3\x9F"
                                      "e \xE2\x9C\x93",
                                      "a|b",
                                      "bad\xFF",
                                      "--flag=x y"};

  Process& second = start_probe(args, SpawnOptions{.cwd = cwd});
  EXPECT_EQ(second.wait(start_timeout), 0);
  EXPECT_EQ(second.next_line(milliseconds{0}), std::nullopt) << "a second instance says nothing";

  const auto pieces = handoff_pieces(first.next_line(line_timeout));
  ASSERT_TRUE(pieces);
  // The arguments arrive with the program itself in front. The empty argument keeps its place, and
  // only the invalid byte 0xFF is changed, to the replacement character.
  std::vector<std::string> expected{cwd.string(),
                                    probe_program,
                                    "plain",
                                    "",
                                    "gr\xC3\xBC\xC3\x9F"
                                    "e \xE2\x9C\x93",
                                    "a|b",
                                    "bad" + fffd,
                                    "--flag=x y"};
  EXPECT_EQ(*pieces, expected);
}

TEST_F(SingleInstanceE2E, StartWhileTheFirstIsStartingShowsNothingOfItsOwn) {
  // Not start_first_probe(), which would wait for the window and so miss the moment this test is
  // about.
  Process& first = start_probe();
  // The endpoint exists from the build on, well before the window.
  ASSERT_TRUE(e2e::eventually(start_timeout,
                              [&] { return std::filesystem::exists(endpoint(probe_identifier)); }));
  Process& second = start_probe({"early"});
  EXPECT_EQ(second.wait(start_timeout), 0);

  // The first probe's output has been collecting in its pipe meanwhile. The order shows that the
  // early hand-off is reported only after the window is there.
  EXPECT_EQ(first.next_line(start_timeout), "role first");
  EXPECT_EQ(first.next_line(start_timeout), "window");
  const auto pieces = handoff_pieces(first.next_line(line_timeout));
  ASSERT_TRUE(pieces);
  EXPECT_EQ(pieces->back(), "early");
  ASSERT_TRUE(e2e::wait_for_window("^handoff probe$", start_timeout));
  // Waiting for a single window comes first, as the count alone could be taken before the window
  // is visible.
  EXPECT_EQ(e2e::find_windows("^handoff probe$").size(), 1u);
}

TEST_F(SingleInstanceE2E, KilledFirstInstanceBlocksNoLaterStart) {
  Process& crashed = start_first_probe();
  crashed.kill(SIGKILL);
  // 128 + 9 = 137 shows that the signal ended it, not an exit of its own.
  ASSERT_EQ(crashed.wait(settle_timeout), 128 + SIGKILL);
  // SIGKILL leaves the process no chance to clean up. Without the leftover file the next start
  // would not be put to the test.
  ASSERT_TRUE(std::filesystem::exists(endpoint(probe_identifier))) << "a stale endpoint remains";

  // This expects "role first" again: the stale endpoint must not be taken for a live instance. The
  // later start then shows that the new first instance really receives hand-offs.
  Process& next = start_first_probe();
  Process& later = start_probe({"after-crash"});
  EXPECT_EQ(later.wait(start_timeout), 0);
  const auto pieces = handoff_pieces(next.next_line(line_timeout));
  ASSERT_TRUE(pieces);
  EXPECT_EQ(pieces->back(), "after-crash");
}

TEST_F(SingleInstanceE2E, StartDuringTheExitGraceBecomesANewFirstInstance) {
  // Has to be longer than the new probe takes to report its role, because the old one is checked
  // to be still running right after that.
  constexpr int grace_ms = 3'000;
  // The two probes get different titles so that each window can be found while both processes
  // exist.
  Process& old = start_first_probe(SpawnOptions{
      .env = {{"PROBE_EXIT_GRACE_MS", std::to_string(grace_ms)}, {"PROBE_TITLE", "old probe"}}});
  const auto window = e2e::wait_for_window("^old probe$", start_timeout);
  ASSERT_TRUE(window);
  (void)e2e::run({"wmctrl", "-i", "-c", *window});
  ASSERT_EQ(old.next_line(line_timeout), "exit");  // the handler runs: the grace has begun

  Process& fresh = start_probe({}, SpawnOptions{.env = {{"PROBE_TITLE", "new probe"}}});
  EXPECT_EQ(fresh.next_line(start_timeout), "role first");
  // Checked between the role and the window, as early as possible in the grace. This is what
  // proves that the new instance took over from a live process and did not merely follow a
  // finished one.
  EXPECT_TRUE(old.running()) << "the old instance is still in its exit grace";
  EXPECT_EQ(fresh.next_line(start_timeout), "window");
  EXPECT_TRUE(e2e::wait_for_window("^new probe$", start_timeout));
  // The old instance must still end normally once its grace is over, although another has taken
  // its place.
  EXPECT_EQ(old.wait(start_timeout), 0);
}

// What reaches the endpoint that is not a well-formed hand-off of this user is dropped, and no
// peer holds up the event loop.
struct PeerCase {
  const char* name;
  std::vector<std::string> client_args;
  std::string outcome;
  // Empty means that the probe must report nothing for this message.
  std::optional<std::vector<std::string>> delivered;  // the hand-off the probe reports
};

void PrintTo(const PeerCase& c, std::ostream* os) {
  *os << c.name;
}

class EndpointPeers : public SingleInstanceE2E, public testing::WithParamInterface<PeerCase> {};

// Sends the case's message and then a known good marker, and reads the probe's lines in order.
// This proves that nothing was delivered without waiting for a silence: for "oversized" the first
// line must already be the marker's, while "bar_separated" has its own pieces before it. The
// marker being answered also shows that the probe still serves others after a bad peer.
TEST_P(EndpointPeers, OnlyHandoffsAreDelivered) {
  const auto& c = GetParam();
  Process& first = start_first_probe();
  EXPECT_EQ(client(c.client_args), c.outcome);
  // A well-formed hand-off afterwards is the next thing the probe reports, if nothing came
  // before it.
  EXPECT_EQ(client({"send", "1543", "/marker", "m"}), "answered");
  if (c.delivered) {
    EXPECT_EQ(handoff_pieces(first.next_line(line_timeout)), c.delivered);
  }
  EXPECT_EQ(handoff_pieces(first.next_line(line_timeout)),
            (std::vector<std::string>{"/marker", "m"}));
}

// The first case includes an empty piece and one with a bar inside, which must come back whole;
// the bar-separated one has only pieces without a bar. The cases that end in "closed" expect no
// delivery.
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
                    PeerCase{"other_identifier", {"send", "77", "/w", "a"}, "closed", std::nullopt},
                    PeerCase{"oversized", {"oversize"}, "closed", std::nullopt},
                    PeerCase{"silent_peer_is_cut_off", {"silent"}, "closed", std::nullopt}),
    [](const testing::TestParamInfo<PeerCase>& param_info) { return param_info.param.name; });

TEST_F(SingleInstanceE2E, SilentPeerDoesNotHoldUpOthers) {
  Process& first = start_first_probe();
  // The constructor returns once the process is spawned, so this client runs alongside the next
  // one. Its output is captured because its outcome is read at the end.
  Process silent({client_program, endpoint(probe_identifier).string(), "silent"},
                 SpawnOptions{.capture_stdout = true});
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(client({"send", "1543", "/w", "quick"}), "answered");
  // The limit covers the whole run of the second client, from its start to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - before, handover_limit);
  EXPECT_EQ(handoff_pieces(first.next_line(line_timeout)),
            (std::vector<std::string>{"/w", "quick"}));
  // The silent client's own end is checked last: it has to be closed by the other side, not left
  // hanging.
  const auto outcome = silent.next_line(line_timeout);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->starts_with("closed")) << *outcome;
}

TEST_F(SingleInstanceE2E, PeerOfAnotherUserIsRefused) {
  // Only root can switch to another user through setpriv.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  Process& first = start_first_probe();
  // Let the other user reach the socket at all; the plugin checked the folder at its start.
  std::filesystem::permissions(runtime_dir_.path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  // Connecting to a socket file needs write permission on it, and reaching it needs search
  // permission on its folder. With both granted, the file system no longer stops the other user,
  // so a refusal has to come from the receiving program.
  std::filesystem::permissions(endpoint(probe_identifier), std::filesystem::perms::all);
  struct Peer {
    bool as_nobody;
    const char* marker;
    const char* outcome;
  };
  // The refused peer goes first. If its message had been delivered, "from-nobody" would be the
  // next line read below and the comparison with "from-root" would fail.
  for (const Peer& peer :
       {Peer{true, "from-nobody", "closed"}, Peer{false, "from-root", "answered"}}) {
    SCOPED_TRACE(peer.marker);
    EXPECT_EQ(client({"send", "1543", "/w", peer.marker}, peer.as_nobody), peer.outcome);
  }
  EXPECT_EQ(handoff_pieces(first.next_line(line_timeout)),
            (std::vector<std::string>{"/w", "from-root"}));
}

// Where the desktop sets no runtime directory the guard lives in a folder of the user's own under
// the temporary directory; a folder that others could reach is refused, and the program then
// runs on its own.
struct FolderCase {
  // One state of the folder and the role a probe must then take. `prepare` gets the path of the
  // folder itself, which does not exist until it is created there.
  const char* name;
  bool runtime_dir_set;
  // Prepares the folder the plugin will use, given the test's base directory.
  void (*prepare)(const std::filesystem::path& folder);
  // The word expected after "role ": "first" where the folder is accepted, "independent" where it
  // is refused.
  const char* role;
  bool needs_root = false;
};

void PrintTo(const FolderCase& c, std::ostream* os) {
  *os << c.name;
}

// The customary id of the user nobody on Linux; the test uses it for the group as well.
constexpr uid_t nobody_id = 65534;

// The folder name ends in the effective user id, so for root it is `ai.qel.probe-0`. It has to
// match the name the probe uses, or the prepared folder would go unnoticed.
std::filesystem::path temp_folder(const std::filesystem::path& base) {
  return base / (std::string(probe_identifier) + "-" + std::to_string(::geteuid()));
}

class PrivateFolder : public SingleInstanceE2E, public testing::WithParamInterface<FolderCase> {};

TEST_P(PrivateFolder, IsUsedOnlyWhenPrivate) {
  const auto& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  const auto base = runtime_dir_.path();
  // A folder below the test's own directory, so that a case can choose its mode or owner without
  // touching the directory that holds it.
  const auto folder = c.runtime_dir_set ? base / "runtime" : temp_folder(base);
  c.prepare(folder);
  SpawnOptions options;
  // Either the variable names the prepared folder, or it is removed and TMPDIR leads the probe to
  // the test's directory instead of the machine's shared one. The removal also overrides the
  // default that start() fills in.
  if (c.runtime_dir_set) {
    options.env["XDG_RUNTIME_DIR"] = folder.string();
  } else {
    options.unset = {"XDG_RUNTIME_DIR"};
    options.env["TMPDIR"] = base.string();
  }
  // The options are passed by copy, as the second start below needs the same ones to arrive at the
  // same folder.
  Process& first = start_probe({}, options);
  ASSERT_EQ(first.next_line(start_timeout), std::string("role ") + c.role);
  // The refused cases are finished here; what follows examines the folder in use and a hand-off
  // through it.
  if (std::string_view(c.role) != "first") return;

  // lstat does not follow a link, so a symbolic link to a directory would fail the directory
  // check.
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask takes in the set-user-ID, set-group-ID and sticky bits too, so the mode must be
  // exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The window line has not been read yet, so this start may come before or after the window;
  // either way the hand-off is expected as the line after it.
  Process& second = start_probe({"via-folder"}, options);
  EXPECT_EQ(second.wait(start_timeout), 0);
  EXPECT_EQ(first.next_line(start_timeout), "window");
  const auto pieces = handoff_pieces(first.next_line(line_timeout));
  ASSERT_TRUE(pieces);
  EXPECT_EQ(pieces->back(), "via-folder");
}

// A failed assertion returns from this helper only: the failure is recorded, but the calling test
// goes on.
void make_dir(const std::filesystem::path& dir, mode_t mode) {
  ASSERT_EQ(::mkdir(dir.c_str(), mode), 0);
  // mkdir takes the umask's bits away: with umask 077, a wanted 0711 would become 0700 and turn a
  // case that must be refused into a private folder.
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0);  // past the umask
}

// The lambdas capture nothing, which lets them convert to the plain function pointer in
// FolderCase. Each refused case departs from a private folder in one respect: its mode, its being
// a link, or its owner. Mode 0711 shows that mere search permission for others is already too
// much.
INSTANTIATE_TEST_SUITE_P(
    Folders, PrivateFolder,
    testing::Values(
        FolderCase{"temp_folder_created", false, [](const std::filesystem::path&) {}, "first"},
        FolderCase{"temp_folder_existing_private", false,
                   [](const std::filesystem::path& f) { make_dir(f, 0700); }, "first"},
        FolderCase{"temp_folder_open_to_others", false,
                   [](const std::filesystem::path& f) { make_dir(f, 0755); }, "independent"},
        FolderCase{"temp_folder_is_a_symlink", false,
                   [](const std::filesystem::path& f) {
                     // The target is private and the user's own, so the link itself is the only
                     // ground for refusal.
                     make_dir(f.parent_path() / "elsewhere", 0700);
                     // A relative target is resolved from the link's own directory, where
                     // "elsewhere" was just made.
                     std::filesystem::create_directory_symlink("elsewhere", f);
                   },
                   "independent"},
        FolderCase{"temp_folder_of_another_user", false,
                   [](const std::filesystem::path& f) {
                     // The mode is the accepted one, which leaves the owner as the only
                     // difference.
                     make_dir(f, 0700);
                     ASSERT_EQ(::chown(f.c_str(), nobody_id, nobody_id), 0);
                   },
                   "independent", true},
        FolderCase{"runtime_dir_private", true,
                   [](const std::filesystem::path& f) { make_dir(f, 0700); }, "first"},
        FolderCase{"runtime_dir_open_to_others", true,
                   [](const std::filesystem::path& f) { make_dir(f, 0711); }, "independent"}),
    [](const testing::TestParamInfo<FolderCase>& param_info) { return param_info.param.name; });

}  // namespace
