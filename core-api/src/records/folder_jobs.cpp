/*
 * Turns the text keys that name a folder or label into references, and builds the sorted item
 * lists and file names for an mbox export. An export runs a key through the folder parser, then
 * scans the shards for items of that folder; the filter check uses both parsers to judge where a
 * rule would put mail. These functions only read the Mailbox. The job functions wrap them in
 * closures for the store's job runner.
 */
#include "vantrel/api/records/folder_jobs.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>

#include "vantrel/proto/text/ascii_case.hpp"

namespace vantrel::api::records {

namespace {

using mail::Mailbox;
using proto::FolderRef;

// An optional '+', then one or more decimal digits that fit a u32.
std::optional<std::uint32_t> key_number(std::string_view text) {
  // std::from_chars takes no leading plus, so one is removed by hand; a second one fails the digit
  // test. "+007" gives 7, while "4294967296" is all digits but overflows a u32 and gives none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The code points of `text` (a byte that is not UTF-8 reads as U+FFFD), at most `limit`.
std::vector<UChar32> code_points(std::string_view text, std::size_t limit) {
  std::vector<UChar32> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto len = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < len && out.size() < limit) {
    UChar32 c = 0;
    U8_NEXT(s, i, len, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

FolderAnswer<ExportItems> select_of(const Mailbox& mailbox, std::string_view key) {
  auto folder = parse_system_folder(mailbox, key);
  if (!folder) return std::unexpected(folder.error());
  return folder_export_items(mailbox, *folder);
}

template <class F>
auto mailbox_body(F f) {
  // The outer expected is always a success here: a folder that is not found travels inside the
  // value, as an empty optional or an error held by R, and not as a DeliveryError.
  return
      [f = std::move(f)](mail::MailState& state, store::Store&, const mail::StoreJobEnv&) mutable {
        using R = decltype(f(state.mailbox));
        return std::expected<R, mail::DeliveryError>(f(state.mailbox));
      };
}

}  // namespace

// Built-in names match exactly, case included, and need no metadata. A user folder is written
// "folder:12" and is accepted only when the mailbox has metadata that lists 12; every failure
// gives kFolderNotFound.
FolderAnswer<FolderRef> parse_system_folder(const Mailbox& mailbox, std::string_view key) {
  static constexpr std::pair<std::string_view, std::uint32_t> kSystem[] = {
      {"inbox", FolderRef::kInbox},     {"sent", FolderRef::kSent},
      {"drafts", FolderRef::kDrafts},   {"outbox", FolderRef::kOutbox},
      {"archive", FolderRef::kArchive}, {"trash", FolderRef::kTrash},
      {"support", FolderRef::kSupport}, {"spam", FolderRef::kSpam}};
  for (const auto& [name, number] : kSystem)
    if (key == name) return FolderRef::of(number);
  constexpr std::string_view kPrefix = "folder:";
  if (!key.starts_with(kPrefix)) return std::unexpected(kFolderNotFound);
  const auto n = key_number(key.substr(kPrefix.size()));
  if (!n || !mailbox.meta || !mailbox.meta->folders.contains(*n))
    return std::unexpected(kFolderNotFound);
  return FolderRef::user(*n);
}

// The number is looked up among the labels, so "label:3" fails when 3 exists only as a folder.
FolderAnswer<std::uint32_t> parse_label_view(const Mailbox& mailbox, std::string_view key) {
  constexpr std::string_view kPrefix = "label:";
  if (!key.starts_with(kPrefix)) return std::unexpected(kFolderNotFound);
  const auto n = key_number(key.substr(kPrefix.size()));
  if (!n || !mailbox.meta || !mailbox.meta->labels.contains(*n))
    return std::unexpected(kFolderNotFound);
  return *n;
}

// Builds a file name not yet in `used` and adds it there, so one list must go through all calls of
// an export. After "Work/2024" has given "Work_2024.mbox", "work/2024" gives "work_2024 (2).mbox",
// as names that differ only in ASCII case count as taken.
std::string folder_name_text(std::string_view display_name, std::vector<std::string>& used) {
  std::string base;
  base.reserve(display_name.size());
  // The cut at 64 counts code points, not bytes, so it does not split a character; the suffixes
  // added later are not part of it.
  for (UChar32 c : code_points(display_name, 64)) {
    // Dots, slashes and other punctuation become '_', so a display name cannot bring in a path
    // separator or an extension of its own.
    const bool keep = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_isdigit(c) ||
                      u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE || c == ' ' ||
                      c == '-' || c == '_';
    if (!keep) c = '_';
    char buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    [[maybe_unused]] UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, U8_MAX_LENGTH, c, error);
    base.append(buf, static_cast<std::size_t>(n));
  }
  // Trim white space at both ends (only spaces survive the rule above, but trimming by the
  // Unicode property keeps the rule's meaning if the kept set ever grows).
  auto points = code_points(base, base.size());
  std::size_t first = 0, last = points.size();
  while (first < last && u_isUWhiteSpace(points[first])) ++first;
  while (last > first && u_isUWhiteSpace(points[last - 1])) --last;
  std::string trimmed;
  for (std::size_t i = first; i < last; ++i) {
    char buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    [[maybe_unused]] UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, U8_MAX_LENGTH, points[i], error);
    trimmed.append(buf, static_cast<std::size_t>(n));
  }
  if (trimmed.empty()) trimmed = "folder";
  auto taken = [&](const std::string& candidate) {
    return std::any_of(used.begin(), used.end(),
                       [&](const std::string& u) { return proto::ascii_iequal(u, candidate); });
  };
  std::string candidate = trimmed + ".mbox";
  for (std::uint64_t counter = 2; taken(candidate); ++counter)
    candidate = trimmed + " (" + std::to_string(counter) + ").mbox";
  used.push_back(candidate);
  return candidate;
}

ExportItems folder_export_items(const Mailbox& mailbox, const FolderRef& folder) {
  ExportItems out;
  for (const auto& shard : mailbox.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) {
      if (item.folder.number != folder.number) continue;
      // User folders share the number kUser and are told apart by node; for the built-in folders
      // the node is not compared.
      if (folder.number == FolderRef::kUser && item.folder.node != folder.node) continue;
      if (item.origin == proto::MailOrigin::Draft) continue;
      out.emplace_back(id, item.date);
    }
  }
  // Oldest first. Equal dates are ordered by id, so the result does not depend on the order inside
  // the shards.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second < b.second;
    return mail::Id16Less{}(a.first, b.first);
  });
  return out;
}

// An unknown key gives nullopt, while an existing folder with nothing to export gives an empty
// list.
std::optional<ExportItems> folder_export_items_of(const Mailbox& mailbox, std::string_view key) {
  auto items = select_of(mailbox, key);
  if (!items) return std::nullopt;
  return std::move(*items);
}

// All or nothing: one key that names no folder drops the lists already built. The order of
// `folders` is kept, and decides which of two equal names gets the plain file name.
std::optional<std::vector<FolderExport>> export_all_folders_of(
    const Mailbox& mailbox, const std::vector<std::pair<std::string, std::string>>& folders) {
  std::vector<FolderExport> out;
  out.reserve(folders.size());
  std::vector<std::string> used;
  for (const auto& [key, name] : folders) {
    auto items = select_of(mailbox, key);
    if (!items) return std::nullopt;
    out.push_back(FolderExport{std::move(*items), folder_name_text(name, used)});
  }
  return out;
}

// Returns the code of the first failure, with the label tried before the folder in each target. A
// target with neither key passes.
std::uint8_t check_filter_targets(const Mailbox& mailbox,
                                  const std::vector<FilterTarget>& targets) {
  for (const auto& t : targets) {
    if (t.label_key) {
      if (auto label = parse_label_view(mailbox, *t.label_key); !label) return label.error();
    }
    if (t.folder_key) {
      auto folder = parse_system_folder(mailbox, *t.folder_key);
      if (!folder) return folder.error();
      if (folder->number == FolderRef::kDrafts || folder->number == FolderRef::kOutbox)
        return kFolderRefused;
    }
  }
  return kTargetsAccepted;
}

// The closure owns the key, so the job does not depend on the caller's string staying alive until
// it runs.
rt::awaitable<mail::StoreJobResult<std::optional<ExportItems>>> folder_export_items_job(
    mail::StoreJobContext ctx, std::string key) {
  return mail::run_store_job(std::move(ctx), mailbox_body([key = std::move(key)](Mailbox& m) {
                               return folder_export_items_of(m, key);
                             }));
}

rt::awaitable<mail::StoreJobResult<std::optional<std::vector<FolderExport>>>>
export_all_folders_job(mail::StoreJobContext ctx,
                       std::vector<std::pair<std::string, std::string>> folders) {
  return mail::run_store_job(std::move(ctx),
                             mailbox_body([folders = std::move(folders)](Mailbox& m) {
                               return export_all_folders_of(m, folders);
                             }));
}

// Hands back the lookup's own error code, which the export jobs reduce to an empty optional.
rt::awaitable<mail::StoreJobResult<FolderAnswer<FolderRef>>> import_target_folder_job(
    mail::StoreJobContext ctx, std::string key) {
  return mail::run_store_job(std::move(ctx), mailbox_body([key = std::move(key)](Mailbox& m) {
                               return parse_system_folder(m, key);
                             }));
}

rt::awaitable<mail::StoreJobResult<std::uint8_t>> check_filter_targets_job(
    mail::StoreJobContext ctx, std::vector<FilterTarget> targets) {
  return mail::run_store_job(std::move(ctx),
                             mailbox_body([targets = std::move(targets)](Mailbox& m) {
                               return check_filter_targets(m, targets);
                             }));
}

}  // namespace vantrel::api::records
