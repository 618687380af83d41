#pragma once
// The destination that writes each item as a file below a local folder (a disk, a removable
// drive or a mounted share), through a temporary file renamed into place.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/offsite/destination.hpp"

namespace vantrel::api::offsite {

// Writes the body to folder/path. The folder must already be a directory (else Unreachable);
// every segment of the path is checked before anything is created: no segment left after
// dropping empty ones, ".", "..", or one holding ':' or '\' is Rejected. Missing directories
// below the folder are made; the body goes to ".<name>.partial" beside the target, is flushed
// to the device and renamed over the target, so the target holds the old or the whole new
// content. A failed write or rename removes the temporary file. System errors map by kind:
// not found, would block, timed out, interrupted: Unreachable; no space, quota, file too large:
// TooLarge; permission denied: Auth; any other: Rejected. Blocking.
PutResult folder_write(const std::filesystem::path& folder, std::string_view path,
                       std::span<const std::uint8_t> body);

class FolderDestination final : public Destination {
 public:
  explicit FolderDestination(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // Runs folder_write as one job on the blocking pool; a job that ends abnormally is Rejected.
  rt::awaitable<PutResult> put(std::string path, std::vector<std::uint8_t> body) override;
  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace vantrel::api::offsite
