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
#include <memory>
#include <optional>
#include <type_traits>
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

// The memory of one index map's nodes: cut in order from blocks of 64 KiB, a freed node kept
// per size class for the next one, and every block returned at once when the last map holding
// the arena goes. A build of the index makes several hundred thousand nodes; taking them from
// the general allocator one by one (and handing them back one by one) was about a quarter of
// the build. Not thread-safe: the maps of a cell change only under the mail-state lock.
class NodeArena {
 public:
  static constexpr std::size_t kMaxBytes = 256;  // larger requests go to operator new

  NodeArena() = default;
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;
  ~NodeArena();

  void* take(std::size_t bytes) {
    const std::size_t c = size_class(bytes);
    if (FreeNode* f = free_[c]) {
      free_[c] = f->next;
      return f;
    }
    const std::size_t rounded = (c + 1) * kGrain;
    if (left_ < rounded) new_block();
    void* p = next_;
    next_ += rounded;
    left_ -= rounded;
    return p;
  }
  void give(void* p, std::size_t bytes) noexcept {
    const std::size_t c = size_class(bytes);
    auto* f = static_cast<FreeNode*>(p);
    f->next = free_[c];
    free_[c] = f;
  }

 private:
  static constexpr std::size_t kGrain = 16;
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  struct FreeNode {
    FreeNode* next;
  };
  static std::size_t size_class(std::size_t bytes) noexcept { return (bytes - 1) / kGrain; }
  void new_block();

  std::vector<void*> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
  FreeNode* free_[kMaxBytes / kGrain] = {};
};

// The allocator of the index maps: one arena per map. A copied map gets a fresh arena; a moved
// one takes its source's (which the emptied source keeps too, so it stays usable).
template <class T>
class NodeAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  NodeAllocator() : arena_(std::make_shared<NodeArena>()) {}
  NodeAllocator(const NodeAllocator&) noexcept = default;
  NodeAllocator& operator=(const NodeAllocator&) noexcept = default;
  template <class U>
  NodeAllocator(const NodeAllocator<U>& other) noexcept : arena_(other.arena_) {}  // NOLINT
  ~NodeAllocator() = default;

  NodeAllocator select_on_container_copy_construction() const { return NodeAllocator(); }

  T* allocate(std::size_t n) {
    if (pooled(n)) return static_cast<T*>(arena_->take(n * sizeof(T)));
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (pooled(n)) {
      arena_->give(p, n * sizeof(T));
    } else {
      std::allocator<T>{}.deallocate(p, n);
    }
  }

  friend bool operator==(const NodeAllocator& a, const NodeAllocator& b) noexcept {
    return a.arena_ == b.arena_;
  }

 private:
  template <class U>
  friend class NodeAllocator;
  static constexpr bool pooled(std::size_t n) noexcept {
    return alignof(T) <= 16 && n > 0 && n <= NodeArena::kMaxBytes / sizeof(T);
  }
  std::shared_ptr<NodeArena> arena_;
};

template <class V>
using Id16Map =
    std::unordered_map<Id16, V, Id16Hash, Id16Eq, NodeAllocator<std::pair<const Id16, V>>>;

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
