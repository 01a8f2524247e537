// The Debian package as a user gets it: installed for real with apt-get, checked where the
// desktop looks for it, started the way its desktop entry starts it, then purged again.
//
// Three CTest entries share this program and run in this order: DebInstall (installs the built
// package), Deb and InstalledProgram (the checks), DebRemoval (a CTest clean-up step, run even when
// the others fail). The install step leaves a marker in the build tree; only a package installed
// by this test is ever removed, and one installed by someone else makes the install step fail.
// DebianRoot does it all again inside a Debian 12 and a Debian 13 root of its own, as a normal
// user.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "tests/e2e/shell_fixture.h"
#include "tests/support/process.h"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using namespace std::string_view_literals;

const fs::path deb_file = QEL_DEB_FILE;
const fs::path marker = fs::path(QEL_PACKAGE_TEST_STATE) / "installed-by-package-test";
const fs::path program_dir = "/usr/lib/qel-ai";
const fs::path shipped_profile =
    "/usr/share/" + std::string(config::package_name) + "/apparmor/qel-ai";
const fs::path installed_profile = "/etc/apparmor.d/qel-ai";
// What the package may depend on: libraries whose package names are the same on Debian 12, Debian
// 13 and Ubuntu 24.04 (where the 64-bit time_t rebuilds, such as libglib2.0-0t64, provide the
// old names), so that one package installs on all three. A versioned name such as libicu72 is
// none of them.
constexpr std::array portable_dependencies = {
    "libbrotli1"sv,         "libc6"sv,         "libgcc-s1"sv,
    "libglib2.0-0"sv,       "libgtk-4-1"sv,    "libjavascriptcoregtk-6.0-1"sv,
    "libjson-glib-1.0-0"sv, "libsoup-3.0-0"sv, "libstdc++6"sv,
    "libwebkitgtk-6.0-4"sv,
};
constexpr std::string_view pinned_node_version = QEL_PINNED_NODE_VERSION;
// Printed by every skip, which CTest's SKIP_REGULAR_EXPRESSION recognises.
constexpr std::string_view skipped = "package test skipped: ";
constexpr seconds page_timeout{60};
constexpr seconds dpkg_lock_wait{300};

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string package() {
  return std::string(config::package_name);
}

// How this test gets root's rights: as root already, or through sudo without a password.
std::optional<std::string> as_root() {
  if (geteuid() == 0) return "";
  if (run("sudo -n true 2>/dev/null").status == 0) return "sudo -n ";
  return std::nullopt;
}

// dpkg's state of the package: "installed", "config-files", ... or "" when dpkg knows none.
std::string package_state() {
  auto result =
      run("dpkg-query -W -f='${db:Status-Status}' " + shell_quoted(package()) + " 2>/dev/null");
  return result.status == 0 ? result.output : "";
}

bool package_present() {
  const auto state = package_state();
  return !state.empty() && state != "not-installed";
}

// The package names in a Depends field ("a (>= 1), b | c" gives a, b, c).
std::vector<std::string> dependency_names(std::string_view depends) {
  std::vector<std::string> names;
  std::string name;
  bool in_name = true;
  for (const char c : std::string(depends) + ",") {
    if (c == ',' || c == '|') {
      if (!name.empty()) names.push_back(name);
      name.clear();
      in_name = true;
    } else if (c == ' ' || c == '(' || c == ':') {
      in_name = in_name && name.empty();
    } else if (in_name) {
      name += c;
    }
  }
  return names;
}

// Waits for dpkg's lock rather than failing while another apt-get runs on the machine.
CommandResult apt_get(const std::string& root, const std::string& arguments) {
  return run(root + "env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=" +
             std::to_string(dpkg_lock_wait.count()) + " " + arguments + " 2>&1");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

bool has_line(const std::vector<std::string>& seen, std::string_view line) {
  return std::ranges::find(seen, line) != seen.end();
}

// The value of `key` in the [Desktop Entry] group of a desktop file.
std::string desktop_value(const fs::path& file, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  for (const auto& line : lines(read_file(file))) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return "";
}

fs::path desktop_entry() {
  return fs::path("/usr/share/applications") / (std::string(config::identifier) + ".desktop");
}

TEST(DebInstall, AptGetInstallsTheBuiltPackage) {
  const auto root = as_root();
  if (!root) {
    GTEST_SKIP() << skipped << "installing a package needs root or sudo without a password";
  }
  if (package_present()) {
    ASSERT_TRUE(fs::exists(marker))
        << package() << " is already installed on this machine, and not by this test, which "
        << "installs and purges the package for real. Remove it first (apt-get purge " << package()
        << ") or leave this test out (ctest -LE package).";
    // Left behind by an interrupted run of this test.
    ASSERT_EQ(apt_get(*root, "purge " + shell_quoted(package())).status, 0);
  }
  ASSERT_TRUE(fs::exists(deb_file)) << deb_file << " is missing: build the target deb";
  EXPECT_EQ(deb_file.filename().string(),
            package() + "_" + std::string(config::version) + "_amd64.deb");

  fs::create_directories(marker.parent_path());
  std::ofstream(marker) << package() << "\n";
  const auto install =
      apt_get(*root, "install --no-install-recommends " + shell_quoted(deb_file.string()));
  ASSERT_EQ(install.status, 0) << install.output;
  ASSERT_EQ(package_state(), "installed") << install.output;
}

class Deb : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(marker)) GTEST_SKIP() << skipped << "the install step installed nothing";
  }
};

TEST_F(Deb, ItsMetadataComesFromTheConfigurationAndItsDependenciesFromTheLibraries) {
  const auto fields =
      lines(run("dpkg-query -W -f='${Version}\\n${Maintainer}\\n${Homepage}\\n${Depends}\\n' " +
                shell_quoted(package()))
                .output);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0], config::version);
  EXPECT_EQ(fields[1],
            std::string(config::site_name) + " <" + std::string(config::support_address) + ">");
  EXPECT_EQ(fields[2], config::public_site);
  // Nothing names these by hand: dpkg-shlibdeps found them in the program and its module.
  for (const char* library : {"libc6", "libgtk-4-1", "libwebkitgtk-6.0-4", "libbrotli1"}) {
    EXPECT_NE(fields[3].find(library), std::string::npos) << library << " in " << fields[3];
  }
  // ICU is the program's own, so nothing versioned by its release is among them.
  EXPECT_EQ(fields[3].find("libicu"), std::string::npos) << fields[3];
  for (const auto& name : dependency_names(fields[3])) {
    EXPECT_NE(std::ranges::find(portable_dependencies, name), portable_dependencies.end())
        << name << " in " << fields[3];
  }
}

TEST_F(Deb, TheProgramsOwnIcuStaysOutOfTheSystemsWay) {
  // WebKit loads the system's ICU into the same process under the same symbol names: a symbol of
  // the program's copy in its dynamic symbol table would take the place of the system's.
  const auto exported =
      run("nm -D --defined-only " + shell_quoted((program_dir / "qel-ai").string()) + " 2>&1");
  ASSERT_EQ(exported.status, 0) << exported.output;
  for (const auto& line : lines(exported.output)) {
    for (const auto icu : {"uidna_"sv, "ubrk_"sv, "utext_"sv, "icudt"sv, "icu_"sv}) {
      EXPECT_EQ(line.find(icu), std::string::npos) << line;
    }
  }
  // Nor does the program itself load one (WebKit brings its own).
  const auto linked = run("readelf -d " + shell_quoted((program_dir / "qel-ai").string()));
  ASSERT_EQ(linked.status, 0);
  for (const auto& line : lines(linked.output)) {
    if (line.find("(NEEDED)") != std::string::npos) {
      EXPECT_EQ(line.find("libicu"), std::string::npos) << line;
    }
  }
}

TEST_F(Deb, PutsItsAppArmorProfileInPlaceWhereThisSystemsAppArmorReadsIt) {
  ASSERT_EQ(run("command -v apparmor_parser >/dev/null").status, 0)
      << "checking the AppArmor profile needs apparmor_parser (Debian's apparmor: scripts/deps)";
  ASSERT_TRUE(fs::is_regular_file(shipped_profile));
  // -Q -K: compile only, without a kernel and without the cache.
  const bool understood =
      run("apparmor_parser -Q -K " + shell_quoted(shipped_profile.string()) + " >/dev/null 2>&1")
          .status == 0;
  EXPECT_EQ(fs::exists(installed_profile), understood)
      << "the system's AppArmor " << (understood ? "reads" : "refuses") << " the profile";
  // What AppArmor loads at boot still loads, with the package's profile or without it.
  const auto all = run("apparmor_parser -Q -K /etc/apparmor.d/ 2>&1");
  EXPECT_EQ(all.status, 0) << all.output;
}

TEST_F(Deb, PutsTheProgramItsRuntimeFilesAndItsDesktopFilesWhereTheyAreLookedFor) {
  const std::string id(config::identifier);
  const std::vector<fs::path> files = {
      program_dir / "qel-ai",
      program_dir / "node",
      program_dir / "app" / "backend.mjs",
      desktop_entry(),
      "/usr/share/metainfo/" + id + ".metainfo.xml",
      "/usr/share/icons/hicolor/32x32/apps/" + id + ".png",
      "/usr/share/icons/hicolor/128x128/apps/" + id + ".png",
      "/usr/share/icons/hicolor/256x256/apps/" + id + ".png",
      "/usr/share/icons/hicolor/scalable/apps/" + id + ".svg",
      "/usr/share/doc/" + package() + "/copyright",
  };
  for (const auto& file : files) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
  }
  // The command on the search path leads to the program in its folder, beside `node` and app/.
  EXPECT_EQ(fs::canonical("/usr/bin/qel-ai"), program_dir / "qel-ai");
  EXPECT_EQ(desktop_value(desktop_entry(), "Icon"), id);
  EXPECT_EQ(run("PATH=/usr/local/bin:/usr/bin:/bin command -v " +
                shell_quoted(desktop_value(desktop_entry(), "Exec")))
                .output,
            "/usr/bin/qel-ai\n");
}

TEST_F(Deb, ShipsThePinnedNodeJs) {
  const auto version = run(shell_quoted((program_dir / "node").string()) + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "v" + std::string(pinned_node_version) + "\n");
}

TEST_F(Deb, DesktopEntryAndMetainfoPassTheirValidators) {
  const auto entry =
      run("desktop-file-validate " + shell_quoted(desktop_entry().string()) + " 2>&1");
  EXPECT_EQ(entry.status, 0) << entry.output;
  EXPECT_EQ(entry.output, "");
  const auto metainfo = run("appstreamcli validate --no-net --no-color /usr/share/metainfo/" +
                            std::string(config::identifier) + ".metainfo.xml 2>&1");
  EXPECT_EQ(metainfo.status, 0) << metainfo.output;
}

TEST_F(Deb, LintianReportsNoErrors) {
  const auto report = run("lintian --fail-on error " + shell_quoted(deb_file.string()) + " 2>&1");
  std::string errors;
  for (const auto& line : lines(report.output)) {
    if (line.starts_with("E: ")) errors += line + "\n";
  }
  EXPECT_EQ(errors, "") << report.output;
  EXPECT_EQ(report.status, 0) << report.output;
  // Warnings are no failure; they are shown for whoever reads the log.
  std::cout << report.output;
}

// The installed program, started by the command its desktop entry names, with the installed
// demonstration backend; a preloaded probe records the backend's requests.
class InstalledProgram : public ShellTest {
 protected:
  void SetUp() override {
    if (!fs::exists(marker)) GTEST_SKIP() << skipped << "the install step installed nothing";
    ShellTest::SetUp();
  }
};

TEST_F(InstalledProgram, StartsFromItsDesktopEntryAndItsBackendsPageIsRequested) {
  const auto exec = run("command -v " + shell_quoted(desktop_value(desktop_entry(), "Exec")));
  ASSERT_EQ(exec.status, 0);
  const fs::path program = lines(exec.output).at(0);
  const auto requests = home() / "requests";
  SpawnOptions options;
  options.env.emplace("NODE_OPTIONS", "--import=file://" + fs::path(QEL_REQUEST_PROBE).string());
  options.env.emplace("QEL_TEST_REQUEST_LOG", requests.string());

  auto shell = start_program(program, options);
  const auto window = find_window(main_window_title, window_timeout);
  ASSERT_TRUE(window) << shell_log();
  // Desktops tell the entry's windows by their class: the entry's file name and StartupWMClass
  // are the identifier, and so must the window's class name be.
  const std::string id(config::identifier);
  EXPECT_EQ(desktop_value(desktop_entry(), "StartupWMClass"), id);
  EXPECT_NE(xprop(*window, "WM_CLASS").find("\"" + id + "\""), std::string::npos)
      << xprop(*window, "WM_CLASS");
  const auto page_requested = [&] {
    const auto seen = lines(read_file(requests));
    return std::find(seen.begin(), seen.end(), "GET /") != seen.end();
  };
  ASSERT_TRUE(eventually(page_requested, page_timeout)) << read_file(requests) << shell_log();
  EXPECT_EQ(lines(read_file(requests)).at(0),
            "runtime " + (program_dir / "node").string() + " v" + std::string(pinned_node_version));

  // Closed the way a user closes it, it ends normally.
  run("wmctrl -c " + shell_quoted(main_window_title));
  const auto status = shell.wait_for(exit_timeout);
  ASSERT_TRUE(status) << shell_log();
  EXPECT_EQ(status->code, 0) << shell_log();
}

TEST(DebRemoval, PurgingLeavesNothingOfThePackageBehind) {
  if (!fs::exists(marker)) GTEST_SKIP() << skipped << "the install step installed nothing";
  const auto root = as_root();
  ASSERT_TRUE(root);
  std::vector<std::string> owned;
  if (package_present()) {
    owned = lines(run("dpkg-query -L " + shell_quoted(package())).output);
    const auto purge = apt_get(*root, "purge " + shell_quoted(package()));
    ASSERT_EQ(purge.status, 0) << purge.output;
  }
  fs::remove(marker);

  EXPECT_FALSE(package_present()) << package_state();
  for (const auto& path : owned) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (!fs::exists(status)) continue;
    // A folder may stay only when another package shares it.
    EXPECT_TRUE(fs::is_directory(status) &&
                run("dpkg-query -S " + shell_quoted(path) + " >/dev/null 2>&1").status == 0)
        << path << " is left";
  }
  for (const char* suffix : {".list", ".md5sums", ".postinst", ".postrm"}) {
    EXPECT_FALSE(fs::exists("/var/lib/dpkg/info/" + package() + suffix)) << suffix;
  }
  EXPECT_FALSE(fs::exists(installed_profile));
}

// A Debian release that the package is installed on in a root of its own.
struct Release {
  std::string_view name;   // as the test's name shows it
  std::string_view suite;  // as debootstrap and apt name it
  // AppArmor 4.0 and later read the profile; before, AppArmor restricts no user namespaces.
  bool apparmor_reads_the_profile;
};
void PrintTo(const Release& release, std::ostream* out) {
  *out << release.name << " (" << release.suite << ")";
}
constexpr std::array releases = {
    Release{"Debian12", "bookworm", false},
    Release{"Debian13", "trixie", true},
};

// The package in a root of a Debian release made with debootstrap (cached between runs):
// installed with apt-get from that release's archive, its AppArmor profile checked by that
// release's AppArmor, the program started by a normal user (a fresh account with its own home and
// runtime folder) on the test's desktop, closed, and the package purged again. The root is this
// test's alone, so it always installs and purges there.
class DebianRoot : public ShellTest, public testing::WithParamInterface<Release> {
 protected:
  static constexpr std::string_view user = "qel-user";
  static constexpr std::string_view staging = "/var/tmp/qel-package-test";

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << skipped << "a Debian root needs root's rights";
    if (!roots_.contains(GetParam().suite)) {
      const auto made = run(std::string(QEL_DEBIAN_ROOT) + " " + std::string(GetParam().suite));
      const auto said = lines(made.output);
      roots_[GetParam().suite] = made.status == 0 && !said.empty() ? said.back() : "";
    }
    root_ = roots_[GetParam().suite];
    ASSERT_FALSE(root_.empty()) << "making the " << GetParam().suite << " root failed";
    ShellTest::SetUp();
  }

  // A command line run inside the root (its own /proc, /run and /tmp), output and errors merged.
  CommandResult in_root(const std::string& command) const {
    return run(std::string(QEL_IN_ROOT) + " " + shell_quoted(root_.string()) + " /bin/sh -c " +
               shell_quoted(command) + " 2>&1");
  }
  CommandResult root_apt_get(const std::string& arguments) const {
    return in_root("DEBIAN_FRONTEND=noninteractive apt-get -y -q " + arguments);
  }
  std::string state_in_root() const {
    const auto state = in_root("dpkg-query -W -f='${db:Status-Status}' " + package());
    return state.status == 0 ? state.output : "";
  }
  // The first user id from 60000 on that neither this machine nor the root knows.
  std::optional<unsigned> first_free_uid() const {
    for (unsigned uid = first_tried_uid; uid < first_tried_uid + tried_uids; ++uid) {
      const auto id = std::to_string(uid);
      if (run("getent passwd " + id + " >/dev/null").status != 0 &&
          in_root("getent passwd " + id + " >/dev/null").status != 0) {
        return uid;
      }
    }
    return std::nullopt;
  }
  static constexpr unsigned first_tried_uid = 60000;
  static constexpr unsigned tried_uids = 100;

  // A path inside the root as this side sees it.
  fs::path outside(const fs::path& inside) const { return root_ / inside.relative_path(); }

  fs::path root_;

 private:
  static inline std::map<std::string_view, fs::path> roots_;
};

INSTANTIATE_TEST_SUITE_P(Releases, DebianRoot, testing::ValuesIn(releases),
                         [](const auto& release) { return std::string(release.param.name); });

TEST_P(DebianRoot, AptGetInstallsThePackageFromTheReleasesArchive) {
  const auto deb_inside = fs::path(staging) / deb_file.filename();
  fs::create_directories(outside(staging));
  fs::copy_file(deb_file, outside(deb_inside), fs::copy_options::overwrite_existing);
  fs::copy_file(QEL_REQUEST_PROBE, outside(fs::path(staging) / "request_probe.mjs"),
                fs::copy_options::overwrite_existing);
  const auto install =
      root_apt_get("install --no-install-recommends " + shell_quoted(deb_inside.string()));
  ASSERT_EQ(install.status, 0) << install.output;
  EXPECT_EQ(state_in_root(), "installed") << install.output;
}

TEST_P(DebianRoot, ThePostInstallStepPutsTheAppArmorProfileInPlaceWhereTheReleasesAppArmorReadsIt) {
  ASSERT_EQ(state_in_root(), "installed");
  const auto parsed = in_root("apparmor_parser -Q -K " + shell_quoted(shipped_profile.string()));
  EXPECT_EQ(parsed.status == 0, GetParam().apparmor_reads_the_profile) << parsed.output;
  EXPECT_EQ(fs::exists(outside(installed_profile)), GetParam().apparmor_reads_the_profile);
  if (fs::exists(outside(installed_profile))) {
    EXPECT_EQ(read_file(outside(installed_profile)), read_file(outside(shipped_profile)));
  }
  // What AppArmor loads at boot still loads, with the package's profile or without it.
  const auto all = in_root("apparmor_parser -Q -K /etc/apparmor.d/");
  EXPECT_EQ(all.status, 0) << all.output;
}

TEST_P(DebianRoot, ANormalUserStartsTheInstalledProgramAndItsBackendsPageIsRequested) {
  ASSERT_EQ(state_in_root(), "installed");
  const std::string name(user);
  in_root("userdel -r " + name + " 2>/dev/null");  // left by an interrupted run
  // A user id that nobody has on this machine either, so that its processes are this test's.
  const auto uid = first_free_uid();
  ASSERT_TRUE(uid);
  const auto added = in_root("useradd --create-home --user-group --shell /bin/sh --uid " +
                             std::to_string(*uid) + " " + name);
  ASSERT_EQ(added.status, 0) << added.output;
  const fs::path home = "/home/" + name;
  const auto requests = home / "requests";
  const auto exec = desktop_value(outside(desktop_entry()), "Exec");
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr);
  // As a login would: the runtime folder made for the user, the user's own environment only,
  // and a session bus.
  const std::string runtime = "/run/user/" + std::to_string(*uid);
  const std::string session =
      "mkdir -p -m 0700 " + runtime + " && chown " + name + ": " + runtime +
      " && exec runuser -u " + name + " -- env -i HOME=" + home.string() + " USER=" + name +
      " LOGNAME=" + name + " PATH=/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR=" + runtime +
      " DISPLAY=" + shell_quoted(display) + " NODE_OPTIONS=--import=file://" +
      std::string(staging) + "/request_probe.mjs QEL_TEST_REQUEST_LOG=" + requests.string() +
      " dbus-run-session -- " + exec;
  SpawnOptions options;
  options.output = this->home() / "shell.log";
  auto shell = Process::start({QEL_IN_ROOT, root_.string(), "/bin/sh", "-c", session}, options);

  ASSERT_TRUE(find_window(main_window_title, window_timeout)) << shell_log();
  const auto seen = [&] { return lines(read_file(outside(requests))); };
  const auto page_requested = [&] { return has_line(seen(), "GET /"); };
  ASSERT_TRUE(eventually(page_requested, page_timeout))
      << read_file(outside(requests)) << shell_log();
  const auto log = seen();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0],
            "runtime " + (program_dir / "node").string() + " v" + std::string(pinned_node_version));
  // The backend runs as the user, and so does the program that started it.
  const std::string user_prefix = "user " + std::to_string(*uid) + " parent ";
  ASSERT_TRUE(log[1].starts_with(user_prefix)) << log[1];
  const auto parent = log[1].substr(user_prefix.size());
  EXPECT_EQ(run("ps -o uid=,comm= -p " + parent).output, std::to_string(*uid) + " qel-ai\n");
  // WebKit's sandbox started for the user: its web process runs under bubblewrap, which makes
  // user namespaces.
  EXPECT_EQ(run("pgrep -u " + std::to_string(*uid) + " -x bwrap >/dev/null").status, 0)
      << run("ps -o pid,args -u " + std::to_string(*uid)).output;

  run("wmctrl -c " + shell_quoted(main_window_title));
  const auto status = shell.wait_for(exit_timeout);
  ASSERT_TRUE(status) << shell_log();
  EXPECT_EQ(status->code, 0) << shell_log();
  EXPECT_TRUE(has_line(seen(), "stdin quit")) << read_file(outside(requests));

  // The session's bus and what it started end after the program.
  const auto left = [&] { return run("pgrep -u " + std::to_string(*uid)).output; };
  EXPECT_TRUE(eventually([&] { return left().empty(); }, exit_timeout)) << left();
  for (const auto& pid : lines(left())) run("kill -KILL " + pid);
  const auto removed = in_root("userdel -r " + name);
  EXPECT_EQ(removed.status, 0) << removed.output;
}

TEST_P(DebianRoot, PurgingLeavesNothingOfThePackageBehind) {
  if (state_in_root().empty()) GTEST_SKIP() << skipped << "the package is not in the root";
  const auto owned = lines(in_root("dpkg-query -L " + package()).output);
  const auto purge = root_apt_get("purge " + package());
  ASSERT_EQ(purge.status, 0) << purge.output;
  EXPECT_EQ(state_in_root(), "");
  for (const auto& path : owned) {
    if (path.empty() || path[0] != '/') continue;
    std::error_code ec;
    const auto status = fs::symlink_status(outside(path), ec);
    if (!fs::exists(status)) continue;
    EXPECT_TRUE(fs::is_directory(status) &&
                in_root("dpkg-query -S " + shell_quoted(path) + " >/dev/null").status == 0)
        << path << " is left";
  }
  EXPECT_FALSE(fs::exists(outside(installed_profile)));
  fs::remove_all(outside(staging));
}

}  // namespace
}  // namespace qel::test
