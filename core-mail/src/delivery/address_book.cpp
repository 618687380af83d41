#include "vantrel/mail/delivery/address_book.hpp"

#include <algorithm>

namespace vantrel::mail {

namespace {

const EndpointEntry* fresh_current(const AddressBook& book, const EndpointKey& key,
                                   std::uint64_t now) {
  for (const auto& e : book.current) {
    if (e.key == key && fresh(e.time, now)) return &e;
  }
  return nullptr;
}

bool dialable(const DialInfo& info) { return !info.addrs.empty() || info.relay.has_value(); }

template <class T>
void rotate_left(std::vector<T>& v, std::size_t first, std::uint64_t counter) {
  const std::size_t n = v.size() - first;
  if (n == 0) return;
  std::rotate(v.begin() + static_cast<std::ptrdiff_t>(first),
              v.begin() + static_cast<std::ptrdiff_t>(first + counter % n), v.end());
}

}  // namespace

void push_current_endpoint(AddressBook& book, const EndpointKey& key, const DialInfo& info,
                           std::uint64_t now) {
  remove_key_or_info(book.current, key, info);
  book.current.insert(book.current.begin(), EndpointEntry{key, info, now});
  if (book.current.size() > kCurrentEndpointsMax) book.current.resize(kCurrentEndpointsMax);
}

std::vector<DialInfo> dial_candidates(const AddressBook& book, const EndpointKey& key,
                                      std::uint64_t now) {
  std::vector<DialInfo> out;
  if (const auto* c = fresh_current(book, key, now)) out.push_back(c->info);
  for (std::size_t i = 0; i < book.recent.size(); ++i) {
    const auto& r = book.recent[i];
    if (i > 0 && !fresh(r.time, now)) continue;
    if (!dialable(r.info) || std::ranges::find(out, r.info) != out.end()) continue;
    out.push_back(r.info);
  }
  return out;
}

std::vector<DialInfo> ordered_dial_candidates(const AddressBook& book, const EndpointKey& key,
                                              std::uint64_t now, std::uint64_t counter) {
  auto out = dial_candidates(book, key, now);
  if (out.empty()) return out;
  const auto* c = fresh_current(book, key, now);
  rotate_left(out, c != nullptr && c->info == out.front() ? 1 : 0, counter);
  return out;
}

std::optional<std::pair<EndpointKey, std::vector<DialInfo>>> next_dialable_endpoint(
    const std::vector<EndpointKey>& keys, const AddressBook& book, std::uint64_t now,
    std::uint64_t counter, const DialHold& on_hold) {
  for (const auto& key : keys) {
    if (on_hold && on_hold(key)) continue;
    auto candidates = ordered_dial_candidates(book, key, now, counter++);
    if (!candidates.empty()) return std::pair{key, std::move(candidates)};
  }
  return std::nullopt;
}

void note_dial_success(AddressBook& book, const DialInfo& info, std::uint64_t time) {
  for (auto& e : book.current) {
    if (e.info == info) e.time = time;
  }
  remove_info(book.recent, info);
  book.recent.insert(book.recent.begin(), RecentInfo{info, time});
  truncate_recent(book.recent);
}

void learn_endpoint_info(AddressBook& book, const EndpointKey& key, const DialInfo& info,
                         std::uint64_t time) {
  remove_matching_entries(book.current, key, info);
  remove_matching_entries(book.learned, key, info);
  book.learned.insert(book.learned.begin(), EndpointEntry{key, info, time});
  truncate_learned(book.learned);
}

std::optional<EndpointKey> endpoint_for_info(const AddressBook& book, const DialInfo& info,
                                             std::uint64_t now) {
  for (const auto& e : book.current) {
    if (fresh(e.time, now) && e.info == info) return e.key;
  }
  return std::nullopt;
}

bool has_other_fresh_info(const AddressBook& book, const EndpointKey& key, const DialInfo& info,
                          std::uint64_t now) {
  return std::ranges::any_of(book.current, [&](const EndpointEntry& e) {
    return e.key == key && fresh(e.time, now) && !(e.info == info);
  });
}

void remove_matching_entries(std::vector<EndpointEntry>& list, const EndpointKey& key,
                             const DialInfo& info) {
  std::erase_if(list, [&](const EndpointEntry& e) { return e.key == key && e.info == info; });
}

void remove_key_or_info(std::vector<EndpointEntry>& list, const EndpointKey& key,
                        const DialInfo& info) {
  std::erase_if(list, [&](const EndpointEntry& e) { return e.key == key || e.info == info; });
}

void remove_info(std::vector<RecentInfo>& recent, const DialInfo& info) {
  std::erase_if(recent, [&](const RecentInfo& r) { return r.info == info; });
}

void truncate_recent(std::vector<RecentInfo>& recent, std::size_t n) {
  if (recent.size() > n) recent.resize(n);
}

void truncate_learned(std::vector<EndpointEntry>& learned, std::size_t n) {
  if (learned.size() > n) learned.resize(n);
}

}  // namespace vantrel::mail
