// Rendezvous tokens of the current epochs and the synchronisation step that sends only what
// changed since the last send on this connection.

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "vantrel/crypto/delivery/rendezvous.hpp"
#include "vantrel/net/presence.hpp"

namespace vantrel::net {
namespace {

constexpr std::size_t kListMax = proto::kPresenceTokensMax;
constexpr std::uint64_t kDay = 86400;
constexpr std::uint32_t kLastEpoch = std::numeric_limits<std::uint32_t>::max();

// Byte order of 16-byte tokens, as two big-endian words (no call to memcmp per comparison).
std::uint64_t word_be(const std::uint8_t* p) noexcept {
  // The load goes through memcpy because p need not be aligned. The swap makes the first byte the
  // most significant, so integer order equals byte order: seven zero bytes and a 2 load as 2,
  // while a 1 followed by seven zeros loads as 2^56 and sorts later.
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

struct TokenLess {
  bool operator()(const RdvTokenBytes& a, const RdvTokenBytes& b) const noexcept {
    const std::uint64_t a0 = word_be(a.data()), b0 = word_be(b.data());
    if (a0 != b0) return a0 < b0;
    return word_be(a.data() + 8) < word_be(b.data() + 8);
  }
};

// Sorts by a counting pass over the leading bits, then each bucket on its own: tokens are MAC
// outputs or random bytes, so the buckets hold a few tokens each. Any input ends sorted.
void sort_tokens(std::vector<RdvTokenBytes>& v) {
  if (v.size() < 64) {
    std::sort(v.begin(), v.end(), TokenLess{});
    return;
  }
  // With n tokens this takes floor(log2 n) bits, at most 16, so 1000 tokens get 9 bits and 512
  // buckets, about two tokens each when evenly spread. Input that shares its leading bits lands in
  // one bucket and costs an ordinary sort.
  const int bits = std::min(16, static_cast<int>(std::bit_width(v.size())) - 1);
  const int shift = 64 - bits;
  std::vector<std::uint32_t> start((std::size_t{1} << bits) + 1, 0);
  // Counts are stored one place to the right, so after the running sum start[b] is the first index
  // of bucket b and start[b + 1] its end. Counts 2, 0, 3 become 0, 2, 2, 5.
  for (const auto& t : v) ++start[(word_be(t.data()) >> shift) + 1];
  for (std::size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
  std::vector<RdvTokenBytes> out(v.size());
  // The scatter advances its own cursors, since start must still hold the bucket limits for the
  // sorts below.
  std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
  for (const auto& t : v) out[next[word_be(t.data()) >> shift]++] = t;
  for (std::size_t b = 0; b + 1 < start.size(); ++b)
    if (start[b + 1] - start[b] > 1)
      std::sort(out.begin() + start[b], out.begin() + start[b + 1], TokenLess{});
  v.swap(out);
}

void sort_unique(std::vector<RdvTokenBytes>& v) {
  sort_tokens(v);
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Saturates at the largest epoch instead of wrapping round; comparing against the limit minus v
// keeps the test itself from overflowing. Near the limit, different v can give the same epoch.
std::uint32_t epoch_plus(std::uint32_t e, std::uint32_t v) {
  return e > kLastEpoch - v ? kLastEpoch : e + v;
}

bool contains(const std::vector<std::uint32_t>& epochs, std::uint32_t e) {
  return std::find(epochs.begin(), epochs.end(), e) != epochs.end();
}

// Appends `t` unless `seen` holds it already.
void append_new(std::vector<RdvTokenBytes>& into,
                std::unordered_set<RdvTokenBytes, TokenHash>& seen, const RdvTokenBytes& t) {
  if (seen.insert(t).second) into.push_back(t);
}

// A negative duration becomes 0. Cast directly, it would turn into a huge unsigned margin, and
// epoch_set would add the neighbouring epochs all day.
std::uint64_t whole_secs(rt::Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The cut comes first because the result of from is dereferenced without a check.
proto::TokenList token_list(std::vector<RdvTokenBytes> tokens) {
  if (tokens.size() > kListMax) tokens.resize(kListMax);
  return *proto::TokenList::from(std::move(tokens));
}

}  // namespace

// Masking works as a modulo only because reserve keeps the slot count a power of two. slots_ must
// not be empty here; find and assign see to that before calling.
std::size_t TokenMap::slot_of(const RdvTokenBytes& token) const noexcept {
  return TokenHash{}(token) & (slots_.size() - 1);
}

// Makes room for n tokens at a load below three quarters: n = 100 asks for 134 slots and gets 256.
// Old entries are reinserted through assign, which does not grow again because the new table is
// already large enough. Growth replaces the slots, so pointers from find and references from at do
// not survive it.
void TokenMap::reserve(std::size_t n) {
  const std::size_t want = std::bit_ceil(std::max<std::size_t>(8, n + n / 3 + 1));
  if (want <= slots_.size()) return;
  std::vector<Slot> old(want);
  old.swap(slots_);
  size_ = 0;
  for (const auto& slot : old)
    if (slot.used) assign(slot.token, slot.target);
}

void TokenMap::assign(const RdvTokenBytes& token, const TokenTarget& target) {
  // Keeps at least a quarter of the slots unused, which is what ends the probe loops here and in
  // find. An empty map gets 8 slots on first use, and the seventh token takes it to 32. The test
  // runs before the token is looked up, so overwriting an existing token can grow the table too.
  if ((size_ + 1) * 4 > slots_.size() * 3) reserve(2 * (size_ + 1));
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = slot_of(token);; i = (i + 1) & mask) {
    auto& slot = slots_[i];
    if (!slot.used) {
      slot.token = token;
      slot.target = target;
      slot.used = true;
      ++size_;
      return;
    }
    if (slot.token == token) {
      slot.target = target;
      return;
    }
  }
}

const TokenTarget* TokenMap::find(const RdvTokenBytes& token) const noexcept {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  // Probing stops at the first unused slot, so freeing a single slot inside a run would hide the
  // tokens stored behind it.
  for (std::size_t i = slot_of(token);; i = (i + 1) & mask) {
    const auto& slot = slots_[i];
    if (!slot.used) return nullptr;
    if (slot.token == token) return &slot.target;
  }
}

const TokenTarget& TokenMap::at(const RdvTokenBytes& token) const {
  const auto* target = find(token);
  if (!target) throw std::out_of_range("token not in the map");
  return *target;
}

// Gives the current epoch alone in the middle of the day, and its neighbours as well within the
// margin of either end. With a margin of 3600, second 1800 of the day gives e-1, e, e+1 and second
// 40000 gives just e. A margin of 43200 or more gives the neighbours all day.
std::vector<std::uint32_t> epoch_set(std::uint64_t now_secs, std::uint64_t margin_secs) {
  const std::uint32_t e = crypto::rdv_epoch(now_secs);
  const std::uint64_t r = now_secs % kDay;
  if (margin_secs < kDay - r && margin_secs <= r) return {e};
  std::vector<std::uint32_t> out;
  // At the ends of the epoch range a neighbour equals e and is dropped as a repeat: epoch 0 yields
  // 0, 1.
  for (std::uint32_t x : {e == 0 ? 0 : e - 1, e, epoch_plus(e, 1)})
    if (out.empty() || out.back() != x) out.push_back(x);
  return out;
}

// Builds, per epoch, the tokens this side publishes and those it looks for. Announcing uses the
// peer's key with our digest, subscribing the same key with the peer's id, so two sides holding
// the same key derive matching tokens. Watch tokens are added after all epochs and take only the
// room left in the two capped lists.
std::expected<RendezvousTokenSet, PresenceSyncError> rendezvous_token_set(
    const PresenceId& own_digest, const crypto::Key32* own_key,
    const PresenceIdSet* watch_token_peers, const std::vector<RendezvousPeerRef>& peers,
    const PresenceIdSet& subscribed, const std::vector<std::uint32_t>& epochs,
    PresenceDecoys& decoys, crypto::RandomSource& random) {
  RendezvousTokenSet set;
  set.epochs = epochs;
  const std::size_t n = peers.size();
  // One decoy per ten peers, rounded up, but at least five: 30 peers give 5 and 73 give 8.
  const std::size_t per_epoch = std::max<std::size_t>(5, (n + 9) / 10);
  auto& announce = set.announce;
  auto& subscribe = set.subscribe;
  announce.reserve(std::min(kListMax, epochs.size() * (n + per_epoch + 1)));
  // The own, announced and subscribed tokens; watch tokens, when on, grow the map.
  const std::size_t e_count = epochs.size();
  set.map.reserve(std::min(kListMax, e_count * (n + 1)) +
                  std::min(kListMax, e_count * (std::min(n, subscribed.size()) + 1)));
  for (std::uint32_t e : epochs) {
    // Room is needed in both lists, so the own token is never announced without also being
    // subscribed to, or the reverse.
    if (own_key && announce.size() < kListMax && subscribe.size() < kListMax) {
      const auto t = crypto::rdv_token(*own_key, e, own_digest);
      announce.push_back(t);
      subscribe.push_back(t);
      set.own.push_back(t);
      set.map.assign(t, TokenTarget{own_digest, TokenKind::Own});
    }
    for (const auto& p : peers) {
      if (announce.size() >= kListMax) break;
      const auto t = crypto::rdv_token(p->key, e, own_digest);
      announce.push_back(t);
      set.map.assign(t, TokenTarget{p->id, TokenKind::Announced});
    }
    // Decoys are kept per epoch and only topped up, so recomputing with unchanged input gives the
    // same announce list and presence_sync need not send it again. If the peer count falls, the
    // surplus stays stored and only the first per_epoch are used.
    auto& mine = decoys[e];
    if (mine.size() < per_epoch) {
      std::vector<RdvTokenBytes> fresh(per_epoch - mine.size());
      // A failed fill returns before the new decoys are stored, so unfilled tokens are never
      // announced.
      if (!random.fill(std::span(fresh.data()->data(), fresh.size() * sizeof(RdvTokenBytes))))
        return std::unexpected(PresenceSyncError::Random);
      mine.insert(mine.end(), fresh.begin(), fresh.end());
    }
    for (std::size_t i = 0; i < per_epoch && announce.size() < kListMax; ++i)
      announce.push_back(mine[i]);
    if (!subscribed.empty()) {
      for (const auto& p : peers) {
        if (subscribe.size() >= kListMax) break;
        if (!subscribed.contains(p->id)) continue;
        const auto t = crypto::rdv_token(p->key, e, p->id);
        subscribe.push_back(t);
        set.map.assign(t, TokenTarget{p->id, TokenKind::Subscribed});
      }
    }
  }
  if (watch_token_peers) {
    for (std::uint32_t e : epochs) {
      for (const auto& p : peers) {
        if (announce.size() < kListMax) {
          const auto t = crypto::rdv_watch_token(p->key, e, own_digest);
          announce.push_back(t);
          set.watch.push_back(t);
          set.map.assign(t, TokenTarget{p->id, TokenKind::WatchAnnounced});
        }
        if (watch_token_peers->contains(p->id) && subscribe.size() < kListMax) {
          const auto t = crypto::rdv_watch_token(p->key, e, p->id);
          subscribe.push_back(t);
          set.watch.push_back(t);
          set.map.assign(t, TokenTarget{p->id, TokenKind::WatchSubscribed});
        }
      }
    }
  }
  // Sorting removes the build order, which would tell decoys from peer tokens, and lets equal sets
  // compare equal in presence_sync. The binary searches there need own and watch sorted as well.
  sort_unique(announce);
  sort_unique(subscribe);
  sort_unique(set.watch);
  sort_tokens(set.own);
  // Without this the map would gain an entry with each new epoch and keep it.
  std::erase_if(decoys, [&](const auto& entry) { return !contains(epochs, entry.first); });
  return set;
}

// Appends this device's wake tokens for the epochs of the set and for the configured days ahead.
// The two ranges can overlap: near a day's end the set already holds current_epoch + 1, which v =
// 1 produces again, hence the check against seen.
void own_wake_tokens(const PresenceState& state, std::uint32_t current_epoch,
                     std::vector<RdvTokenBytes>& into) {
  if (!state.own_key || !state.own_device) return;
  std::unordered_set<RdvTokenBytes, TokenHash> seen(into.begin(), into.end());
  for (std::uint32_t x : state.token_set.epochs)
    append_new(into, seen, crypto::rdv_wake_token(*state.own_key, x, *state.own_device));
  for (std::uint32_t v = 1; v <= state.config.wake_days_ahead; ++v)
    append_new(
        into, seen,
        crypto::rdv_wake_token(*state.own_key, epoch_plus(current_epoch, v), *state.own_device));
}

// Uses the same derivation as own_wake_tokens, so these match what a listed device puts into its
// registration when it holds the same own key.
void device_wake_tokens(const PresenceState& state, std::vector<RdvTokenBytes>& into) {
  if (!state.own_key || state.devices.empty()) return;
  std::unordered_set<RdvTokenBytes, TokenHash> seen(into.begin(), into.end());
  for (const auto& device : state.devices)
    for (std::uint32_t x : state.token_set.epochs)
      append_new(into, seen, crypto::rdv_wake_token(*state.own_key, x, device));
}

rt::awaitable<PresenceSent> send_client_message(rt::Sender<PresenceBytes> outgoing,
                                                proto::PresenceClientMessage message) {
  auto bytes = proto::encode_client_message(message);
  if (!bytes) co_return PresenceSent::Encode;
  auto sending = outgoing.send(std::move(*bytes));
  if (!co_await std::move(sending)) co_return PresenceSent::Closed;
  co_return PresenceSent::Sent;
}

namespace {

rt::awaitable<std::expected<void, PresenceSyncError>> send_or_fail(
    rt::Sender<PresenceBytes> outgoing, proto::PresenceClientMessage message) {
  auto sending = send_client_message(std::move(outgoing), std::move(message));
  switch (co_await std::move(sending)) {
    case PresenceSent::Sent:
      co_return std::expected<void, PresenceSyncError>{};
    case PresenceSent::Encode:
      co_return std::unexpected(PresenceSyncError::Encode);
    case PresenceSent::Closed:
      break;
  }
  co_return std::unexpected(PresenceSyncError::Closed);
}

}  // namespace

// Sends in a fixed order: announce, subscribe, unregister, register. What was sent is remembered
// only after the send succeeded, so an error ends the step and the next call picks up whatever is
// still unsent. state is used across suspensions and must outlive the coroutine.
rt::awaitable<std::expected<void, PresenceSyncError>> presence_sync(
    PresenceState* state, rt::Sender<PresenceBytes> outgoing, const proto::Clock* clock) {
  auto& s = *state;
  const std::uint64_t now = clock->now_unix_secs();
  auto epochs = epoch_set(now, whole_secs(s.config.epoch_margin));
  // A new epoch list forces a recomputation even when nothing is marked dirty. If the computation
  // fails, the old set and the dirty flag stay as they were, so the next call tries again.
  if (s.dirty || epochs != s.token_set.epochs) {
    auto computed = rendezvous_token_set(s.config.own_digest, s.own_key.get(),
                                         s.watch_token_peers ? &*s.watch_token_peers : nullptr,
                                         s.peers, s.subscribed, epochs, s.decoys, *s.random);
    if (!computed) co_return std::unexpected(computed.error());
    s.token_set = std::move(*computed);
    s.dirty = false;
  }

  LastAnnounce announce{s.token_set.announce, s.announce};
  if (!s.last_announce || !(*s.last_announce == announce)) {
    proto::PresenceAnnounce m{token_list(announce.tokens), announce.record.addrs,
                              announce.record.relay, announce.record.observed};
    proto::PresenceClientMessage msg{std::move(m)};
    auto sent = send_or_fail(outgoing, std::move(msg));
    if (auto r = co_await std::move(sent); !r) co_return r;
    s.last_announce = std::move(announce);
  }

  std::vector<RdvTokenBytes> subscribe = s.token_set.subscribe;
  device_wake_tokens(s, subscribe);
  // Cut before the comparison, so last_subscribe holds exactly the list that was sent. Device wake
  // tokens sit at the end and are dropped first.
  if (subscribe.size() > kListMax) subscribe.resize(kListMax);
  // With no earlier subscribe an empty list needs no message; after a non-empty one it counts as a
  // change and is sent.
  const bool subscribe_same = s.last_subscribe ? *s.last_subscribe == subscribe : subscribe.empty();
  if (!subscribe_same) {
    proto::PresenceClientMessage msg{proto::PresenceSubscribe{token_list(subscribe)}};
    auto sent = send_or_fail(outgoing, std::move(msg));
    if (auto r = co_await std::move(sent); !r) co_return r;
    s.last_subscribe = std::move(subscribe);
  }

  // An entry is removed only once its message was sent, so a failure leaves it and the rest for
  // the next call.
  while (!s.previous_registrations.empty()) {
    proto::PresenceClientMessage msg{proto::PresenceUnregister{s.previous_registrations.front()}};
    auto sent = send_or_fail(outgoing, std::move(msg));
    if (auto r = co_await std::move(sent); !r) co_return r;
    s.previous_registrations.erase(s.previous_registrations.begin());
  }

  if (s.registration) {
    const std::uint32_t e = crypto::rdv_epoch(now);
    // The order sets the priority, because the limit cuts from the end: extra tokens, own wake
    // tokens, announced tokens, then tokens for coming days.
    std::vector<RdvTokenBytes> tokens = s.extra_wake_tokens;
    own_wake_tokens(s, e, tokens);
    {
      // Own and watch tokens are also part of announce and are left out of the registration; peer
      // tokens and decoys remain.
      const auto& own = s.token_set.own;
      const auto& watch = s.token_set.watch;
      for (const auto& t : s.token_set.announce)
        if (!std::binary_search(own.begin(), own.end(), t, TokenLess{}) &&
            !std::binary_search(watch.begin(), watch.end(), t, TokenLess{}))
          tokens.push_back(t);
    }
    for (std::uint32_t v = 1; v <= s.config.wake_days_ahead && tokens.size() < kListMax; ++v) {
      const std::uint32_t x = epoch_plus(e, v);
      // Peer tokens of these epochs already came in through announce. With e-1, e, e+1 in the set
      // and three days ahead, only e+2 and e+3 are added.
      if (contains(s.token_set.epochs, x)) continue;
      for (const auto& p : s.peers) {
        if (tokens.size() >= kListMax) break;
        tokens.push_back(crypto::rdv_token(p->key, x, s.config.own_digest));
      }
    }
    if (tokens.size() > kListMax) tokens.resize(kListMax);
    // Read before the send, so time spent waiting on the channel counts towards the refresh
    // interval.
    const rt::Instant mono = rt::now();
    const bool due = !s.last_register_at || mono - *s.last_register_at >= s.config.register_refresh;
    const bool changed = !s.last_register || s.last_register->registration != *s.registration ||
                         s.last_register->tokens != tokens;
    if (due || changed) {
      proto::PresenceClientMessage msg{
          proto::PresenceRegister{*s.registration, token_list(tokens)}};
      auto sent = send_or_fail(outgoing, std::move(msg));
      if (auto r = co_await std::move(sent); !r) co_return r;
      s.last_register = LastRegister{*s.registration, std::move(tokens)};
      s.last_register_at = mono;
    }
  }
  co_return std::expected<void, PresenceSyncError>{};
}

}  // namespace vantrel::net
