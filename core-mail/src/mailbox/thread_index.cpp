#include "vantrel/mail/mailbox/thread_index.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "cells.hpp"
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

std::uint32_t node_in(Id16Map<std::uint32_t>& nodes, NodeSets& sets, const Id16& id) {
  auto [it, fresh] = nodes.try_emplace(id, 0);
  if (fresh) it->second = sets.add();
  return it->second;
}

void sort_unique(std::vector<Id16>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

void add_distinct(std::vector<Id16>& out, const Id16& t) {
  if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
}

}  // namespace

std::size_t Id16Hash::operator()(const Id16& id) const noexcept {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  std::uint64_t x = a ^ (b * 0x9E3779B97F4A7C15ull);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return static_cast<std::size_t>(x);
}

void sort_thread_members(const Mailbox& mailbox, std::vector<Id16>& members) {
  std::vector<std::pair<std::uint64_t, Id16>> keyed;
  keyed.reserve(members.size());
  for (const Id16& id : members) {
    const proto::MailItem* item = mailbox_find(mailbox, id);
    keyed.emplace_back(item ? item->date : 0, id);
  }
  std::sort(keyed.begin(), keyed.end());
  for (std::size_t i = 0; i < keyed.size(); ++i) members[i] = keyed[i].second;
}

ThreadIndex build_thread_index(const Mailbox& mailbox) {
  NodeSets sets;
  Id16Map<std::uint32_t> id_nodes, key_nodes;
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(mailbox.count, 1u << 26));
  id_nodes.reserve(count * 2);
  key_nodes.reserve(count);
  sets.up.reserve(count * 3);
  sets.size.reserve(count * 3);
  for (const auto& shard : mailbox.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) {
      const std::uint32_t own = node_in(id_nodes, sets, id);
      sets.unite(own, node_in(key_nodes, sets, item.message_id));
      if (item.in_reply_to) sets.unite(own, node_in(id_nodes, sets, *item.in_reply_to));
      for (const Id16& r : item.references) sets.unite(own, node_in(id_nodes, sets, r));
    }
  }

  // The thread id of a root: the smallest message id of the items under it.
  std::vector<std::optional<Id16>> root_thread(sets.up.size());
  for (const auto& shard : mailbox.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) {
      auto& t = root_thread[sets.find(id_nodes.at(id))];
      if (!t || item.message_id < *t) t = item.message_id;
    }
  }

  ThreadIndex index;
  index.item_thread.reserve(count);
  Id16Map<std::vector<std::pair<std::uint64_t, Id16>>> members;
  for (const auto& shard : mailbox.shards) {
    if (!shard) continue;
    for (const auto& [id, item] : *shard) {
      const Id16& t = *root_thread[sets.find(id_nodes.at(id))];
      index.item_thread.emplace(id, t);
      members[t].emplace_back(item.date, id);
    }
  }
  index.thread_members.reserve(members.size());
  index.thread_links.reserve(members.size());
  for (auto& [t, list] : members) {
    std::sort(list.begin(), list.end());
    std::vector<Id16> ids;
    ids.reserve(list.size());
    for (const auto& [date, id] : list) ids.push_back(id);
    index.thread_members.emplace(t, std::move(ids));
  }
  index.key_thread.reserve(key_nodes.size());
  for (const auto& [key, node] : key_nodes) {
    const Id16& t = *root_thread[sets.find(node)];
    index.key_thread.emplace(key, t);
    index.thread_links[t].keys.push_back(key);
  }
  for (const auto& [named, node] : id_nodes) {
    if (index.item_thread.contains(named)) continue;
    const Id16& t = *root_thread[sets.find(node)];
    index.missing_ref_thread.emplace(named, t);
    index.thread_links[t].missing.push_back(named);
  }
  for (auto& [t, links] : index.thread_links) {
    std::sort(links.keys.begin(), links.keys.end());
    std::sort(links.missing.begin(), links.missing.end());
  }
  return index;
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
