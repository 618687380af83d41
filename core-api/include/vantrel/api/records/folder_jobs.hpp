#pragma once
// Folder and label keys resolved against the mailbox, and the four store jobs that resolve them
// for the mbox exports, the import target and the filter rules. The jobs read the mailbox index
// only, inside one hold of the store-job frame's locks, so a resolved folder and its item list
// belong to one state of the index; none of them writes or fails.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/mail/mail_item.hpp"

namespace vantrel::api::records {

// The error kind numbers the resolution answers: not_found and invalid_setting.
inline constexpr std::uint8_t kFolderNotFound = 13;
inline constexpr std::uint8_t kFolderRefused = 21;
// `check_filter_targets_job`'s answer when every target is acceptable.
inline constexpr std::uint8_t kTargetsAccepted = 255;

template <class T>
using FolderAnswer = std::expected<T, std::uint8_t>;

// "inbox", "sent", "drafts", "outbox", "archive", "trash", "support", "spam", or "folder:", an
// optional '+' and the decimal number (u32) of an existing user folder; keys compared byte for
// byte. Anything else: not_found.
FolderAnswer<proto::FolderRef> parse_system_folder(const mail::Mailbox& mailbox,
                                                   std::string_view key);
// "label:", an optional '+' and the decimal number (u32) of an existing label; else not_found.
FolderAnswer<std::uint32_t> parse_label_view(const mail::Mailbox& mailbox, std::string_view key);

// A unique mbox file name for a folder's display name: at most 64 characters of it, each
// character that is not alphabetic, numeric, a space, '-' or '_' made '_', trimmed of white
// space ("folder" when nothing is left), then ".mbox"; while the candidate equals a used name
// ignoring ASCII case, "base (n).mbox" from n = 2. The chosen name is appended to `used`.
std::string folder_name_text(std::string_view display_name, std::vector<std::string>& used);

// (item id, time), ordered by time, equal times by id.
using ExportItems = std::vector<std::pair<proto::Id16, std::uint64_t>>;
// Every item of `folder` but drafts, in export order.
ExportItems folder_export_items(const mail::Mailbox& mailbox, const proto::FolderRef& folder);

// The bodies over the mailbox (the jobs run them in the frame).
std::optional<ExportItems> folder_export_items_of(const mail::Mailbox& mailbox,
                                                  std::string_view key);
struct FolderExport {
  ExportItems items;
  std::string file_name;
  friend bool operator==(const FolderExport&, const FolderExport&) = default;
};
// All or nothing: one key that does not resolve answers none.
std::optional<std::vector<FolderExport>> export_all_folders_of(
    const mail::Mailbox& mailbox, const std::vector<std::pair<std::string, std::string>>& folders);
struct FilterTarget {
  std::optional<std::string> label_key;
  std::optional<std::string> folder_key;
};
// 255, or the kind number of the first failing target (drafts and outbox: invalid_setting).
std::uint8_t check_filter_targets(const mail::Mailbox& mailbox,
                                  const std::vector<FilterTarget>& targets);

rt::awaitable<mail::StoreJobResult<std::optional<ExportItems>>> folder_export_items_job(
    mail::StoreJobContext ctx, std::string key);
rt::awaitable<mail::StoreJobResult<std::optional<std::vector<FolderExport>>>>
export_all_folders_job(mail::StoreJobContext ctx,
                       std::vector<std::pair<std::string, std::string>> folders);
rt::awaitable<mail::StoreJobResult<FolderAnswer<proto::FolderRef>>> import_target_folder_job(
    mail::StoreJobContext ctx, std::string key);
rt::awaitable<mail::StoreJobResult<std::uint8_t>> check_filter_targets_job(
    mail::StoreJobContext ctx, std::vector<FilterTarget> targets);

}  // namespace vantrel::api::records
