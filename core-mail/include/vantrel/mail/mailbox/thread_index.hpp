#pragma once
// The conversations of the mailbox: items are grouped by equal `message_id`s and by the ids their
// `in_reply_to` and `references` name (items of the mailbox, or ids no item has), through any
// chain of such links. A conversation is named by its `thread_id`, the smallest `message_id` of
// its items; this id keys the list views only (the reply tokens' conversation id is
// `conversation_id_of`, a different notion that keeps its own bytes).
//
// The index is the mailbox's `threads` cell: built from the whole mailbox on first read, kept by
// `update_thread_index` when one item arrives or is replaced without changing its links, and
// left unbuilt (with the list views) by every other change.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vantrel/mail/store/mailbox.hpp"

namespace vantrel::mail {

// Hashing and comparing ids as two 64-bit words, inline.
inline std::uint64_t id16_word(const Id16& id, std::size_t at) noexcept {
  std::uint64_t w = 0;
  std::memcpy(&w, id.data() + at, 8);
  return w;
}
struct Id16Hash {
  std::size_t operator()(const Id16& id) const noexcept {
    std::uint64_t x = id16_word(id, 0) ^ (id16_word(id, 8) * 0x9E3779B97F4A7C15ull);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return static_cast<std::size_t>(x);
  }
};
struct Id16Eq {
  bool operator()(const Id16& a, const Id16& b) const noexcept {
    return id16_word(a, 0) == id16_word(b, 0) && id16_word(a, 8) == id16_word(b, 8);
  }
};
// Bytewise order (the order of the two big-endian halves).
inline bool id16_less(const Id16& a, const Id16& b) noexcept {
  const std::uint64_t a0 = __builtin_bswap64(id16_word(a, 0)),
                      b0 = __builtin_bswap64(id16_word(b, 0));
  if (a0 != b0) return a0 < b0;
  return __builtin_bswap64(id16_word(a, 8)) < __builtin_bswap64(id16_word(b, 8));
}

template <class V>
using Id16Map = std::unordered_map<Id16, V, Id16Hash, Id16Eq>;

// A conversation's message ids and the ids it names that no item has, both ascending, unique.
struct ThreadLinks {
  std::vector<Id16> keys;
  std::vector<Id16> missing;
  friend bool operator==(const ThreadLinks&, const ThreadLinks&) = default;
};

struct ThreadIndex {
  Id16Map<Id16> item_thread;                  // item id -> thread id, every item
  Id16Map<std::vector<Id16>> thread_members;  // thread id -> item ids by (date, id)
  Id16Map<Id16> key_thread;                   // message id -> thread id
  Id16Map<Id16> missing_ref_thread;           // named id that is no item -> thread id
  Id16Map<ThreadLinks> thread_links;          // thread id -> its keys and missing ids
  friend bool operator==(const ThreadIndex&, const ThreadIndex&) = default;
};

// The whole index, by union-find (path compression, union by size) over the ids and the message
// ids of every item.
ThreadIndex build_thread_index(const Mailbox& mailbox);

// The mailbox's index, built into its cell first when it is unbuilt.
const ThreadIndex& thread_index(Mailbox& mailbox);

// After the item `id` was inserted (`replaced` null) or replaced: keeps both cells up to date, or
// leaves them unbuilt when the change cannot be followed (changed links, an unbuilt index).
void update_thread_index(Mailbox& mailbox, const Id16& id, const proto::MailItem* replaced);

std::optional<Id16> thread_of(Mailbox& mailbox, const Id16& id);
// Every (item id, thread id) pair, in the index's own order.
const Id16Map<Id16>& thread_pairs(Mailbox& mailbox);

// Orders member ids by (date, id); an id without an item sorts with date 0.
void sort_thread_members(const Mailbox& mailbox, std::vector<Id16>& members);

}  // namespace vantrel::mail
