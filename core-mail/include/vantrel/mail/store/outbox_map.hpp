#pragma once
// The outbox in memory: message id to its entry (record, recipients and reaches in index order,
// and the attachment lists behind a shared handle that is never changed in place), loaded once
// from the four outbox tables when the mail state opens and changed afterwards only after the
// transaction that changed the rows committed. The envelope reads and the lookups of the sender.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/crypto/delivery/message_seal.hpp"
#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/proto/delivery/outbox.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::mail {

using proto::Id16;
using OutboxAttachmentList = std::vector<proto::OutboxAttachment>;

struct OutboxEntry {
  proto::OutboxMessage record;
  std::vector<proto::OutboxRecipient> recipients;  // index order
  std::vector<proto::OutboxReach> reaches;         // one per recipient, same order
  std::shared_ptr<const OutboxAttachmentList> attachments;
  // The store's commit mark (`GroupCommit::committed()`) of the transaction that queued the
  // message in this run; 0 for an entry loaded from the store, which is durable already. What
  // the send pass sends of the message is durable once that commit is.
  std::uint64_t queued_commit = 0;
};

// The map by message id, with an index of it by recipient address: for each address, the
// messages that may still have a fanout-open recipient there (those that held their content key
// when they entered the map). Entries enter and leave through `insert_or_assign` and `erase`, which
// keep the index; any other way in (`operator[]`, `emplace`, `try_emplace`) leaves the index to
// be rebuilt on its next use. A message's recipient addresses and content key are fixed when it is
// queued: in place, a recipient's status and reach change and the content key can only be wiped,
// so an indexed message that lost its key is dropped from the index when a walk meets it.
class OutboxMap : public std::map<Id16, OutboxEntry> {
  using Base = std::map<Id16, OutboxEntry>;

 public:
  using Base::Base;

  template <class M>
  std::pair<iterator, bool> insert_or_assign(const Id16& id, M&& entry) {
    unindex(id);
    auto placed = Base::insert_or_assign(id, std::forward<M>(entry));
    index(id, placed.first->second);
    return placed;
  }
  size_type erase(const Id16& id) {
    unindex(id);
    return Base::erase(id);
  }
  iterator erase(const_iterator it) {
    unindex(it->first);
    return Base::erase(it);
  }
  iterator erase(iterator it) { return erase(const_iterator(it)); }
  void clear() noexcept {
    Base::clear();
    by_peer_.clear();
    stale_ = false;
  }
  OutboxEntry& operator[](const Id16& id) {
    stale_ = true;
    return Base::operator[](id);
  }
  template <class... A>
  std::pair<iterator, bool> emplace(A&&... a) {
    stale_ = true;
    return Base::emplace(std::forward<A>(a)...);
  }
  template <class... A>
  std::pair<iterator, bool> try_emplace(const Id16& id, A&&... a) {
    stale_ = true;
    return Base::try_emplace(id, std::forward<A>(a)...);
  }

  // Calls `f(peer)` for each address of the index, in address order, until it answers true;
  // the answer is whether it did. `f` may call `any_indexed` and `for_each_indexed`.
  template <class F>
  bool any_indexed_peer(F&& f) const {
    if (stale_) rebuild();
    for (const auto& [peer, ids] : by_peer_) {
      if (!ids.empty() && f(std::string_view(peer))) return true;
    }
    return false;
  }

  // Whether `pred(entry)` holds for an indexed message with a recipient at `peer`, tried in map
  // order up to the first that does.
  template <class F>
  bool any_indexed(std::string_view peer, F&& pred) const {
    if (stale_) rebuild();
    auto at = by_peer_.find(peer);
    if (at == by_peer_.end()) return false;
    for (auto id = at->second.begin(); id != at->second.end();) {
      auto it = find(*id);
      if (it == end() || !it->second.record.content_key) {
        id = at->second.erase(id);  // never fanout-open again
        continue;
      }
      if (pred(it->second)) return true;
      ++id;
    }
    return false;
  }

  // Calls `f(entry)` for each indexed message with a recipient at `peer`, in map order.
  template <class F>
  void for_each_indexed(std::string_view peer, F&& f) const {
    (void)any_indexed(peer, [&f](const OutboxEntry& entry) {
      f(entry);
      return false;
    });
  }

 private:
  void index(const Id16& id, const OutboxEntry& entry) const;
  void unindex(const Id16& id) const;
  void rebuild() const;

  mutable std::map<std::string, std::set<Id16>, std::less<>> by_peer_;
  mutable bool stale_ = false;
};

// The entry of a queued message, or null when the outbox does not hold it.
inline OutboxEntry* find_outbox_entry(OutboxMap& outbox, const Id16& id) {
  auto it = outbox.find(id);
  return it == outbox.end() ? nullptr : &it->second;
}

// A queued message's sealed content, ready for key packets: the envelope, a copy of the blind
// copies, the envelope's content digest and a copy of the content key (wiped when dropped).
using SealedContent = crypto::SealedContent;

// A recipient of a peer whose other devices are still to be served. Its device copies are read
// when a device is served, not carried here.
struct FanoutItem {
  Id16 message_id{};
  std::uint32_t index = 0;
  proto::RecipientKind kind = proto::RecipientKind::Visible;
  std::vector<Id16> reached;
  friend bool operator==(const FanoutItem&, const FanoutItem&) = default;
};

// A recipient is finished once delivered, read or cancelled (expired can be retried).
bool recipient_finished(const proto::RecipientStatus& status) noexcept;

// A recipient still waiting for its copy or being sent it.
bool unfinished_and_open(const proto::RecipientStatus& status) noexcept;

// The reach a recipient without an "outbox_reach" row has: the accepting device, if any, and
// done exactly when the recipient is finished.
proto::OutboxReach default_reach(const proto::OutboxRecipient& recipient);

// Reads every queued message. A listed row gone when read is skipped; a missing recipient row
// below the record's count is Store(Malformed("outbox recipient")); a payload that does not
// decode is Codec; missing attachment and reach rows read as empty and default.
MailResult<OutboxMap> load_outbox(store::Store& store);

// The envelope alone, from its blob or its row (outbox_envelope.hpp): NotAvailable (not queued),
// NoEnvelope (no blob id and no content key: wiped), Store(Malformed("outbox envelope")) for a
// missing blob or row, Codec for one that does not decode.
MailResult<proto::OutboxEnvelope> load_outbox_envelope_record(const OutboxMap& map,
                                                              store::Store& store,
                                                              const Id16& message_id);
// The same, also requiring the content key, with the digest and copies of key and blind copies.
MailResult<SealedContent> load_outbox_envelope(const OutboxMap& map, store::Store& store,
                                               const Id16& message_id);

// A new handle to the message's attachment lists; an empty list when it is not queued.
std::shared_ptr<const OutboxAttachmentList> outbox_attachments(const OutboxMap& map,
                                                               const Id16& message_id);
// Drops the entry, if any; no table is touched.
void outbox_forget(OutboxMap& map, const Id16& message_id);

// Whether the message's recipient at `index` still has devices to serve: the message holds its
// content key, the recipient is delivered or read, and its reach is not done.
bool fanout_open(const OutboxEntry& entry, std::size_t index) noexcept;

// Values picked from the outbox, each with its message's queued time and id, put in the sender's
// order: by queued time, then message id.
template <class T>
struct QueuedPick {
  std::uint64_t queued_at = 0;
  Id16 message_id{};
  T value;
};
template <class T>
std::vector<T> in_queue_order(std::vector<QueuedPick<T>> picks) {
  std::stable_sort(picks.begin(), picks.end(), [](const auto& a, const auto& b) {
    if (a.queued_at != b.queued_at) return a.queued_at < b.queued_at;
    return a.message_id < b.message_id;
  });
  std::vector<T> out;
  out.reserve(picks.size());
  for (auto& p : picks) out.push_back(std::move(p.value));
  return out;
}

// Calls `f(entry, index)` for each of the peer's recipients (address equal byte for byte) of the
// messages the index holds for it (those that hold their content key), in map order.
template <class F>
void for_each_peer_recipient(const OutboxMap& map, std::string_view peer, F&& f) {
  map.for_each_indexed(peer, [&](const OutboxEntry& entry) {
    for (std::size_t i = 0; i < entry.recipients.size(); ++i) {
      if (entry.recipients[i].address.view() == peer) f(entry, i);
    }
  });
}

// Calls `f(entry, index)` for each of the peer's recipients that is fanout-open, in map order.
template <class F>
void for_each_peer_fanout(const OutboxMap& map, std::string_view peer, F&& f) {
  for_each_peer_recipient(map, peer, [&](const OutboxEntry& entry, std::size_t i) {
    if (fanout_open(entry, i)) f(entry, i);
  });
}

// The peer's recipients (address equal byte for byte) that are delivered or read and whose reach
// is not done, of messages that still hold their content key; by queued time, then message id.
std::vector<FanoutItem> peer_fanout_pending(const OutboxMap& map, std::string_view peer);

}  // namespace vantrel::mail
