/*
 * Turns a request about mail into a change of the mailbox in memory and keeps what is needed to
 * take it back. The target is resolved to message ids and the action to one operation; both can
 * fail before any item is altered. Applying the operation yields the earlier items as an undo
 * record, together with the ids whose search documents must be refreshed. UndoLog keeps such
 * records under numeric tokens for a limited time, and a record taken from it can be written back.
 */
#include "vantrel/api/mail/mail_actions.hpp"

#include <algorithm>
#include <set>
#include <type_traits>
#include <utility>

#include "vantrel/ipc/mail/place.hpp"
#include "vantrel/mail/mailbox/list_views.hpp"
#include "vantrel/mail/mailbox/thread_index.hpp"

namespace vantrel::api {

namespace {

using proto::FolderRef;
using proto::Id16;

bool star_or_pin(const ipc::MailAction& a) noexcept {
  return std::holds_alternative<ipc::action::Star>(a) ||
         std::holds_alternative<ipc::action::Pin>(a);
}

// The conversations a place lists.
std::vector<Id16> conversations_of(mail::Mailbox& mailbox, const ListSelector& place) {
  std::vector<Id16> out;
  const auto& views = mail::list_views(mailbox);
  // Labels and folders have ready slot lists, and their conversations keep that list's order. For
  // a view each thread is tested through its members, and one member in scope is enough.
  if (place.kind != ListSelector::Kind::View) {
    const auto key = place.kind == ListSelector::Kind::Label ? mail::label_list_key(place.label)
                                                             : mail::folder_list_key(place.folder);
    if (const auto* slots = mail::list_slots(views, key)) {
      for (auto slot : *slots) out.push_back(views.entries[slot].thread_id);
    }
    return out;
  }
  for (const auto& [thread, slot] : views.by_thread) {
    const auto& e = views.entries[slot];
    for (const auto& m : e.members) {
      const auto* it = mail::mailbox_find(mailbox, m);
      if (it != nullptr && message_in_scope(*it, place)) {
        out.push_back(e.thread_id);
        break;
      }
    }
  }
  // Sorting by id makes the answer independent of the order in which by_thread is walked.
  std::sort(out.begin(), out.end(), mail::Id16Less{});
  return out;
}

}  // namespace

std::expected<std::vector<Id16>, MailKind> resolve_action_target(mail::Mailbox& mailbox,
                                                                 const ipc::Target& target,
                                                                 const ipc::MailAction& action) {
  if (auto checked = ipc::check_target(target); !checked) return std::unexpected(checked.error());
  std::optional<ListSelector> scope;
  // An explicit scope wins over all. When only all is given, that place also serves as the scope,
  // so a narrowing action on a whole folder leaves alone the members filed elsewhere.
  if (const auto& key = target.scope ? target.scope : target.all) {
    auto s = resolve_list_selector(mailbox, *key);
    if (!s) return std::unexpected(s.error());
    scope = *s;
  }
  std::vector<Id16> conversations;
  for (const auto& text : target.conversations) {
    auto id = parse_id_text(text);
    if (!id) return std::unexpected(id.error());
    conversations.push_back(*id);
  }
  if (target.all) {
    auto all = resolve_list_selector(mailbox, *target.all);
    if (!all) return std::unexpected(all.error());
    // The Scheduled view cannot be acted on as a whole; this tests target.all only, not a scope.
    if (all->kind == ListSelector::Kind::View && all->view == MailViewKind::Scheduled)
      return std::unexpected(MailKind::InvalidSetting);
    auto listed = conversations_of(mailbox, *all);
    conversations.insert(conversations.end(), listed.begin(), listed.end());
  }
  std::vector<Id16> out;
  // The set drops repeats while out keeps the order of first mention: a conversation holding A and
  // B, followed by message B named directly, gives A, B.
  std::set<Id16, mail::Id16Less> seen;
  auto add = [&](const Id16& id) {
    if (seen.insert(id).second) out.push_back(id);
  };
  const bool narrows = ipc::action_narrows(action);
  // The thread index is built on first use after a change: a target of messages alone never
  // needs it.
  const mail::ThreadIndex* index = conversations.empty() ? nullptr : &mail::thread_index(mailbox);
  // index is null only when conversations is empty, and then this loop does not run.
  for (const auto& c : conversations) {
    auto it = index->thread_members.find(c);
    if (it == index->thread_members.end()) {
      // An id without a thread entry is taken as a single message and added without the scope
      // test. One unknown id fails the whole request.
      if (mail::mailbox_find(mailbox, c) == nullptr) return std::unexpected(MailKind::NotFound);
      add(c);
      continue;
    }
    std::vector<const proto::MailItem*> members;
    for (const auto& m : it->second) {
      const auto* item = mail::mailbox_find(mailbox, m);
      if (item == nullptr) continue;
      if (narrows && scope && !message_in_scope(*item, *scope)) continue;
      members.push_back(item);
    }
    // Star and pin mark one message per conversation, the latest, while other actions reach each
    // collected member. If the scope left no members, the conversation adds nothing.
    if (star_or_pin(action)) {
      const proto::MailItem* latest = nullptr;
      for (const auto* m : members) {
        // Equal dates are settled by the greater id, so the choice does not depend on member
        // order. Of members dated 5, 9 and 9, the one at 9 with the greater id is taken.
        if (latest == nullptr || m->date > latest->date ||
            (m->date == latest->date && mail::Id16Less{}(latest->id, m->id)))
          latest = m;
      }
      if (latest != nullptr) add(latest->id);
      continue;
    }
    for (const auto* m : members) add(m->id);
  }
  for (const auto& text : target.messages) {
    // Messages named directly skip the scope test. A malformed id is reported as NotFound here,
    // whereas a malformed conversation id returns the parser's own error.
    auto id = parse_id_text(text);
    if (!id || mail::mailbox_find(mailbox, *id) == nullptr)
      return std::unexpected(MailKind::NotFound);
    add(*id);
  }
  return out;
}

std::expected<mail::ItemAction, MailKind> action_operation(const mail::Mailbox& mailbox,
                                                           const ipc::MailAction& action,
                                                           std::uint64_t now) {
  using K = mail::ItemAction::Kind;
  using mail::ItemAction;
  // Accepts a key only if it parses as a label place and that label exists in the mailbox's meta;
  // without meta, no label is found.
  auto label_of = [&](const std::string& key) -> std::expected<std::uint32_t, MailKind> {
    const auto place = ipc::parse_place_key(key);
    if (!place || place->kind != ipc::PlaceKind::Label || mailbox.meta == nullptr ||
        !mailbox.meta->labels.contains(place->number))
      return std::unexpected(MailKind::NotFound);
    return place->number;
  };
  // There is no return after the last branch, so an action type added to the variant needs a
  // branch of its own here.
  return std::visit(
      [&](const auto& a) -> std::expected<ItemAction, MailKind> {
        using A = std::decay_t<decltype(a)>;
        namespace act = ipc::action;
        if constexpr (std::is_same_v<A, act::MarkRead>) return ItemAction::set(K::SetRead, true);
        if constexpr (std::is_same_v<A, act::MarkUnread>) return ItemAction::set(K::SetRead, false);
        if constexpr (std::is_same_v<A, act::Star>) return ItemAction::set(K::SetStarred, true);
        if constexpr (std::is_same_v<A, act::Unstar>) return ItemAction::set(K::SetStarred, false);
        if constexpr (std::is_same_v<A, act::Pin>) return ItemAction::set(K::SetPinned, true);
        if constexpr (std::is_same_v<A, act::Unpin>) return ItemAction::set(K::SetPinned, false);
        if constexpr (std::is_same_v<A, act::Keep>) return ItemAction::set(K::SetKept, true);
        if constexpr (std::is_same_v<A, act::Unkeep>) return ItemAction::set(K::SetKept, false);
        if constexpr (std::is_same_v<A, act::AddLabel> || std::is_same_v<A, act::RemoveLabel>) {
          auto l = label_of(a.label);
          if (!l) return std::unexpected(l.error());
          return ItemAction::label_action(
              std::is_same_v<A, act::AddLabel> ? K::AddLabel : K::RemoveLabel, *l);
        }
        if constexpr (std::is_same_v<A, act::Move>) {
          auto f = resolve_folder_selector(mailbox, a.folder);
          if (!f) return std::unexpected(f.error());
          // Drafts and Outbox are refused as destinations. A move to Archive or Trash becomes the
          // dedicated operation, so it acts just like the Archive or Trash action.
          if (f->number == FolderRef::kDrafts || f->number == FolderRef::kOutbox)
            return std::unexpected(MailKind::InvalidSetting);
          if (f->number == FolderRef::kArchive) return ItemAction::of(K::Archive);
          if (f->number == FolderRef::kTrash) return ItemAction::of(K::Trash);
          return ItemAction::move(*f);
        }
        if constexpr (std::is_same_v<A, act::Archive>) return ItemAction::of(K::Archive);
        if constexpr (std::is_same_v<A, act::Trash>) return ItemAction::of(K::Trash);
        if constexpr (std::is_same_v<A, act::Restore>) return ItemAction::of(K::Restore);
        if constexpr (std::is_same_v<A, act::Snooze>) {
          // The first test also protects the unsigned subtraction in the second. A time equal to
          // now is refused; one exactly kSnoozeMaxAheadSecs ahead is accepted.
          if (a.until <= now || a.until - now > kSnoozeMaxAheadSecs)
            return std::unexpected(MailKind::InvalidSetting);
          return ItemAction::snooze(a.until);
        }
        if constexpr (std::is_same_v<A, act::Unsnooze>) return ItemAction::of(K::Unsnooze);
      },
      action);
}

std::expected<AppliedAction, MailKind> snapshot_and_apply(mail::Mailbox& mailbox,
                                                          std::span<const Id16> ids,
                                                          const mail::ItemAction& op) {
  // The copies must be taken before the operation runs, because they are the only record of the
  // earlier state. Ids not in the mailbox are skipped.
  std::vector<proto::MailItem> before;
  before.reserve(ids.size());
  for (const auto& id : ids) {
    if (const auto* it = mail::mailbox_find(mailbox, id)) before.push_back(*it);
  }
  auto r = mail::apply_item_action(mailbox, ids, op);
  if (!r) return std::unexpected(r.error());
  AppliedAction out;
  out.changed = *r;
  for (auto& item : before) {
    const auto* now = mail::mailbox_find(mailbox, item.id);
    // Only items that really differ enter the undo record: if three messages are marked read and
    // one comes out unchanged, two are kept. An item that is gone is left out as well.
    if (now == nullptr || *now == item) continue;
    if (search_document_changed(item, *now)) out.refiled.push_back(item.id);
    // The move comes last because the line above still reads the item.
    out.undo.before.push_back(std::move(item));
  }
  return out;
}

// Folder and date are the fields compared, so a change of the read mark, star or labels alone asks
// for no new search document.
bool search_document_changed(const proto::MailItem& before, const proto::MailItem& after) noexcept {
  return !(before.folder == after.folder) || before.date != after.date;
}

std::uint64_t restore_undo_record(mail::Mailbox& mailbox, const UndoRecord& record,
                                  std::vector<Id16>* refiled) {
  std::vector<Id16> ids;
  for (const auto& item : record.before) {
    const auto* now = mail::mailbox_find(mailbox, item.id);
    // Undo does not bring back a message that has left the mailbox, and an item already in its
    // earlier state is not counted.
    if (now == nullptr || *now == item) continue;
    if (refiled != nullptr && search_document_changed(*now, item)) refiled->push_back(item.id);
    // The whole earlier item is written, so changes made to it since the action are reverted too.
    // The search comparison has to come first, while the current state can still be read.
    mail::write_item(mailbox, item);
    ids.push_back(item.id);
  }
  // One refresh after the loop covers all restored items, so the views are not rebuilt per
  // message.
  if (!ids.empty()) mail::refresh_views(mailbox, ids);
  return ids.size();
}

std::string UndoLog::push(UndoRecord record, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  const std::uint64_t token = next_++;
  // Entries stay in push order, so trimming from the front drops the oldest once there are more
  // than kUndoEntriesMax.
  entries_.push_back({token, now, std::move(record)});
  while (entries_.size() > kUndoEntriesMax) entries_.pop_front();
  return std::to_string(token);
}

std::optional<UndoRecord> UndoLog::take(std::string_view token, std::uint64_t now) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  // UINT64_MAX has 20 digits, so a longer token is refused before any parsing.
  if (token.empty() || token.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, a next digit of 5
    // gives exactly UINT64_MAX and passes, while 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->token != value) continue;
    // If the clock has gone back behind the push time, the entry counts as expired and the
    // subtraction does not wrap. An age of exactly kUndoLifetimeSecs is already too old.
    const bool live = now >= it->at && now - it->at < kUndoLifetimeSecs;
    auto record = std::move(it->record);
    // The entry is erased whether live or expired, so a token works at most once. The record is
    // moved out first because erase destroys it.
    entries_.erase(it);
    if (!live) return std::nullopt;
    return record;
  }
  return std::nullopt;
}

void UndoLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace vantrel::api

namespace vantrel::api {

std::vector<proto::Id16> open_unread(mail::Mailbox& mailbox, const proto::Id16& id) {
  std::vector<proto::Id16> members;
  const auto& index = mail::thread_index(mailbox);
  // The id may name a conversation or a single message; one without a thread entry is treated as a
  // list of itself.
  if (auto it = index.thread_members.find(id); it != index.thread_members.end()) {
    members = it->second;
    // Sorting works on a copy, so the member order in the shared index is untouched.
    mail::sort_thread_members(mailbox, members);
  } else {
    members.push_back(id);
  }
  std::vector<proto::Id16> out;
  for (const auto& m : members) {
    const auto* item = mail::mailbox_find(mailbox, m);
    if (item != nullptr && !item->read) out.push_back(m);
  }
  return out;
}

}  // namespace vantrel::api
