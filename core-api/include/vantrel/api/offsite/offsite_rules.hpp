#pragma once
// The rules the offsite backup applies to each message: which configured rules select it and
// whether its attachments go with it, which local messages a confirmed, old enough copy lets the
// device delete, one archive path segment made safe for every file system, and the UTC time text
// of an archive item.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/org/offsite_policy.hpp"
#include "vantrel/proto/org/offsite_rows.hpp"
#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::api::offsite {

enum class Selection : std::uint8_t { None = 0, WithoutAttachments = 1, WithAttachments = 2 };

// "Inbox" (kind 0 and any kind not listed), "Sent", "Drafts", "Outbox", "Archive", "Trash", the
// user folder's own name ("Folder" when the mailbox has no folder of that number), "Support",
// "Spam".
std::string folder_display_name(const mail::Mailbox& mailbox, const proto::FolderRef& folder);

// Whether some entry equals the name after both are lower-cased by the full Unicode mapping
// (ill-formed bytes read as U+FFFD).
bool list_has_name(std::span<const std::string_view> names, std::string_view name);

// Received and sent mail only, never in Drafts or Outbox; the rules in order, each passed over
// for the direction its flag leaves out. The first matching rule gives its attachments flag,
// later matches can only raise it to with attachments.
Selection offsite_rules_select(std::span<const proto::OffsiteRule> rules,
                               const proto::MailItem& item, const mail::Mailbox& mailbox);

// The same answers for many messages of one mailbox, as a pass over the mailbox asks them: the
// rules' names are resolved once against the label and folder tables, so each message is
// checked by numbers (and its sender by bytes). Good while the mailbox's tables stay as they were;
// it keeps pointers into `rules` and reads nothing of the mailbox after construction.
class OffsiteSelector {
 public:
  OffsiteSelector(std::span<const proto::OffsiteRule> rules, const mail::Mailbox& mailbox);
  Selection select(const proto::MailItem& item) const;

 private:
  // The answer is the best attachments choice among the matching rules (none, without, with),
  // so the rules fold into tables: by direction (0 received, 1 sent) and folder slot for the
  // `all` and `folders` rules, by label number for the `labels` rules, by sender for `senders`.
  // Slots: 0 to 8 by folder kind (6: a user folder the mailbox does not know), 9 + the index of
  // a known user folder in `user_folders_`.
  std::size_t slot_of(const proto::FolderRef& folder) const;
  std::size_t folder_place(std::uint32_t number) const noexcept {
    return folder_shift_ >= 32 ? 0 : (number * 2'654'435'761u) >> folder_shift_;
  }
  // Texts by length, then bytes.
  struct ShorterFirst {
    bool operator()(std::string_view a, std::string_view b) const noexcept {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    }
  };
  std::vector<std::uint32_t> user_folders_;  // sorted
  // The slot of each known user folder by its number, open addressing over the high bits of a
  // multiplicative hash, number 0 marking a free place (folder numbers are never 0; a mailbox
  // that had one is searched in `user_folders_` instead, `folder_slots_` left empty).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> folder_slots_;
  unsigned folder_shift_ = 32;
  std::array<std::vector<std::uint8_t>, 2> folder_best_;  // [direction][slot]
  std::vector<std::pair<std::uint32_t, std::array<std::uint8_t, 2>>> label_best_;  // sorted
  std::vector<std::pair<std::string_view, std::uint8_t>> sender_best_;  // ShorterFirst, received
  std::uint64_t sender_lengths_ = 0;  // bit n: a sender of n bytes (bit 63: 63 or more)
};

// The current revision of a mailbox entry, as the copy records store it.
using RevisionOf = std::function<std::uint64_t(const proto::MailItem&)>;

struct DeletionInput {
  const proto::PolicyDocument* policy = nullptr;  // null: the default document
  std::string_view owner;                         // the account, as the legal-hold list names it
  proto::Digest32 destination{};                  // the key of the destination the copy is in
  std::uint32_t days = 0;                         // how old a copy must be
  std::uint64_t now = 0;                          // Unix seconds
};

// The ids, ascending, of the messages a confirmed copy at that destination of their current
// revision lets the device delete: the copy at least `days` old, the message at least the
// retention minimum old (both sums saturate), and the message not starred, pinned or kept. None
// while the owner is on the policy's legal-hold list.
std::vector<proto::Id16> offsite_local_deletions(
    std::span<const std::pair<proto::Id16, proto::OffsiteItem>> copies,
    const mail::Mailbox& mailbox, const DeletionInput& input, const RevisionOf& revision_of);

// At most 80 characters, safe as one folder or file name on every file system: controls and
// " # % * / : < > ? \ | made "_" (ill-formed bytes too), dots and blanks trimmed from both
// ends, "_" for nothing left, and "_" put before a device name (CON, PRN, AUX, NUL, COM0-9,
// LPT0-9 before the first dot, any ASCII case).
std::string safe_path_segment(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC on the proleptic Gregorian calendar. Times past the last second
// a four-digit year can write (9999-12-31T23:59:59Z, 253402300799) are written as that second.
inline constexpr std::uint64_t kRfc3339LastSecond = 253'402'300'799;
std::string rfc3339_utc(std::uint64_t seconds);

}  // namespace vantrel::api::offsite
