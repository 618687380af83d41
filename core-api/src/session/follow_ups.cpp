#include "vantrel/api/session/follow_ups.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/api/records/follow_up_listing.hpp"
#include "vantrel/api/session/errors.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/api/session/synced_records.hpp"
#include "vantrel/mail/delivery/engine_jobs.hpp"
#include "vantrel/mail/store/content_records.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::api {

using proto::ErrorKind;

namespace {

// The entry to drop when the record holds one too many, never `kept`: the cleared entry cleared
// longest ago, else the live entry due earliest; ties by the smaller key (the map's order).
std::map<std::string, proto::FollowUp>::iterator follow_up_eviction(proto::FollowUps& record,
                                                                    const std::string& kept) {
  auto victim = record.entries.end();
  auto earlier = [](const proto::FollowUp& a, const proto::FollowUp& b) {
    if (a.flag != b.flag) return a.flag;  // cleared before live
    return a.flag ? a.set_at < b.set_at : a.due < b.due;
  };
  for (auto it = record.entries.begin(); it != record.entries.end(); ++it) {
    if (it->first == kept) continue;
    if (victim == record.entries.end() || earlier(it->second, victim->second)) victim = it;
  }
  return victim;
}

std::uint64_t follow_up_due_limit(std::uint64_t now) noexcept {
  return now > std::numeric_limits<std::uint64_t>::max() - kFollowUpAheadMaxSecs
             ? std::numeric_limits<std::uint64_t>::max()
             : now + kFollowUpAheadMaxSecs;
}

proto::FollowUp follow_up_cleared(std::uint64_t now) noexcept {
  return proto::FollowUp{0, now, true};
}

std::vector<records::FollowUpRecipient> follow_up_recipients(const proto::MailPartyList& parties) {
  std::vector<records::FollowUpRecipient> out;
  for (const auto& p : parties.items())
    out.push_back({std::string(p.user_id.view()), std::string(p.display_name.view())});
  return out;
}

}  // namespace

void follow_ups_insert(proto::FollowUps& record, const std::string& key, proto::FollowUp entry) {
  // Each write of a key is later than the one it replaces, so that a merge with another device's
  // copy keeps it: a clear in the second of its set, or a set again in the second of its clear.
  // A key written again after its cleared entry left the record (to the removed map) is later
  // than that removal, and no longer removed.
  const auto after = [&entry](std::uint64_t s) {
    const std::uint64_t next = s == std::numeric_limits<std::uint64_t>::max() ? s : s + 1;
    entry.set_at = std::max(entry.set_at, next);
  };
  if (const auto it = record.entries.find(key); it != record.entries.end())
    after(it->second.set_at);
  if (const auto it = record.removed.find(key); it != record.removed.end()) {
    after(it->second);
    record.removed.erase(it);
  }
  record.entries.insert_or_assign(key, entry);
  while (record.entries.size() > kFollowUpsKept) {
    auto victim = follow_up_eviction(record, key);
    if (victim == record.entries.end()) break;
    // A cleared entry that leaves is kept as a removal, so another device's older copy of the
    // reminder does not come back; a live one that leaves only makes room.
    if (victim->second.flag) {
      auto [it, fresh] = record.removed.try_emplace(victim->first, victim->second.set_at);
      if (!fresh) it->second = std::max(it->second, victim->second.set_at);
    }
    record.entries.erase(victim);
  }
  proto::forget_oldest_removals(record.removed, proto::kFollowUpsMaxRemoved);
}

rt::awaitable<KindResult<void>> follow_up_set(SessionHandle session, std::string id_text,
                                              std::uint64_t due) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  const auto id = parse_id_text(id_text);
  if (!id) co_return std::unexpected(ErrorKind::NotFound);
  const std::uint64_t now = session_now_secs(*session);
  if (due <= now || due > follow_up_due_limit(now))
    co_return std::unexpected(ErrorKind::InvalidSetting);
  auto present = co_await mail::engine_job(
      session_engine(*session),
      [id = *id](mail::MailState& state, store::Store&,
                 const mail::StoreJobEnv&) -> std::expected<bool, mail::DeliveryError> {
        return mail::mailbox_find(state.mailbox, id) != nullptr;
      });
  if (!present) co_return std::unexpected(session_job_error_kind(present.error()));
  if (!*present) co_return std::unexpected(ErrorKind::NotFound);
  auto record = co_await load_follow_ups(*session);
  if (!record) co_return std::unexpected(record.error());
  follow_ups_insert(*record, proto::id16_to_hex(*id), proto::FollowUp{due, now, false});
  co_return co_await save_and_sync_record(*session, *record);
}

rt::awaitable<KindResult<void>> follow_up_clear(SessionHandle session, std::string id_text) {
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  const auto id = parse_id_text(id_text);
  if (!id) co_return std::unexpected(ErrorKind::NotFound);
  auto record = co_await load_follow_ups(*session);
  if (!record) co_return std::unexpected(record.error());
  const std::string key = proto::id16_to_hex(*id);
  auto it = record->entries.find(key);
  if (it == record->entries.end() || it->second.flag) co_return KindResult<void>{};
  follow_ups_insert(*record, key, follow_up_cleared(session_now_secs(*session)));
  co_return co_await save_and_sync_record(*session, *record);
}

rt::awaitable<KindResult<std::vector<ipc::FollowUpView>>> follow_ups_list(SessionHandle session) {
  using Views = std::vector<ipc::FollowUpView>;
  if (session == nullptr) co_return std::unexpected(ErrorKind::NotInitialized);
  auto record = co_await load_follow_ups(*session);
  if (!record) co_return std::unexpected(record.error());
  const bool any_live = std::any_of(record->entries.begin(), record->entries.end(),
                                    [](const auto& e) { return !e.second.flag; });
  if (!any_live) co_return Views{};
  const std::uint64_t now = session_now_secs(*session);
  // One job: the mailbox's shards by reference and the header of every live reminder's message
  // that can be loaded, then the listing over them.
  auto listed = co_await mail::engine_job(
      session_engine(*session),
      [&record, now](mail::MailState& state, store::Store& store, const mail::StoreJobEnv&)
          -> std::expected<records::FollowUpListing, mail::DeliveryError> {
        records::FollowUpMailboxView view;
        view.shards = state.mailbox.shards;
        for (const auto& [key, entry] : record->entries) {
          if (entry.flag) continue;
          const auto id = parse_id_text(key);
          if (!id || mail::mailbox_find(state.mailbox, *id) == nullptr) continue;
          auto loaded = mail::load_message_record(state.mailbox, store, *id);
          if (!loaded || !loaded->has_value()) continue;
          const proto::MessageContent& content = (**loaded).content;
          view.headers.emplace(*id, records::FollowUpHeader{std::string(content.subject.view()),
                                                            follow_up_recipients(content.to),
                                                            follow_up_recipients(content.cc)});
        }
        return records::follow_up_list_job(view, *record, now);
      });
  if (!listed) co_return std::unexpected(ErrorKind::Internal);
  if (!listed->stale.empty()) {
    for (const auto& key : listed->stale) follow_ups_insert(*record, key, follow_up_cleared(now));
    if (auto saved = co_await save_and_sync_record(*session, *record); !saved)
      co_return std::unexpected(saved.error());
  }
  co_return std::move(listed->shown);
}

}  // namespace vantrel::api
