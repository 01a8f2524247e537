#include "src/webview/downloads.h"

#include "kit/core/file_naming.h"
#include "kit/files.h"

namespace qel {

namespace {

// Chooses and reserves the destination; false when the download cannot be saved in the folder.
bool requested(kit::DownloadRequested& event, const DownloadDir& download_dir) {
  const auto name = kit::core::usable_file_name(event.destination, default_download_name);
  const auto folder =
      download_dir ? download_dir() : kit::fail(kit::Errc::path_unavailable, "none");
  if (!folder) return true;  // the download goes where the web view proposed
  // Claiming creates the file: of two downloads choosing names at the same time only one gets
  // a name. A name the folder refuses for another reason (a limit lower than it said, a folder
  // gone or read-only) is never taken for a free one.
  auto chosen = kit::core::claim_free_path(folder->path, name, folder->limit, kit::claim_file);
  if (!chosen && name != default_download_name) {
    chosen = kit::core::claim_free_path(folder->path, default_download_name, folder->limit,
                                        kit::claim_file);
  }
  if (!chosen) return false;
  event.destination = *chosen;
  event.overwrite = true;
  return true;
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
    return requested(*request, download_dir);
  }
  if (const auto* end = std::get_if<kit::DownloadFinished>(&event)) finished(*end, opener);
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
        app.plugin<kit::Opener>());
  };
}

}  // namespace qel
