// The download handler of the main window: every download goes to the Downloads folder under a
// name that overwrites nothing, and a completed one is shown in the file manager.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>

#include "kit/core/file_naming.h"
#include "kit/kit.h"
#include "kit/opener.h"

namespace qel {

// Used when the web view proposes no usable file name.
inline constexpr std::string_view default_download_name = "qel-rig.glb";

// Where downloads go, and the longest name a download saved there may have.
struct DownloadFolder {
  std::filesystem::path path;
  kit::core::NameLimit limit;
};

// Fails when the folder cannot be determined.
using DownloadDir = std::function<kit::Result<DownloadFolder>()>;

// Where the handler's lines go (a line without its line feed): the program's standard error.
using ReportLine = std::function<void(std::string_view)>;

// The lines a download that cannot be saved leaves: refused, the folder and why; or begun and
// then not completed (a full disk, a broken connection).
inline constexpr std::string_view download_refused_prefix =
    "[qel] a download could not be saved in ";
inline constexpr std::string_view download_refused_reason = ": the folder takes no new file";
inline constexpr std::string_view download_failed_line = "[qel] a download did not complete";
inline constexpr std::string_view download_unplaced_line =
    "[qel] a download could not be saved: there is no folder for it";
// What the user is told of the same, in a notice.
inline constexpr std::string_view download_refused_notice_prefix =
    "A download couldn't be saved in ";
inline constexpr std::string_view download_refused_notice_end = ": the folder takes no new files.";
inline constexpr std::string_view download_failed_notice =
    "A download didn't complete, so nothing was saved.";
inline constexpr std::string_view download_unplaced_notice =
    "A download couldn't be saved: there is no folder to save it in.";

// The names the handler has reserved for downloads still going. A download that ends without
// completing, or is still going when the program ends, leaves no file behind: its reservation is
// removed while it is still the empty file it was (both web views write elsewhere and move the
// data into place when a download completes, so a file with content is never thrown away).
// Shared by the handler's calls on any thread.
class DownloadReservations {
 public:
  void reserve(std::filesystem::path path);
  // The download to `path` has ended; unless it completed, the reserved file goes.
  void settle(const std::filesystem::path& path, bool completed);
  // Removes the files of every download still going.
  void release_all();

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};

// Requested: picks the destination in the Downloads folder (where there is none, in the folder
// of the web view's proposal), the proposed name shortened to the folder's limit where it is
// longer, and reserves it (an empty file, created exclusively, which
// the web view may then write over), so that two downloads of one name never share a file. A
// folder that refuses the name for a reason other than its being taken gets the default name
// instead; a download that cannot have that either is refused (false), with a line to `report`.
// The name follows the folder's rules (on Windows: no device names, no characters Windows
// refuses or drops), and the web view's own numbering ("name (1).ext") is its business, not the
// name's. Finished: reveals a completed download, reports one that did not complete, and
// answers true. A download refused or not completed is also told to the user in a notice
// through `opener`. With `reservations`, what is reserved is kept there until the download ends.
[[nodiscard]] bool handle_download(kit::DownloadEvent& event, const DownloadDir& download_dir,
                                   kit::Opener* opener, const ReportLine& report = {},
                                   DownloadReservations* reservations = nullptr);

// The main window's download handler: holds its own clone of the application handle, through
// which it finds the path resolver and the opener.
[[nodiscard]] kit::DownloadHandler download_handler(kit::AppHandle app);

}  // namespace qel
