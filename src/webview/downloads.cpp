#include "src/webview/downloads.h"

#include <system_error>

#include "kit/core/file_naming.h"
#include "kit/files.h"

namespace qel {

namespace {

// Claims `candidate` by creating it empty, exclusively: of two downloads choosing names at the
// same time only one can create a file, so only one gets it. A name that exists (even as a
// dangling link) is taken. When the folder refuses the creation for another reason the name is
// still free, and the download is left to succeed or fail there.
bool take(const std::filesystem::path& candidate, bool& reserved) {
  if (kit::create_new_file(candidate)) {
    reserved = true;
    return true;
  }
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(candidate, ec);
  if (!ec && std::filesystem::exists(status)) return false;
  reserved = false;
  return true;
}

void requested(kit::DownloadRequested& event, const DownloadDir& download_dir) {
  const auto name = kit::core::usable_file_name(event.destination, default_download_name);
  const auto dir = download_dir ? download_dir() : kit::fail(kit::Errc::path_unavailable, "none");
  if (!dir) return;  // the download goes where the web view proposed
  bool reserved = false;
  event.destination = kit::core::first_free_path(
      *dir, name,
      [&](const std::filesystem::path& candidate) { return take(candidate, reserved); });
  event.overwrite = reserved;
}

void finished(const kit::DownloadFinished& event, kit::Opener* opener) {
  if (event.success && event.path && opener != nullptr) {
    (void)opener->reveal_item_in_dir(*event.path);
  }
}

}  // namespace

bool handle_download(kit::DownloadEvent& event, const DownloadDir& download_dir,
                     kit::Opener* opener) {
  if (auto* request = std::get_if<kit::DownloadRequested>(&event)) {
    requested(*request, download_dir);
  } else if (const auto* end = std::get_if<kit::DownloadFinished>(&event)) {
    finished(*end, opener);
  }
  return true;
}

kit::DownloadHandler download_handler(kit::AppHandle app) {
  return [app = std::move(app)](kit::DownloadEvent& event) {
    return handle_download(
        event, [&app] { return app.path().download_dir(); }, app.plugin<kit::Opener>());
  };
}

}  // namespace qel
