#include "src/webview/downloads.h"

#include <cstdio>
#include <string>

#include "kit/core/file_naming.h"
#include "kit/files.h"

namespace qel {

namespace {

// One write per line, so that it is not split by the backend's error output echoed beside it.
void report_to_stderr(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

// The folder a download goes to: the Downloads folder, or where there is none, the folder the
// web view proposed (the home folder on Linux), whose names are claimed in the same way: the web
// view, told not to overwrite, may still remove a file it finds in its way.
kit::Result<DownloadFolder> destination_folder(const kit::DownloadRequested& event,
                                               const DownloadDir& download_dir) {
  if (download_dir) {
    if (auto folder = download_dir()) return folder;
  }
  auto proposed = event.destination.parent_path();
  if (!event.destination.is_absolute() || proposed.empty()) {
    return kit::fail(kit::Errc::path_unavailable, "the web view proposed no folder");
  }
  auto limit = kit::download_name_limit(proposed);
  return DownloadFolder{std::move(proposed), limit};
}

// A folder's name as text, whatever the system's code page (a notice's text is UTF-8).
std::string folder_text(const std::filesystem::path& folder) {
  const auto text = folder.u8string();
  return {text.begin(), text.end()};
}

// The user is told too: a program started from the desktop has no standard error to read.
void tell(kit::Opener* opener, std::string_view notice) {
  if (opener != nullptr) (void)opener->notify(notice);
}

// Chooses and reserves the destination; false when the download cannot be saved in the folder.
bool requested(kit::DownloadRequested& event, const DownloadDir& download_dir, kit::Opener* opener,
               const ReportLine& report, DownloadReservations* reservations) {
  const auto folder = destination_folder(event, download_dir);
  if (!folder) {
    if (report) report(download_unplaced_line);
    tell(opener, download_unplaced_notice);
    return false;
  }
  const auto name =
      kit::core::usable_file_name(event.destination, default_download_name, folder->limit.rules);
  // Claiming creates the file: of two downloads choosing names at the same time only one gets
  // a name. A name the folder refuses for another reason (a limit lower than it said, a folder
  // gone or read-only) is never taken for a free one.
  auto chosen = kit::core::claim_free_path(folder->path, name, folder->limit, kit::claim_file);
  if (!chosen && name != default_download_name) {
    chosen = kit::core::claim_free_path(folder->path, default_download_name, folder->limit,
                                        kit::claim_file);
  }
  if (!chosen) {
    if (report) {
      report(std::string(download_refused_prefix) + folder_text(folder->path) +
             std::string(download_refused_reason));
    }
    tell(opener, std::string(download_refused_notice_prefix) + folder_text(folder->path) +
                     std::string(download_refused_notice_end));
    return false;
  }
  event.destination = *chosen;
  event.overwrite = true;
  if (reservations != nullptr) reservations->reserve(*chosen);
  return true;
}

void finished(const kit::DownloadFinished& event, kit::Opener* opener, const ReportLine& report,
              DownloadReservations* reservations) {
  if (reservations != nullptr && !event.destination.empty()) {
    reservations->settle(event.destination, event.success);
  }
  if (!event.success) {
    if (report) report(download_failed_line);
    tell(opener, download_failed_notice);
    return;
  }
  if (event.path && opener != nullptr) (void)opener->reveal_item_in_dir(*event.path);
}

}  // namespace

void DownloadReservations::reserve(std::filesystem::path path) {
  const std::scoped_lock lock(mutex_);
  paths_.insert(std::move(path));
}

void DownloadReservations::settle(const std::filesystem::path& path, bool completed) {
  const std::scoped_lock lock(mutex_);
  if (paths_.erase(path) == 0 || completed) return;
  (void)kit::release_claim(path);
}

void DownloadReservations::release_all() {
  const std::scoped_lock lock(mutex_);
  for (const auto& path : paths_) (void)kit::release_claim(path);
  paths_.clear();
}

bool handle_download(kit::DownloadEvent& event, const DownloadDir& download_dir,
                     kit::Opener* opener, const ReportLine& report,
                     DownloadReservations* reservations) {
  if (auto* request = std::get_if<kit::DownloadRequested>(&event)) {
    return requested(*request, download_dir, opener, report, reservations);
  }
  if (const auto* end = std::get_if<kit::DownloadFinished>(&event)) {
    finished(*end, opener, report, reservations);
  }
  return true;
}

kit::DownloadHandler download_handler(kit::AppHandle app) {
  return [app = std::move(app)](kit::DownloadEvent& event) {
    return handle_download(
        event,
        [&app]() -> kit::Result<DownloadFolder> {
          auto dir = app.path().download_dir();
          if (!dir) return std::unexpected(dir.error());
          return DownloadFolder{*dir, kit::download_name_limit(*dir)};
        },
        app.plugin<kit::Opener>(), report_to_stderr, app.try_state<DownloadReservations>());
  };
}

}  // namespace qel
