/*
 * Merges signed ops into one device's sync state, so that devices holding the same ops settle on
 * the same winners. Local writes are stamped and signed, received ones are verified and checked
 * against the present time, and both then go through `detail::apply_op`, which compares stamps and
 * updates entries, tombstones, the map index and the log together. A key keeps its greatest stamp,
 * while a deletion beats the writes to its map whatever their stamps. The readers at the end look
 * up winners in `entries` and fetch their values from the log.
 */
#include "vantrel/sync/merge.hpp"

#include <algorithm>

#include "op_log.hpp"

namespace vantrel::sync {

namespace {

using detail::drop_op;
using detail::keep_op;

SyncEntry entry_of(const SyncOp& op) { return {op.time(), op.counter(), op.replica(), op.op_id()}; }

}  // namespace

// Two changes compete only when they give the same key. The flag is part of its key, so starring
// an item never overwrites its read state. A recipient status is keyed by message and recipient
// without the device, so reports from two devices about one recipient compete for one entry.
// ItemRemoved has no key and answers the map it deletes.
ChangeTarget sync_key_of(const SyncChange& c) {
  using namespace change;
  return std::visit(
      [](const auto& v) -> ChangeTarget {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ItemMeta>)
          return SyncKey(key::ItemMeta{v.item_id});
        else if constexpr (std::is_same_v<T, ItemFlag>)
          return SyncKey(key::ItemFlag{v.item_id, v.flag});
        else if constexpr (std::is_same_v<T, ItemFolder>)
          return SyncKey(key::ItemFolder{v.item_id});
        else if constexpr (std::is_same_v<T, ItemRemoved>)
          return DeletedMap{v.item_id};
        else if constexpr (std::is_same_v<T, RetentionRuleValue>)
          return SyncKey(key::RetentionRuleValue{v.rule_id});
        else if constexpr (std::is_same_v<T, ContactEntry>)
          return SyncKey(key::ContactEntry{v.key});
        else if constexpr (std::is_same_v<T, ContactKeysEntry>)
          return SyncKey(key::ContactKeysEntry{v.key});
        else if constexpr (std::is_same_v<T, PathValue>)
          return SyncKey(key::PathValue{v.key});
        else if constexpr (std::is_same_v<T, SentCopy>)
          return SyncKey(key::SentCopy{v.message_id});
        else if constexpr (std::is_same_v<T, RecipientStatus>)
          return SyncKey(key::RecipientStatus{v.message_id, v.recipient});
        else if constexpr (std::is_same_v<T, ItemLabels>)
          return SyncKey(key::ItemLabels{v.item_id});
        else if constexpr (std::is_same_v<T, ItemSnooze>)
          return SyncKey(key::ItemSnooze{v.item_id});
        else if constexpr (std::is_same_v<T, ItemAttachmentsRemoved>)
          return SyncKey(key::ItemAttachmentsRemoved{v.item_id});
        else
          return SyncKey(key::DraftRecord{v.draft_id});
      },
      c);
}

// Picks out the keys that have a member called `id`; rule and text keys have none, so no deletion
// reaches them. Renaming that member in a key type would silently detach its entries from map
// deletion.
std::optional<Id16> sync_key_map_id(const SyncKey& k) {
  return std::visit(
      [](const auto& v) -> std::optional<Id16> {
        if constexpr (requires { v.id; })
          return v.id;
        else
          return std::nullopt;
      },
      k);
}

std::optional<Id16> sync_entry_id(const SyncChange& change) {
  const ChangeTarget t = sync_key_of(change);
  if (const auto* d = std::get_if<DeletedMap>(&t)) return d->map_id;
  return sync_key_map_id(std::get<SyncKey>(t));
}

ApplyOutcome sync_apply_op(SyncState& state, SyncOpRef op) {
  return detail::apply_op(state, std::move(op), detail::Rows::Track);
}

// The log holds just the winning ops, so each path that replaces a winner drops the old op before
// keeping the new one. `o` refers into `op`, so whatever is read from it must be read before the
// final move.
ApplyOutcome detail::apply_op(SyncState& state, SyncOpRef op, Rows rows) {
  const SyncOp& o = *op;
  // An id past the greatest in the log is not in it: loading, which applies in id order, never
  // searches the log.
  const bool past_last = state.ops.empty() || std::prev(state.ops.end())->first < o.op_id();
  // An op that lost earlier is no longer in the log and passes this test again; the stamp
  // comparisons below then refuse it once more.
  if (!past_last && state.ops.contains(o.op_id())) return ApplyOutcome::no_effect();

  const ClockStamp at{o.time(), o.counter()};
  // Raised before the outcome is known, because a losing op has been seen too: without this, a
  // peer comparing vectors would keep sending it.
  detail::raise_vector(state, o.replica(), at);
  // Keeps later local stamps above everything applied. After an op at time 5000, a local write at
  // 4500 is stamped 5000 with the next counter.
  if (at > state.clock()) {
    state.clock_time = at.time;
    state.clock_counter = at.counter;
    state.dirty = true;
  }

  const OpStamp stamp = op_stamp(o);
  ChangeTarget target = sync_key_of(o.change());

  if (auto* del = std::get_if<DeletedMap>(&target)) {
    const Id16 map = del->map_id;
    if (state.pruned.contains(map)) return ApplyOutcome::no_effect();
    auto tomb = state.tombstones.find(map);
    const bool had = tomb != state.tombstones.end();
    if (had) {
      // Between two deletions of one map the earlier stamp is kept, the reverse of entries. With a
      // deletion at 50 kept, one at 70 changes nothing and one at 40 replaces it.
      if (tomb->second.stamp() <= stamp) return ApplyOutcome::no_effect();
      drop_op(state, tomb->second.op_id, rows);
    }
    state.tombstones.insert_or_assign(map, entry_of(o));
    // The map's entries go along with their ops, and the index goes last since the loop walks it.
    if (auto idx = state.map_index.find(map); idx != state.map_index.end()) {
      for (const SyncKey& k : idx->second) {
        if (auto e = state.entries.find(k); e != state.entries.end()) {
          drop_op(state, e->second.op_id, rows);
          state.entries.erase(e);
        }
      }
      state.map_index.erase(idx);
    }
    keep_op(state, std::move(op), rows);
    // Replacing a deletion by an earlier one changes the log, but the map was gone already, so it
    // is reported as no effect.
    return had ? ApplyOutcome::no_effect() : ApplyOutcome::map_deleted(map);
  }

  SyncKey& k = std::get<SyncKey>(target);
  const std::optional<Id16> map = sync_key_map_id(k);
  // Stamps are not compared here: a write newer than the deletion is refused as well, so a deleted
  // map cannot come back.
  if (map && (state.tombstones.contains(*map) || state.pruned.contains(*map))) {
    return ApplyOutcome::no_effect();
  }
  auto e = state.entries.lower_bound(k);
  if (e != state.entries.end() && e->first == k) {
    // An equal stamp loses too, so the entry already in place stays.
    if (e->second.stamp() >= stamp) return ApplyOutcome::no_effect();
    drop_op(state, e->second.op_id, rows);
    e->second = entry_of(o);
  } else {
    // The index needs its own copy of the key before the next line moves it away.
    if (map) state.map_index[*map].insert(k);
    state.entries.emplace_hint(e, std::move(k), entry_of(o));
  }
  keep_op(state, std::move(op), rows);
  return ApplyOutcome::applied();
}

SyncResult<ApplyOutcome> sync_admit_op(SyncState& state, SyncOpRef op, std::uint64_t now) {
  // With now at 1000, an op stamped 4600 passes and 4601 is refused. The test comes before any
  // change to the state, so a refused op cannot push the clock ahead. The saturating sum keeps the
  // limit from wrapping to a small number.
  if (op->time() > add_saturating(now, 3'600)) return std::unexpected(SyncError::from_future());
  return sync_apply_op(state, std::move(op));
}

SyncResult<ApplyOutcome> sync_merge_remote(SyncState& state, SyncOpRef op,
                                           const proto::HybridPublicKey* key, std::uint64_t now) {
  if (key == nullptr) return std::unexpected(SyncError::device_mismatch());
  if (auto v = verify_sync_op(*op, *key); !v) return std::unexpected(v.error());
  return sync_admit_op(state, std::move(op), now);
}

// Answers the op when it took effect, and nothing when the map is deleted or the op changed
// nothing.
SyncResult<std::optional<SyncOpRef>> sync_apply_local(SyncState& state, SyncChange change,
                                                      std::uint64_t now, const SyncSigner& signer) {
  if (const auto map = sync_entry_id(change)) {
    if (state.pruned.contains(*map)) return std::nullopt;
    if (state.tombstones.contains(*map) && !std::holds_alternative<change::ItemRemoved>(change)) {
      return std::nullopt;
    }
  }
  // The state's clock moves only when the op is applied, so a failed signing uses up no stamp and
  // the next attempt may get the same one.
  const ClockStamp at = clock_tick(state.clock_time, state.clock_counter, now);
  UnsignedOp op = sync_op_new(state.replica, at.time, at.counter, std::move(change));
  auto signed_op = signer(op);
  if (!signed_op) return std::unexpected(signed_op.error());
  // The signer is a callback, so its answer must carry exactly the body built here before it
  // enters the log.
  if (signed_op->body != op) return std::unexpected(SyncError::corrupt());
  auto ref = std::make_shared<const SyncOp>(std::move(*signed_op));
  const ApplyOutcome out = sync_apply_op(state, ref);
  if (out.kind == ApplyOutcome::Kind::NoEffect) return std::nullopt;
  return std::optional<SyncOpRef>(std::move(ref));
}

SyncResult<SyncValue> sync_value_bytes(ByteView bytes) {
  auto v = SyncValue::copy(bytes);
  if (!v) return std::unexpected(SyncError::oversize());
  return std::move(*v);
}

namespace {

// No value and an empty value differ: clearing a key that holds zero bytes still makes an op.
bool same_value(const std::optional<SyncValue>& current, const std::optional<ByteView>& next) {
  if (!current || !next) return !current && !next;
  return std::ranges::equal(current->view(), *next);
}

template <class Change>
SyncResult<std::optional<SyncOpRef>> set_value(SyncState& state, const SyncKey& k,
                                               std::optional<ByteView> value,
                                               std::function<Change(std::optional<SyncValue>)> make,
                                               std::uint64_t now, const SyncSigner& signer) {
  // Skips writes that would change nothing, which spares a stamp, a signature and a log row.
  // Clearing a key that was never set is such a write; clearing a set one makes an op without a
  // value, which stays as the key's winner.
  if (SyncOpRef current = sync_state_get(state, k)) {
    if (const auto* c = std::get_if<Change>(&current->change()); c && same_value(c->value, value)) {
      return std::nullopt;
    }
  } else if (!value) {
    return std::nullopt;
  }
  std::optional<SyncValue> owned;
  if (value) {
    auto v = sync_value_bytes(*value);
    if (!v) return std::unexpected(v.error());
    owned = std::move(*v);
  }
  return sync_apply_local(state, make(std::move(owned)), now, signer);
}

}  // namespace

// The 128-byte bound applies to prefix and name together: a prefix of 8 bytes leaves 120 for the
// name.
SyncResult<std::optional<SyncOpRef>> sync_set_named(SyncState& state, std::string_view prefix,
                                                    std::string_view name,
                                                    std::optional<ByteView> value,
                                                    std::uint64_t now, const SyncSigner& signer) {
  std::string joined;
  joined.reserve(prefix.size() + name.size());
  joined.append(prefix).append(name);
  auto text = SyncText::from(std::move(joined));
  if (!text) return std::unexpected(SyncError::oversize());
  return set_value<change::PathValue>(
      state, key::PathValue{*text}, value,
      [&](std::optional<SyncValue> v) {
        return change::PathValue{*text, std::move(v)};
      },
      now, signer);
}

SyncResult<std::optional<SyncOpRef>> sync_set_by_id(SyncState& state, const Id16& map_id,
                                                    std::optional<ByteView> value,
                                                    std::uint64_t now, const SyncSigner& signer) {
  // Checked before the value is copied, so an oversized value for a deleted map answers nothing
  // instead of Oversize.
  if (sync_map_deleted(state, map_id)) return std::nullopt;
  return set_value<change::DraftRecord>(
      state, key::DraftRecord{map_id}, value,
      [&](std::optional<SyncValue> v) {
        return change::DraftRecord{map_id, std::move(v)};
      },
      now, signer);
}

// Null means the key has no winning op; a cleared key still answers its op, whose value is absent.
SyncOpRef sync_state_get(const SyncState& state, const SyncKey& k) {
  auto e = state.entries.find(k);
  if (e == state.entries.end()) return nullptr;
  auto op = state.ops.find(e->second.op_id);
  return op == state.ops.end() ? nullptr : op->second.op;
}

// A copy, so the caller may apply ops while going through it.
std::vector<SyncKey> sync_map_keys(const SyncState& state, const Id16& map_id) {
  auto idx = state.map_index.find(map_id);
  if (idx == state.map_index.end()) return {};
  return {idx->second.begin(), idx->second.end()};
}

bool sync_map_deleted(const SyncState& state, const Id16& map_id) {
  return state.tombstones.contains(map_id) || state.pruned.contains(map_id);
}

// Keys sort by variant first, so the drafts form one run that starts at the least id. A null
// pointer reports a cleared draft. The visitor must not change the state: the walk holds an
// iterator into `entries`, and the pointer refers into the log's op.
void sync_visit_id_values(const SyncState& state,
                          const std::function<void(const Id16&, const SyncValue*)>& visit) {
  for (auto it = state.entries.lower_bound(SyncKey(key::DraftRecord{}));
       it != state.entries.end() && std::holds_alternative<key::DraftRecord>(it->first); ++it) {
    const Id16& id = std::get<key::DraftRecord>(it->first).id;
    if (sync_map_deleted(state, id)) continue;
    auto op = state.ops.find(it->second.op_id);
    if (op == state.ops.end() || !op->second.op) continue;
    if (const auto* c = std::get_if<change::DraftRecord>(&op->second.op->change()))
      visit(id, c->value ? &*c->value : nullptr);
  }
}

std::vector<std::pair<Id16, std::optional<SyncValue>>> sync_id_values(const SyncState& state) {
  std::vector<std::pair<Id16, std::optional<SyncValue>>> out;
  sync_visit_id_values(state, [&](const Id16& id, const SyncValue* value) {
    out.emplace_back(id, value ? std::optional<SyncValue>(*value) : std::nullopt);
  });
  return out;
}

std::vector<std::pair<std::string, std::optional<SyncValue>>> sync_named_values(
    const SyncState& state, std::string_view prefix) {
  std::vector<std::pair<std::string, std::optional<SyncValue>>> out;
  auto start = SyncText::copy(prefix);
  if (!start) return out;  // no key text is longer than 128 bytes
  // A prefix sorts before every longer text that begins with it, so the matches form one run from
  // here. For "app/", the keys "app/a" and "app/b" are answered as "a" and "b", and "mail/meta"
  // ends the walk.
  for (auto it = state.entries.lower_bound(SyncKey(key::PathValue{*start}));
       it != state.entries.end() && std::holds_alternative<key::PathValue>(it->first); ++it) {
    const std::string_view text = std::get<key::PathValue>(it->first).text.view();
    if (!text.starts_with(prefix)) break;
    const SyncOpRef op = sync_state_get(state, it->first);
    if (!op) continue;
    if (const auto* c = std::get_if<change::PathValue>(&op->change())) {
      out.emplace_back(std::string(text.substr(prefix.size())), c->value);
    }
  }
  return out;
}

}  // namespace vantrel::sync
