/*
 * Works out how much room a mailbox takes, in two independent ways. One pass over the messages in
 * memory gives totals and a per-folder breakdown; a recursive walk of the data directory gives the
 * bytes on disk. storage_usage does the walk first and hands its result to mailbox_storage_counts,
 * so the file system is not walked inside the mailbox read. Sums saturate instead of wrapping.
 */
#include "vantrel/api/settings/storage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>

#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/settings/mail_host.hpp"

namespace vantrel::api {

namespace fs = std::filesystem;
using proto::ErrorKind;

namespace {

// Compares n with the room left, since sum + n could itself wrap. With sum at max - 2 and n = 5, 5
// > 2 holds and sum becomes max.
void add_saturating(std::uint64_t& sum, std::uint64_t n) noexcept {
  sum = n > std::numeric_limits<std::uint64_t>::max() - sum
            ? std::numeric_limits<std::uint64_t>::max()
            : sum + n;
}

// The folder open as `fd` (taken: closed here) at `depth`.
std::uint64_t folder_size_at(int fd, unsigned depth) {
  DIR* dir = ::fdopendir(fd);
  // fdopendir takes over fd only on success, so a failure must close it here; after success
  // closedir does it.
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  const int at = ::dirfd(dir);
  std::uint64_t total = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    unsigned char type = entry->d_type;
    struct stat st {};
    bool stated = false;
    // Regular files need the stat for their size, unknown entries for their type. A listed
    // directory skips it, which saves a system call. An entry that cannot be read adds nothing.
    if (type == DT_UNKNOWN || type == DT_REG) {
      if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      stated = true;
      type = S_ISREG(st.st_mode)   ? DT_REG
             : S_ISDIR(st.st_mode) ? DT_DIR
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_UNKNOWN;
    }
    if (type == DT_REG && stated) {
      add_saturating(total, static_cast<std::uint64_t>(st.st_size));
    } else if (type == DT_DIR && depth <= kDirectorySizeMaxDepth) {
      // O_NOFOLLOW makes the open fail if the entry has become a symbolic link since it was
      // listed, so the walk does not leave the tree through it.
      const int child = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) add_saturating(total, folder_size_at(child, depth + 1));
    }
  }
  ::closedir(dir);
  return total;
}

}  // namespace

// Each folder is opened relative to its parent and each entry read relative to its folder, so
// no full path is built or walked again; the entry's type comes from the listing when the file
// system gives it.
std::uint64_t directory_size(const fs::path& path, unsigned depth) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened counts as 0 bytes, not as an error.
  if (fd < 0) return 0;
  return folder_size_at(fd, depth);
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
          // This adds the size of the whole message, not of its attachments alone.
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
    // The map yields folders in key order and the stable sort keeps that order for equal sizes: a
    // = 10, b = 30, c = 10 becomes b, a, c.
    std::stable_sort(view.folders.begin(), view.folders.end(),
                     [](const ipc::FolderUsageView& a, const ipc::FolderUsageView& b) {
                       return a.bytes > b.bytes;
                     });
    view.on_disk_bytes = on_disk_bytes;
    counted = std::move(view);
  });
  if (!read) return std::unexpected(read.error());
  // Still empty only if the read succeeded without running the callback.
  if (!counted) return std::unexpected(ErrorKind::Internal);
  return std::move(*counted);
}

KindResult<ipc::StorageView> storage_usage(SettingsService& service) {
  // Stays empty when there is no backend or no data directory, which keeps "not known" apart from
  // 0 bytes.
  std::optional<std::uint64_t> on_disk;
  if (const auto backend = service.store_backend(); backend && backend->data_dir) {
    if (auto dir = backend->data_dir()) on_disk = directory_size(*dir);
  }
  return mailbox_storage_counts(*service.mail_host(), on_disk);
}

}  // namespace vantrel::api
