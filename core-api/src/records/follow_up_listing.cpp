/*
 * Builds the list of watched messages that still wait for an answer. A first pass over the mailbox
 * finds the latest received time of each conversation; a second, over the follow-ups, looks up
 * each message and shows it or, if it is gone or answered, reports its key as stale. Nothing is
 * removed here: the caller gets both lists.
 */
#include "vantrel/api/records/follow_up_listing.hpp"

#include <algorithm>

#include <unordered_map>

#include "vantrel/proto/text/hex_digit.hpp"
#include "vantrel/proto/text/id_text.hpp"

#include "vantrel/mail/mailbox/thread_index.hpp"

namespace vantrel::api::records {

namespace {

// Two hex digits make one byte: "1f" gives 1 * 16 + 15 = 31.
std::optional<proto::Id16> id_of_key(const std::string& key) {
  if (key.size() != 32) return std::nullopt;
  proto::Id16 id{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = proto::hex_digit_value(key[2 * i]), lo = proto::hex_digit_value(key[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

bool blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// The shard is picked by the id's first byte, so `shards` needs a slot for every byte value. The
// pointer leads into the shard and is valid only as long as that is.
const proto::MailItem* find_in(const FollowUpMailboxView& view, const proto::Id16& id) {
  const auto& shard = view.shards[id[0]];
  if (!shard) return nullptr;
  auto it = shard->find(id);
  return it == shard->end() ? nullptr : &it->second;
}

}  // namespace

FollowUpMailboxView follow_up_view_of(
    const MailboxSnapshot& snapshot,
    std::map<proto::Id16, FollowUpHeader, mail::Id16Less> headers) {
  return FollowUpMailboxView{snapshot.shards, std::move(headers)};
}

FollowUpListing follow_up_list_job(const FollowUpMailboxView& view,
                                   const proto::FollowUps& follow_ups, std::uint64_t now) {
  FollowUpListing out;
  if (follow_ups.entries.empty()) return out;
  // Each conversation's latest received time, over every message of the mailbox once.
  std::size_t count = 0;
  for (const auto& shard : view.shards)
    if (shard) count += shard->size();
  std::unordered_map<proto::Id16, std::uint64_t, mail::Id16Hash, mail::Id16Eq> latest_received;
  latest_received.reserve(count);
  for (const auto& shard : view.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) {
      if (item.origin != proto::MailOrigin::Received) continue;
      auto [it, inserted] = latest_received.try_emplace(mail::conversation_id_of(item), item.date);
      if (!inserted && it->second < item.date) it->second = item.date;
    }
  }

  for (const auto& [key, follow_up] : follow_ups.entries) {
    if (follow_up.flag) continue;  // cleared
    const auto id = id_of_key(key);
    // A key that is not an id is passed over and not reported as stale.
    if (!id) continue;
    const auto* item = find_in(view, *id);
    if (!item) {
      out.stale.push_back(key);
      continue;
    }
    const auto conversation = mail::conversation_id_of(*item);
    // A message dated 100 is stale once its conversation has mail received at 150; with the latest
    // received at 100 or before, it stays.
    if (auto it = latest_received.find(conversation);
        it != latest_received.end() && it->second > item->date) {
      out.stale.push_back(key);
      continue;
    }
    ipc::FollowUpView shown;
    shown.message_id = key;
    shown.conversation_id = proto::id16_to_hex(conversation);
    shown.sent = item->date;
    shown.due = follow_up.due;
    shown.is_due = now >= follow_up.due;
    // The headers may lack this id; the entry is still shown, with no subject or recipients.
    if (auto h = view.headers.find(*id); h != view.headers.end()) {
      shown.subject = h->second.subject;
      for (const auto* list : {&h->second.to, &h->second.cc})
        for (const auto& r : *list) shown.to.push_back(blank(r.name) ? r.address : r.name);
    }
    out.shown.push_back(std::move(shown));
  }
  // Soonest due first, then earliest sent; the stable sort leaves full ties in the order of the
  // entries.
  std::stable_sort(out.shown.begin(), out.shown.end(),
                   [](const ipc::FollowUpView& a, const ipc::FollowUpView& b) {
                     if (a.due != b.due) return a.due < b.due;
                     return a.sent < b.sent;
                   });
  return out;
}

}  // namespace vantrel::api::records
