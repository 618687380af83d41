#include "vantrel/api/settings/storage.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <system_error>

#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/settings/mail_host.hpp"

namespace vantrel::api {

namespace fs = std::filesystem;
using proto::ErrorKind;

namespace {

void add_saturating(std::uint64_t& sum, std::uint64_t n) noexcept {
  sum = n > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                            : sum + n;
}

}  // namespace

std::uint64_t directory_size(const fs::path& path, unsigned depth) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code kind_ec;
    const fs::file_status status = entry.symlink_status(kind_ec);
    if (kind_ec || fs::is_symlink(status)) continue;
    if (fs::is_regular_file(status)) {
      std::error_code size_ec;
      const std::uintmax_t size = entry.file_size(size_ec);
      if (!size_ec) add_saturating(total, static_cast<std::uint64_t>(size));
    } else if (fs::is_directory(status) && depth <= kDirectorySizeMaxDepth) {
      add_saturating(total, directory_size(entry.path(), depth + 1));
    }
  }
  return total;
}

KindResult<ipc::StorageView> mailbox_storage_counts(const AppMailHost& host,
                                                    std::optional<std::uint64_t> on_disk_bytes) {
  std::optional<ipc::StorageView> counted;
  auto read = host.read([&](mail::Mailbox& mailbox, const mail::RetentionState&) {
    ipc::StorageView view;
    std::map<std::string, ipc::FolderUsageView> folders;
    for (const auto& shard : mailbox.shards) {
      if (!shard) continue;
      for (const auto& [id, item] : *shard) {
        ++view.messages;
        add_saturating(view.mail_bytes, item.size);
        if (item.has_attachments) {
          ++view.with_attachments;
          add_saturating(view.attachment_message_bytes, item.size);
        }
        const std::string key = folder_key(item.folder);
        auto& entry = folders[key];
        entry.folder = key;
        ++entry.messages;
        add_saturating(entry.bytes, item.size);
      }
    }
    for (auto& [key, entry] : folders) view.folders.push_back(std::move(entry));
    std::stable_sort(view.folders.begin(), view.folders.end(),
                     [](const ipc::FolderUsageView& a, const ipc::FolderUsageView& b) {
                       return a.bytes > b.bytes;
                     });
    view.on_disk_bytes = on_disk_bytes;
    counted = std::move(view);
  });
  if (!read) return std::unexpected(read.error());
  if (!counted) return std::unexpected(ErrorKind::Internal);
  return std::move(*counted);
}

KindResult<ipc::StorageView> storage_usage(SettingsService& service) {
  std::optional<std::uint64_t> on_disk;
  if (const auto backend = service.store_backend(); backend && backend->data_dir) {
    if (auto dir = backend->data_dir()) on_disk = directory_size(*dir);
  }
  return mailbox_storage_counts(*service.mail_host(), on_disk);
}

}  // namespace vantrel::api
