#include "vantrel/mail/mailbox/thread_index.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "cells.hpp"
#include "thread_build.hpp"
#include "vantrel/mail/mailbox/list_views.hpp"

namespace vantrel::mail {

namespace {

// Union-find over numbered nodes: path halving in `find`, the smaller tree under the larger.
struct NodeSets {
  std::vector<std::uint32_t> up;
  std::vector<std::uint32_t> size;

  std::uint32_t add() {
    const auto n = static_cast<std::uint32_t>(up.size());
    up.push_back(n);
    size.push_back(1);
    return n;
  }
  std::uint32_t find(std::uint32_t x) noexcept {
    while (up[x] != x) {
      up[x] = up[up[x]];
      x = up[x];
    }
    return x;
  }
  void unite(std::uint32_t a, std::uint32_t b) noexcept {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (size[a] < size[b]) std::swap(a, b);
    up[b] = a;
    size[a] += size[b];
  }
};

using DatedId = std::pair<std::uint64_t, Id16>;
bool by_date_then_id(const DatedId& a, const DatedId& b) noexcept {
  if (a.first != b.first) return a.first < b.first;
  return id16_less(a.second, b.second);
}

void sort_unique(std::vector<Id16>& v) {
  std::sort(v.begin(), v.end(), id16_less);
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

void add_distinct(std::vector<Id16>& out, const Id16& t) {
  if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
}

}  // namespace

NodeArena::~NodeArena() {
  for (void* b : blocks_) ::operator delete (b, std::align_val_t{kGrain});
}

void NodeArena::new_block() {
  blocks_.reserve(blocks_.size() + 1);
  next_ = static_cast<char*>(::operator new (kBlockBytes, std::align_val_t{kGrain}));
  blocks_.push_back(next_);
  left_ = kBlockBytes;
}

void sort_thread_members(const Mailbox& mailbox, std::vector<Id16>& members) {
  std::vector<std::pair<std::uint64_t, Id16>> keyed;
  keyed.reserve(members.size());
  for (const Id16& id : members) {
    const proto::MailItem* item = mailbox_find(mailbox, id);
    keyed.emplace_back(item ? item->date : 0, id);
  }
  std::sort(keyed.begin(), keyed.end(), by_date_then_id);
  for (std::size_t i = 0; i < keyed.size(); ++i) members[i] = keyed[i].second;
}

namespace {

// Item ids to their node numbers while the index is built: open addressing with linear probing
// over one array, so that a lookup of a named id costs one cache line where a node-based map
// walks its bucket chain.
class NodeTable {
 public:
  explicit NodeTable(std::size_t n) {
    std::size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }
  // Enters `id` with `node` unless it is there; answers the node it has.
  std::uint32_t insert(const Id16& id, std::uint32_t node) noexcept {
    for (std::size_t i = Id16Hash{}(id)&mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.node == kEmpty) {
        s.key = id;
        s.node = node;
        return node;
      }
      if (Id16Eq{}(s.key, id)) return s.node;
    }
  }
  std::uint32_t find(const Id16& id) const noexcept {
    for (std::size_t i = Id16Hash{}(id)&mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.node == kEmpty) return kEmpty;
      if (Id16Eq{}(s.key, id)) return s.node;
    }
  }
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

 private:
  struct Slot {
    Id16 key{};
    std::uint32_t node = kEmpty;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// A node number kept in the first four bytes of a map value until the thread ids are known.
Id16 node_value(std::uint32_t node) noexcept {
  Id16 v{};
  std::memcpy(v.data(), &node, 4);
  return v;
}
std::uint32_t value_node(const Id16& v) noexcept {
  std::uint32_t node = 0;
  std::memcpy(&node, v.data(), 4);
  return node;
}

struct Member {
  std::uint64_t date;
  Id16 id;
  std::uint32_t item;  // its place in the build's item list
};
bool member_before(const Member& a, const Member& b) noexcept {
  if (a.date != b.date) return a.date < b.date;
  return id16_less(a.id, b.id);
}

}  // namespace

namespace thread_build {

ThreadIndex build(const Mailbox& mailbox, Conversations* conversations) {
  // Items are nodes 0..n-1 (their place in id order), message ids and named ids that are no item
  // get the next numbers. Items and message ids find their nodes in flat tables; the missing-id
  // map of the index is its own node table: its values hold the node numbers until the roots'
  // thread ids replace them. The item and message-id maps are filled once the thread ids are
  // known.
  ThreadIndex index;
  std::size_t count = 0;  // the items there are (the flat tables must hold them all)
  for (const auto& shard : mailbox.shards) count += shard ? shard->size() : 0;
  // Half-full bucket arrays: most lookups then meet an empty bucket or one node, where the maps'
  // bucket walks would otherwise touch (and hash) a neighbour node per probe.
  index.item_thread.max_load_factor(0.5f);
  index.key_thread.max_load_factor(0.5f);
  index.key_thread.reserve(count);
  NodeSets sets;
  sets.up.reserve(count * 2);
  sets.size.reserve(count * 2);
  std::vector<const proto::MailItem*> items;
  items.reserve(count);
  NodeTable item_nodes(count);
  NodeTable key_nodes(count);
  std::vector<std::uint8_t> first_key(count);  // the item whose message id was new
  for (const auto& shard : mailbox.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) {
      item_nodes.insert(id, sets.add());
      items.push_back(&item);
    }
  }
  const auto named_node = [&](const Id16& ref) {
    if (const std::uint32_t n = item_nodes.find(ref); n != NodeTable::kEmpty) return n;
    auto [m, fresh] = index.missing_ref_thread.try_emplace(ref);
    if (fresh) m->second = node_value(sets.add());
    return value_node(m->second);
  };
  for (std::uint32_t n = 0; n < items.size(); ++n) {
    const proto::MailItem& item = *items[n];
    const auto next = static_cast<std::uint32_t>(sets.up.size());
    const std::uint32_t key_node = key_nodes.insert(item.message_id, next);
    if (key_node == next) {
      sets.add();
      first_key[n] = 1;
    }
    sets.unite(n, key_node);
    if (item.in_reply_to) sets.unite(n, named_node(*item.in_reply_to));
    for (const Id16& r : item.references) sets.unite(n, named_node(r));
  }

  // Per root: the smallest message id of its items (the thread id), and its members, which lie
  // in one array, each group's in a row (one allocation where a list per group made 30,000).
  struct Group {
    const Id16* thread = nullptr;
    std::uint32_t size = 0;
    std::uint32_t first = 0;  // its members: members[first, first + size)
    std::uint32_t filled = 0;
    std::uint32_t keys = 0;
    ThreadLinks links;
  };
  std::vector<std::uint32_t> group_of(sets.up.size(), UINT32_MAX);
  std::vector<std::uint32_t> item_group(items.size());
  std::vector<Group> groups;
  for (std::uint32_t n = 0; n < items.size(); ++n) {
    const std::uint32_t root = sets.find(n);
    if (group_of[root] == UINT32_MAX) {
      group_of[root] = static_cast<std::uint32_t>(groups.size());
      groups.emplace_back();
    }
    Group& g = groups[group_of[root]];
    item_group[n] = group_of[root];
    ++g.size;
    g.keys += first_key[n];
    if (g.thread == nullptr || id16_less(items[n]->message_id, *g.thread)) {
      g.thread = &items[n]->message_id;
    }
  }
  std::uint32_t next_first = 0;
  for (Group& g : groups) {
    g.first = next_first;
    next_first += g.size;
    g.links.keys.reserve(g.keys);
  }
  std::vector<Member> members(items.size());
  index.item_thread.reserve(items.size());
  for (std::uint32_t n = 0; n < items.size(); ++n) {
    Group& g = groups[item_group[n]];
    members[g.first + g.filled++] = Member{items[n]->date, items[n]->id, n};
    index.item_thread.emplace(items[n]->id, *g.thread);
    if (first_key[n] != 0) {
      g.links.keys.push_back(items[n]->message_id);
      index.key_thread.emplace(items[n]->message_id, *g.thread);
    }
  }
  const auto group_at = [&](const Id16& value) -> Group& {
    return groups[group_of[sets.find(value_node(value))]];
  };
  for (auto& [named, value] : index.missing_ref_thread) {
    Group& g = group_at(value);
    g.links.missing.push_back(named);
    value = *g.thread;
  }
  index.thread_members.reserve(groups.size());
  index.thread_links.reserve(groups.size());
  if (conversations != nullptr) {
    conversations->list.reserve(groups.size());
    conversations->items.reserve(items.size());
  }
  for (Group& g : groups) {
    const auto begin = members.begin() + g.first;
    const auto end = begin + g.size;
    std::sort(begin, end, member_before);
    std::vector<Id16> ids;
    ids.reserve(g.size);
    for (auto m = begin; m != end; ++m) ids.push_back(m->id);
    index.thread_members.emplace(*g.thread, std::move(ids));
    std::sort(g.links.keys.begin(), g.links.keys.end(), id16_less);
    std::sort(g.links.missing.begin(), g.links.missing.end(), id16_less);
    index.thread_links.emplace(*g.thread, std::move(g.links));
    if (conversations != nullptr) {
      conversations->list.push_back(
          Conversation{*g.thread, static_cast<std::uint32_t>(conversations->items.size()), g.size});
      for (auto m = begin; m != end; ++m) conversations->items.push_back(items[m->item]);
    }
  }
  return index;
}

}  // namespace thread_build

ThreadIndex build_thread_index(const Mailbox& mailbox) {
  return thread_build::build(mailbox, nullptr);
}

const ThreadIndex& thread_index(Mailbox& mailbox) {
  if (!mailbox.threads)
    mailbox.threads = std::make_shared<ThreadIndex>(build_thread_index(mailbox));
  return *mailbox.threads;
}

void update_thread_index(Mailbox& mailbox, const Id16& id, const proto::MailItem* replaced) {
  std::shared_ptr<const ThreadIndex> threads = std::move(mailbox.threads);
  std::shared_ptr<const ListViews> views = std::move(mailbox.views);
  mailbox.threads.reset();
  mailbox.views.reset();
  if (!threads) return;
  const proto::MailItem* item = mailbox_find(mailbox, id);
  if (item == nullptr) return;
  ThreadIndex& index = cells::writable(threads);

  std::vector<Id16> changed;    // conversations changed or gone
  std::vector<Id16> reentered;  // conversations to enter again
  if (replaced != nullptr) {
    if (replaced->message_id != item->message_id || replaced->in_reply_to != item->in_reply_to ||
        replaced->references != item->references) {
      return;
    }
    auto t = index.item_thread.find(id);
    if (t == index.item_thread.end()) return;
    if (replaced->date != item->date) {
      auto m = index.thread_members.find(t->second);
      if (m == index.thread_members.end()) return;
      sort_thread_members(mailbox, m->second);
    }
    changed.push_back(t->second);
    reentered.push_back(t->second);
  } else {
    std::vector<Id16> joined;
    if (auto k = index.key_thread.find(item->message_id); k != index.key_thread.end()) {
      add_distinct(joined, k->second);
    }
    if (auto m = index.missing_ref_thread.find(id); m != index.missing_ref_thread.end()) {
      add_distinct(joined, m->second);
    }
    const auto named = [&](const Id16& ref) {
      if (auto i = index.item_thread.find(ref); i != index.item_thread.end()) {
        add_distinct(joined, i->second);
      } else if (auto m = index.missing_ref_thread.find(ref); m != index.missing_ref_thread.end()) {
        add_distinct(joined, m->second);
      }
    };
    if (item->in_reply_to) named(*item->in_reply_to);
    for (const Id16& r : item->references) named(r);

    Id16 thread = item->message_id;
    for (const Id16& t : joined) thread = std::min(thread, t);
    std::vector<Id16> members{id};
    std::vector<Id16> keys{item->message_id};
    std::vector<Id16> missing;
    for (const Id16& t : joined) {
      if (auto m = index.thread_members.find(t); m != index.thread_members.end()) {
        members.insert(members.end(), m->second.begin(), m->second.end());
        index.thread_members.erase(m);
      }
      if (auto l = index.thread_links.find(t); l != index.thread_links.end()) {
        keys.insert(keys.end(), l->second.keys.begin(), l->second.keys.end());
        missing.insert(missing.end(), l->second.missing.begin(), l->second.missing.end());
        index.thread_links.erase(l);
      }
    }
    const auto not_item = [&](const Id16& ref) {
      if (mailbox_find(mailbox, ref) == nullptr) missing.push_back(ref);
    };
    if (item->in_reply_to) not_item(*item->in_reply_to);
    for (const Id16& r : item->references) not_item(r);
    sort_unique(keys);
    sort_unique(missing);
    std::erase(missing, id);
    index.missing_ref_thread.erase(id);
    for (const Id16& m : members) index.item_thread.insert_or_assign(m, thread);
    for (const Id16& k : keys) index.key_thread.insert_or_assign(k, thread);
    for (const Id16& m : missing) index.missing_ref_thread.insert_or_assign(m, thread);
    sort_thread_members(mailbox, members);
    index.thread_members.insert_or_assign(thread, std::move(members));
    index.thread_links.insert_or_assign(thread, ThreadLinks{std::move(keys), std::move(missing)});
    changed = std::move(joined);
    reentered.push_back(thread);
  }

  if (views) {
    ListViews& v = cells::writable(views);
    if (update_views(v, mailbox, index, changed, reentered)) mailbox.views = std::move(views);
  }
  mailbox.threads = std::move(threads);
}

std::optional<Id16> thread_of(Mailbox& mailbox, const Id16& id) {
  const ThreadIndex& index = thread_index(mailbox);
  auto it = index.item_thread.find(id);
  if (it == index.item_thread.end()) return std::nullopt;
  return it->second;
}

const Id16Map<Id16>& thread_pairs(Mailbox& mailbox) { return thread_index(mailbox).item_thread; }

}  // namespace vantrel::mail
