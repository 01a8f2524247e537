// The Debian package as a user gets it: installed for real with apt-get, checked where the
// desktop looks for it, started the way its desktop entry starts it, then purged again.
//
// Three CTest entries share this program and run in this order: DebInstall (installs the built
// package), Deb and InstalledProgram (the checks), DebRemoval (a CTest clean-up step, run even when
// the others fail). The install step leaves a marker in the build tree; only a package installed
// by this test is ever removed, and one installed by someone else makes the install step fail.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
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

}  // namespace
}  // namespace qel::test
