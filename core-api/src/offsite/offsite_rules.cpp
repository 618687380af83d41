/*
 * Decides which mail items are copied offsite and which local items may be deleted once a copy
 * exists, and writes names and times as text. OffsiteSelector turns the rules and the mailbox's
 * folders and labels into score tables once, so that selecting an item takes a few look-ups;
 * offsite_rules_select walks the rules for a single item without such tables. Both keep the
 * strongest match, a copy with attachments ranking above one without. A selector reflects the
 * rules and mailbox given to its constructor, so it has to be rebuilt when either changes.
 * Deletion keeps an item as soon as one condition fails.
 */
#include "vantrel/api/offsite/offsite_rules.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <type_traits>
#include <variant>

#include <unicode/utf8.h>

#include "vantrel/mail/mailbox/node_id.hpp"
#include "vantrel/proto/text/civil.hpp"

namespace vantrel::api::offsite {
namespace {

constexpr std::uint64_t kDay = 86'400;
constexpr std::size_t kSegmentMaxChars = 80;

// Stops at the largest value instead of wrapping round, so a huge age added to a time gives a
// moment far ahead rather than one long past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}
std::uint64_t saturating_days(std::uint64_t days) noexcept {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(days, kDay, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

bool is_ascii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool ascii_equal_lower(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// A name prepared once for comparing with many entries: ASCII texts compare without the ICU
// mapping, which gives ASCII text its ASCII lower case; other texts are mapped.
class LowerName {
 public:
  explicit LowerName(std::string_view name) : raw_(name), ascii_(is_ascii(name)) {}
  bool matches(std::string_view entry) {
    // Both texts must be ASCII for the short path: the Kelvin sign U+212A lower-cases to a plain
    // k, so a non-ASCII entry can equal an ASCII name.
    if (ascii_ && is_ascii(entry)) return ascii_equal_lower(raw_, entry);
    if (!lowered_) {
      lower_ = mail::unicode_lower(raw_);
      lowered_ = true;
    }
    return mail::unicode_lower(entry) == lower_;
  }

 private:
  // A view, not a copy: the text given to the constructor must outlive this object.
  std::string_view raw_;
  bool ascii_;
  bool lowered_ = false;
  std::string lower_;
};

// The lower-cased forms of a rule's names, made once, for testing many names against them;
// the same answers as `list_has_name`.
class LoweredNames {
 public:
  template <class Names>
  explicit LoweredNames(const Names& names) {
    for (const auto& entry : names) lowered_.push_back(lower(entry.view()));
  }
  bool contains(std::string_view name) const {
    const std::string l = lower(name);
    return std::find(lowered_.begin(), lowered_.end(), l) != lowered_.end();
  }

 private:
  static std::string lower(std::string_view s) {
    if (!is_ascii(s)) return mail::unicode_lower(s);
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  std::vector<std::string> lowered_;
};

template <class Names>
bool names_have(const Names& names, LowerName& name) {
  for (const auto& entry : names)
    if (name.matches(entry.view())) return true;
  return false;
}

bool rule_matches(const proto::OffsiteRule& rule, const proto::MailItem& item,
                  const mail::Mailbox& mailbox, bool received) {
  return std::visit(
      [&]<class S>(const S& select) -> bool {
        if constexpr (std::is_same_v<S, proto::AllItems>) {
          return true;
        } else if constexpr (std::is_same_v<S, proto::LabelSelection>) {
          if (select.names.size() == 0 || !mailbox.meta) return false;
          for (std::uint32_t label : item.labels) {
            const auto it = mailbox.meta->labels.find(label);
            if (it == mailbox.meta->labels.end()) continue;
            LowerName name(it->second.name);
            if (names_have(select.names, name)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<S, proto::SenderSelection>) {
          // A sender rule applies to received mail alone, and ids are compared exactly, with no
          // case folding.
          if (!received || !item.sender) return false;
          for (const auto& id : select.user_ids)
            if (id.view() == *item.sender) return true;
          return false;
        } else {
          if (select.names.size() == 0) return false;
          const std::string shown = folder_display_name(mailbox, item.folder);
          LowerName name(shown);
          return names_have(select.names, name);
        }
      },
      rule.select);
}

bool is_unsafe(UChar32 c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '"':
    case '#':
    case '%':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_device_name(std::string_view segment) noexcept {
  // Only the part before the first dot counts: con.txt has the stem con and matches CON, while
  // console.txt has a stem of seven characters and matches nothing.
  const std::string_view stem = segment.substr(0, segment.find('.'));
  std::array<char, 4> up{};
  if (stem.size() == 3 || stem.size() == 4) {
    for (std::size_t i = 0; i < stem.size(); ++i) {
      const char c = stem[i];
      up[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    }
  }
  const std::string_view u(up.data(), stem.size() <= 4 ? stem.size() : 0);
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL") return true;
  return u.size() == 4 && (u.substr(0, 3) == "COM" || u.substr(0, 3) == "LPT") && u[3] >= '0' &&
         u[3] <= '9';
}

// The segment without leading and trailing dots and blanks.
std::string_view trim_dots_blanks(std::string_view s) noexcept {
  const auto edge = [](char c) { return c == '.' || c == ' '; };
  while (!s.empty() && edge(s.front())) s.remove_prefix(1);
  while (!s.empty() && edge(s.back())) s.remove_suffix(1);
  return s;
}

// Byte length of the first `count` characters of well-formed UTF-8.
std::size_t prefix_bytes(std::string_view s, std::size_t count) noexcept {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < s.size(); ++n) {
    UChar32 c = 0;
    std::int32_t at = static_cast<std::int32_t>(i);
    U8_NEXT(s.data(), at, static_cast<std::int32_t>(s.size()), c);
    i = static_cast<std::size_t>(at);
  }
  return i;
}

}  // namespace

std::string folder_display_name(const mail::Mailbox& mailbox, const proto::FolderRef& folder) {
  using F = proto::FolderRef;
  // Rules match folders by these texts, so a changed text changes which rules apply. A user folder
  // with no entry in the metadata is called Folder, and an unknown number falls to Inbox.
  switch (folder.number) {
    case F::kSent:
      return "Sent";
    case F::kDrafts:
      return "Drafts";
    case F::kOutbox:
      return "Outbox";
    case F::kArchive:
      return "Archive";
    case F::kTrash:
      return "Trash";
    case F::kUser: {
      if (!mailbox.meta) return "Folder";
      const auto it = mailbox.meta->folders.find(folder.node);
      return it == mailbox.meta->folders.end() ? std::string("Folder") : it->second.name;
    }
    case F::kSupport:
      return "Support";
    case F::kSpam:
      return "Spam";
    default:
      return "Inbox";
  }
}

bool list_has_name(std::span<const std::string_view> names, std::string_view name) {
  LowerName lower(name);
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view entry) { return lower.matches(entry); });
}

OffsiteSelector::OffsiteSelector(std::span<const proto::OffsiteRule> rules,
                                 const mail::Mailbox& mailbox) {
  using F = proto::FolderRef;
  static const proto::MailboxMeta kNoMeta{};
  const proto::MailboxMeta& meta = mailbox.meta ? *mailbox.meta : kNoMeta;
  for (const auto& [number, folder] : meta.folders) user_folders_.push_back(number);
  std::sort(user_folders_.begin(), user_folders_.end());
  // Slots 0 to 8 stand for the fixed folder numbers and slots from 9 on for the user's folders in
  // ascending order; three user folders make 12 slots.
  const std::size_t slots = 9 + user_folders_.size();
  // Row 0 serves received mail and row 1 sent mail. A score is 0 for no match, 1 for a copy
  // without attachments and 2 for one with them.
  for (auto& row : folder_best_) row.assign(slots, 0);
  // Zero marks a free place in the table, so a user folder numbered 0 rules the table out; slot_of
  // then searches the sorted user_folders_ instead.
  if (!user_folders_.empty() && user_folders_.front() != 0) {
    // At most half full: a look-up mostly reads one place.
    const std::size_t places = std::bit_ceil(std::max<std::size_t>(user_folders_.size() * 2, 8));
    // Five user folders give 10, rounded up to 16 places; 16 is two to the fourth, so the shift is
    // 28.
    folder_shift_ = 32 - static_cast<unsigned>(std::countr_zero(places));
    folder_slots_.assign(places, {0, 0});
    for (std::size_t i = 0; i < user_folders_.size(); ++i) {
      // A taken place sends the folder on to the next one, wrapping at the end; slot_of must probe
      // in the same order to find it.
      std::size_t at = folder_place(user_folders_[i]);
      while (folder_slots_[at].first != 0) at = (at + 1) & (places - 1);
      folder_slots_[at] = {user_folders_[i], static_cast<std::uint32_t>(9 + i)};
    }
  }
  std::map<std::uint32_t, std::array<std::uint8_t, 2>> labels;
  std::map<std::string_view, std::uint8_t, ShorterFirst> senders;
  const auto raise = [](std::uint8_t& best, std::uint8_t v) { best = std::max(best, v); };
  for (const proto::OffsiteRule& rule : rules) {
    const std::uint8_t v = rule.attachments ? 2 : 1;
    const bool dirs[2] = {rule.received, rule.sent};
    if (std::holds_alternative<proto::AllItems>(rule.select)) {
      for (int d = 0; d < 2; ++d)
        if (dirs[d])
          for (auto& best : folder_best_[d]) raise(best, v);
    } else if (const auto* l = std::get_if<proto::LabelSelection>(&rule.select)) {
      if (l->names.size() == 0) continue;
      const LoweredNames wanted(l->names);
      for (const auto& [number, label] : meta.labels)
        if (wanted.contains(label.name))
          for (int d = 0; d < 2; ++d)
            if (dirs[d]) raise(labels[number][d], v);
    } else if (const auto* f = std::get_if<proto::FolderSelection>(&rule.select)) {
      if (f->names.size() == 0) continue;
      const LoweredNames wanted(f->names);
      for (std::size_t slot = 0; slot < slots; ++slot) {
        // The kUser slot stands for user folders missing from the metadata, so it is tested under
        // the same fallback name that folder_display_name gives them.
        const std::string shown =
            slot == F::kUser ? std::string("Folder")
            : slot < 9       ? folder_display_name(mailbox, F::of(static_cast<std::uint32_t>(slot)))
                             : meta.folders.at(user_folders_[slot - 9]).name;
        if (!wanted.contains(shown)) continue;
        for (int d = 0; d < 2; ++d)
          if (dirs[d]) raise(folder_best_[d][slot], v);
      }
    } else if (rule.received) {
      // The other selections are dealt with above, so the rule holds a sender selection here.
      // Sender scores have no direction, since select consults them for received mail alone.
      for (const auto& id : std::get<proto::SenderSelection>(rule.select).user_ids)
        raise(senders[id.view()], v);
    }
  }
  // Copied out of ordered maps, so both lists are already sorted as the binary searches in select
  // require.
  label_best_.assign(labels.begin(), labels.end());
  sender_best_.assign(senders.begin(), senders.end());
  // Each sender length sets one bit: an id of 12 bytes sets bit 12, and lengths of 63 and more
  // share bit 63. A clear bit proves that no rule names a sender of that length.
  for (const auto& [sender, best] : sender_best_)
    sender_lengths_ |= std::uint64_t{1} << std::min<std::size_t>(sender.size(), 63);
}

[[gnu::always_inline]] inline std::size_t OffsiteSelector::slot_of(
    const proto::FolderRef& folder) const {
  if (folder.number != proto::FolderRef::kUser) return folder.number < 9 ? folder.number : 0;
  if (!folder_slots_.empty()) {
    const std::size_t mask = folder_slots_.size() - 1;
    // The loop ends because at least half of the places are free: it meets either the folder's
    // number or a zero.
    for (std::size_t at = folder_place(folder.node);; at = (at + 1) & mask) {
      const auto& [number, slot] = folder_slots_[at];
      if (number == folder.node) return slot;
      if (number == 0) return proto::FolderRef::kUser;
    }
  }
  const auto it = std::lower_bound(user_folders_.begin(), user_folders_.end(), folder.node);
  if (it == user_folders_.end() || *it != folder.node) return proto::FolderRef::kUser;
  return 9 + static_cast<std::size_t>(it - user_folders_.begin());
}

Selection OffsiteSelector::select(const proto::MailItem& item) const {
  // The sender lies a few cache lines after the origin and the folder: asked for now, its read
  // overlaps theirs.
  __builtin_prefetch(&item.sender);
  const bool received = item.origin == proto::MailOrigin::Received;
  if (!received && item.origin != proto::MailOrigin::Sent) return Selection::None;
  if (item.folder.number == proto::FolderRef::kDrafts ||
      item.folder.number == proto::FolderRef::kOutbox)
    return Selection::None;
  const int d = received ? 0 : 1;
  // The folder score is the start value; labels and then the sender can raise it but not lower it.
  // Once it is 2, the strongest result, both further searches are skipped.
  std::uint8_t best = folder_best_[d][slot_of(item.folder)];
  if (best < 2 && !label_best_.empty()) {
    for (std::uint32_t l : item.labels) {
      const auto it = std::lower_bound(label_best_.begin(), label_best_.end(), l,
                                       [](const auto& e, std::uint32_t x) { return e.first < x; });
      if (it != label_best_.end() && it->first == l) best = std::max(best, it->second[d]);
    }
  }
  if (best < 2 && received && item.sender &&
      (sender_lengths_ >> std::min<std::size_t>(item.sender->size(), 63) & 1) != 0) {
    // A sender whose length no rule has was answered above from the length kept in the item,
    // without reading its bytes; the others are searched by length, then bytes.
    const std::string_view sender = *item.sender;
    const auto it = std::lower_bound(
        sender_best_.begin(), sender_best_.end(), sender,
        [](const auto& e, std::string_view x) { return ShorterFirst{}(e.first, x); });
    if (it != sender_best_.end() && it->first.size() == sender.size() && it->first == sender)
      best = std::max(best, it->second);
  }
  // The scores 0, 1 and 2 are cast straight to the enum, so None, WithoutAttachments and
  // WithAttachments must keep those values.
  return static_cast<Selection>(best);
}

Selection offsite_rules_select(std::span<const proto::OffsiteRule> rules,
                               const proto::MailItem& item, const mail::Mailbox& mailbox) {
  const bool received = item.origin == proto::MailOrigin::Received;
  const bool sent = item.origin == proto::MailOrigin::Sent;
  if (!received && !sent) return Selection::None;
  if (item.folder.number == proto::FolderRef::kDrafts ||
      item.folder.number == proto::FolderRef::kOutbox)
    return Selection::None;
  Selection out = Selection::None;
  for (const proto::OffsiteRule& rule : rules) {
    if (sent && !rule.sent) continue;
    if (received && !rule.received) continue;
    if (out == Selection::WithAttachments) break;
    // A rule without attachments cannot improve this result, but a later one with them can: a
    // plain match followed by a match with attachments ends as WithAttachments.
    if (out == Selection::WithoutAttachments && !rule.attachments) continue;
    if (!rule_matches(rule, item, mailbox, received)) continue;
    out = rule.attachments ? Selection::WithAttachments : Selection::WithoutAttachments;
  }
  return out;
}

std::vector<proto::Id16> offsite_local_deletions(
    std::span<const std::pair<proto::Id16, proto::OffsiteItem>> copies,
    const mail::Mailbox& mailbox, const DeletionInput& input, const RevisionOf& revision_of) {
  static const proto::PolicyDocument kDefaultPolicy{};
  const proto::PolicyDocument& policy = input.policy ? *input.policy : kDefaultPolicy;
  std::vector<proto::Id16> out;
  // A legal hold on the owner blocks every deletion, so the empty list is returned before any copy
  // is looked at.
  for (const auto& held : policy.retention.legal_hold)
    if (held.view() == input.owner) return out;
  const std::uint64_t copy_age = saturating_days(input.days);
  const std::uint64_t min_age = saturating_days(policy.retention.min_days.value_or(0));

  using Entry = std::pair<proto::Id16, proto::OffsiteItem>;
  const auto visit = [&](const Entry& entry) {
    const auto* stored = std::get_if<proto::OffsiteStored>(&entry.second.state);
    // With 30 days and a copy stored at second 1,000,000, the item becomes due at 3,592,000, that
    // second included.
    if (!stored || input.now < saturating_add(stored->stored_at, copy_age)) return;
    if (entry.second.target_digest != input.destination) return;
    const proto::MailItem* item = mail::mailbox_find(mailbox, entry.first);
    if (!item || item->starred || item->pinned || item->kept) return;
    // The policy's minimum age runs from the item's own date, not from the time of the copy, so
    // both periods must have passed. Even with no minimum, an item dated in the future is kept.
    if (input.now < saturating_add(item->date, min_age)) return;
    // Without a revision function nothing is deleted, because the copy cannot be shown to match
    // the item. An item whose revision differs from the copied one stays as well.
    if (!revision_of || revision_of(*item) != stored->revision) return;
    // Comparing with the last entry is enough because copies are visited in id order, which puts
    // repeats side by side.
    if (!out.empty() && out.back() == entry.first) return;  // a repeated record
    out.push_back(entry.first);
  };
  const mail::Id16Less less;
  const auto by_id = [&](const Entry& x, const Entry& y) { return less(x.first, y.first); };
  // Sorted input is walked in place; otherwise pointers are sorted, which spares copying the
  // entries. The result is in ascending id order either way.
  if (std::is_sorted(copies.begin(), copies.end(), by_id)) {
    for (const Entry& entry : copies) visit(entry);
  } else {
    std::vector<const Entry*> order;
    order.reserve(copies.size());
    for (const Entry& entry : copies) order.push_back(&entry);
    std::stable_sort(order.begin(), order.end(),
                     [&](const Entry* x, const Entry* y) { return by_id(*x, *y); });
    for (const Entry* entry : order) visit(*entry);
  }
  return out;
}

std::string safe_path_segment(std::string_view text) {
  std::string cut;
  cut.reserve(std::min<std::size_t>(text.size(), kSegmentMaxChars * 4));
  std::size_t i = 0;
  // The limit counts characters, not bytes, so 80 characters of four bytes each can give 320
  // bytes, the most that is reserved above.
  for (std::size_t n = 0; n < kSegmentMaxChars && i < text.size(); ++n) {
    const std::size_t start = i;
    UChar32 c = 0;
    std::int32_t at = static_cast<std::int32_t>(i);
    U8_NEXT(text.data(), at,
            static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX)), c);
    i = static_cast<std::size_t>(at);
    // U8_NEXT gives a negative value for ill-formed bytes; they become underscores as unsafe
    // characters do. So a/b:c turns into a_b_c, and cut is well-formed UTF-8, as prefix_bytes
    // needs.
    if (c < 0 || is_unsafe(c))
      cut.push_back('_');
    else
      cut.append(text.substr(start, i - start));
  }
  std::string out(trim_dots_blanks(cut));
  // A text of dots and blanks alone, or an empty one, would leave no name at all.
  if (out.empty()) return "_";
  if (is_device_name(out)) {
    // The mark keeps the segment within its 80 characters: its last character gives way.
    out.insert(out.begin(), '_');
    out.resize(prefix_bytes(out, kSegmentMaxChars));
    // The cut at 80 may leave a dot or blank at the end, so the text is trimmed again; the leading
    // underscore keeps it from becoming empty.
    out = std::string(trim_dots_blanks(out));
  }
  return out;
}

std::string rfc3339_utc(std::uint64_t seconds) {
  const std::uint64_t s = std::min(seconds, kRfc3339LastSecond);
  // An input of 90,061 seconds splits into day 1 and a rest of 3,661 seconds, written as 01:01:01.
  const std::uint64_t rest = s % kDay;
  const proto::civil::CivilDate date =
      proto::civil::civil_from_days(static_cast<std::int64_t>(s / kDay));
  char buf[32];
  const int n = std::snprintf(
      buf, sizeof buf, "%04lld-%02u-%02uT%02llu:%02llu:%02lluZ", static_cast<long long>(date.year),
      date.month, date.day, static_cast<unsigned long long>(rest / 3600),
      static_cast<unsigned long long>(rest / 60 % 60), static_cast<unsigned long long>(rest % 60));
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace vantrel::api::offsite
