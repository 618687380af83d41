/*
 * Creates a device's key set, stores and reloads it, and replaces its pre-keys as they age. Signed
 * and KEM pre-keys follow the same scheme: one current key, a list of retained older ones and a
 * counter for the next id, all handled by shared templates. A rotation moves the current key to
 * the retained list, where it can still be found by id until its retention time is over. The
 * stored record puts both kinds in lists with the current key first.
 */
#include "vantrel/crypto/device/device_keys.hpp"

#include <algorithm>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {
namespace {

constexpr std::uint8_t kDeviceSecretsFormat = 0x01;

// A KEM pre-key as the record holds it: the seed instead of the expanded key pair.
struct KemPrekeyEntry {
  std::uint32_t id = 0;
  std::uint64_t created_at = 0;
  // Empty for the current key; set when a rotation retires it.
  std::optional<std::uint64_t> retired_at;
  // The key pair is derived again from this seed when the record is decoded.
  SecretArray<kKemSeedLen> seed;
  VANTREL_FIELDS(id, created_at, retired_at, seed)
};

// The body of the device-secrets record; every secret in it wipes itself.
struct DeviceSecretsBody {
  SecretArray<kIdentitySeedsLen> identity_seeds;
  Key32 identity_dh_secret;
  std::vector<SignedPrekeySecret> signed_prekeys;  // current first
  std::uint32_t next_signed_prekey_id = 0;
  std::vector<KemPrekeyEntry> kem_prekeys;  // current first
  std::uint32_t next_kem_prekey_id = 0;
  VANTREL_FIELDS(identity_seeds, identity_dh_secret, signed_prekeys, next_signed_prekey_id,
                 kem_prekeys, next_kem_prekey_id)
};

// The record's rules for one kind of pre-key: at least one entry, the first without a retirement
// time, every id below the next id, no id twice.
template <class Entry>
bool prekeys_consistent(const std::vector<Entry>& entries, std::uint32_t next_id) {
  // Decoding takes the first entry as the current key and the rest as retained, so it relies on
  // this refusal of an empty list.
  if (entries.empty() || entries.front().retired_at) return false;
  std::vector<std::uint32_t> ids;
  ids.reserve(entries.size());
  for (const auto& e : entries) {
    // With ids 3, 1 and 2, a next id of 4 passes and a next id of 3 fails.
    if (e.id >= next_id) return false;
    ids.push_back(e.id);
  }
  // Sorting puts equal ids side by side for adjacent_find. It works on a copy of the ids because
  // the order of the entries carries meaning.
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

KemPrekeySecret kem_prekey_from_entry(const KemPrekeyEntry& e) noexcept {
  return KemPrekeySecret{e.id, e.created_at, e.retired_at, kem_keypair_from_seed(e.seed.view())};
}

// Time since `then`, 0 when the clock stands before it.
constexpr std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) noexcept {
  // Avoids unsigned wrap-around: with now 100 and then 130 the result is 0, so a clock set back
  // makes keys look new, not immensely old.
  return now > then ? now - then : 0;
}

// Ids run from 1 to 2^32 - 1, then start again at 1.
constexpr std::uint32_t id_successor(std::uint32_t id) noexcept {
  return id == UINT32_MAX ? 1 : id + 1;
}

// Drops an entry once its retirement lies kPrekeyRetention or more in the past, and also an entry
// without a retirement time. If the clock stands before the retirement, the entry stays.
template <class Prekey>
void prune_retained(std::vector<Prekey>& retained, std::uint64_t now) noexcept {
  std::erase_if(retained, [now](const Prekey& p) {
    return !p.retired_at || elapsed(now, *p.retired_at) >= kPrekeyRetention;
  });
}

// The first candidate from `next` on that is not 0 and not in use.
template <class Prekey>
std::uint32_t choose_prekey_id(std::uint32_t next, const Prekey& current,
                               const std::vector<Prekey>& retained) {
  auto in_use = [&](std::uint32_t id) {
    return id == 0 || id == current.id ||
           std::any_of(retained.begin(), retained.end(),
                       [id](const Prekey& p) { return p.id == id; });
  };
  // With next at 5 and ids 5 and 6 taken, the result is 7. A start of 0 moves on to 1.
  std::uint32_t candidate = next;
  while (in_use(candidate)) candidate = id_successor(candidate);
  return candidate;
}

// One rotation step on either kind: `fresh` draws the new key (or fails with nothing changed).
template <class Prekey, class Fresh>
CryptoResult<void> rotate_prekey(Prekey& current, std::vector<Prekey>& retained,
                                 std::uint32_t& next_id, std::uint64_t now, Fresh fresh) {
  // A key that is not yet due is a success, not an error, and retained keys are still pruned on
  // this path.
  if (elapsed(now, current.created_at) < kPrekeyRotationAge) {
    prune_retained(retained, now);
    return {};
  }
  // The new key is drawn before anything is changed, so a random-number failure leaves the set as
  // it was, with the old key still current.
  CryptoResult<Prekey> made = fresh();
  if (!made) return std::unexpected(made.error());
  // Chosen while the current key is still in place, because its id stays taken once it moves to
  // the retained list.
  const std::uint32_t id = choose_prekey_id(next_id, current, retained);
  made->id = id;
  made->created_at = now;
  made->retired_at.reset();
  // Set before the move, so that the retained copy carries the time pruning needs.
  current.retired_at = now;
  retained.push_back(std::move(current));
  current = std::move(*made);
  next_id = id_successor(id);
  prune_retained(retained, now);
  return {};
}

// Leaves id and creation time unset; rotate_prekey or generate_device_key_set fills them in.
CryptoResult<SignedPrekeySecret> fresh_signed_prekey() {
  auto secret = random_key32();
  if (!secret) return std::unexpected(secret.error());
  SignedPrekeySecret p;
  p.secret = std::move(*secret);
  return p;
}

// The pair is derived from a random seed, not drawn directly, since the seed is all that the
// stored record keeps of it.
CryptoResult<KemPrekeySecret> fresh_kem_prekey() {
  SecretArray<kKemSeedLen> seed;
  if (auto r = random_fill(seed.writable()); !r) return std::unexpected(r.error());
  return KemPrekeySecret{0, 0, std::nullopt, kem_keypair_from_seed(seed.view())};
}

}  // namespace

// The id is the leading part of a BLAKE3 derivation over the public key, so whoever holds the key
// can recompute the id and check a claimed one.
proto::DeviceId device_id_of_key(const proto::HybridPublicKey& key) noexcept {
  const Key32 d = blake3_derive_key(kDeviceIdLabel, key.view());
  proto::DeviceId id{};
  std::copy_n(d.data(), id.size(), id.begin());
  return id;
}

proto::DeviceId device_id(const DeviceKeySet& set) noexcept {
  return device_id_of_key(set.identity.public_key());
}

// Looks at the current key first, then the retained ones, so a message made for a pre-key that has
// since been rotated still finds its secret. Returns null for an unknown id. The pointer refers
// into the set, so do not keep it across a rotation.
const KemKeyPair* kem_prekey_by_id(const DeviceKeySet& set, std::uint32_t id) noexcept {
  if (set.kem_prekey.id == id) return &set.kem_prekey.key_pair;
  for (const auto& p : set.retained_kem_prekeys) {
    if (p.id == id) return &p.key_pair;
  }
  return nullptr;
}

// Draws all four secrets before building the set, and reports a failure of any of them as Rng.
// Both kinds of pre-key start at id 1 with next id 2, which meets the rules that decoding checks.
CryptoResult<DeviceKeySet> generate_device_key_set(std::uint64_t now) {
  auto identity = generate_identity_key();
  if (!identity) return std::unexpected(CryptoError::Rng);
  auto dh = random_key32();
  if (!dh) return std::unexpected(CryptoError::Rng);
  auto signed_prekey = fresh_signed_prekey();
  if (!signed_prekey) return std::unexpected(CryptoError::Rng);
  auto kem_prekey = fresh_kem_prekey();
  if (!kem_prekey) return std::unexpected(CryptoError::Rng);

  signed_prekey->id = 1;
  signed_prekey->created_at = now;
  kem_prekey->id = 1;
  kem_prekey->created_at = now;
  return DeviceKeySet{
      .signed_prekey = std::move(*signed_prekey),
      .retained_signed_prekeys = {},
      .next_signed_prekey_id = 2,
      .kem_prekey = std::move(*kem_prekey),
      .retained_kem_prekeys = {},
      .next_kem_prekey_id = 2,
      .identity = std::move(*identity),
      .identity_dh_secret = std::move(*dh),
  };
}

CryptoResult<SecretBytes> encode_device_secrets(const DeviceKeySet& set) {
  DeviceSecretsBody body;
  body.identity_seeds = set.identity.seeds();
  body.identity_dh_secret = set.identity_dh_secret;
  body.signed_prekeys.reserve(1 + set.retained_signed_prekeys.size());
  // The current key must go in first: decoding tells it from the retained keys by position alone.
  body.signed_prekeys.push_back(set.signed_prekey);
  body.signed_prekeys.insert(body.signed_prekeys.end(), set.retained_signed_prekeys.begin(),
                             set.retained_signed_prekeys.end());
  body.next_signed_prekey_id = set.next_signed_prekey_id;
  body.kem_prekeys.reserve(1 + set.retained_kem_prekeys.size());
  auto kem_entry = [](const KemPrekeySecret& p) {
    return KemPrekeyEntry{p.id, p.created_at, p.retired_at, p.key_pair.seed()};
  };
  body.kem_prekeys.push_back(kem_entry(set.kem_prekey));
  for (const auto& p : set.retained_kem_prekeys) body.kem_prekeys.push_back(kem_entry(p));
  body.next_kem_prekey_id = set.next_kem_prekey_id;

  return encode_format_record(kDeviceSecretsFormat, body);
}

CryptoResult<DeviceKeySet> decode_device_secrets(ByteView record) {
  DeviceSecretsBody body;
  if (!decode_format_record(record, kDeviceSecretsFormat, body))
    return std::unexpected(CryptoError::MalformedSession);
  if (!prekeys_consistent(body.signed_prekeys, body.next_signed_prekey_id) ||
      !prekeys_consistent(body.kem_prekeys, body.next_kem_prekey_id)) {
    return std::unexpected(CryptoError::MalformedSession);
  }

  // Skips the first entry, which becomes the current key below; the consistency check above
  // ensures that it exists.
  std::vector<SignedPrekeySecret> retained_signed(
      std::make_move_iterator(body.signed_prekeys.begin() + 1),
      std::make_move_iterator(body.signed_prekeys.end()));
  std::vector<KemPrekeySecret> retained_kem;
  retained_kem.reserve(body.kem_prekeys.size() - 1);
  for (auto it = body.kem_prekeys.begin() + 1; it != body.kem_prekeys.end(); ++it) {
    retained_kem.push_back(kem_prekey_from_entry(*it));
  }
  return DeviceKeySet{
      .signed_prekey = std::move(body.signed_prekeys.front()),
      .retained_signed_prekeys = std::move(retained_signed),
      .next_signed_prekey_id = body.next_signed_prekey_id,
      .kem_prekey = kem_prekey_from_entry(body.kem_prekeys.front()),
      .retained_kem_prekeys = std::move(retained_kem),
      .next_kem_prekey_id = body.next_kem_prekey_id,
      .identity = identity_key_from_seeds(body.identity_seeds.view()),
      .identity_dh_secret = std::move(body.identity_dh_secret),
  };
}

CryptoResult<void> rotate_signed_prekey(DeviceKeySet& set, std::uint64_t now) {
  return rotate_prekey(set.signed_prekey, set.retained_signed_prekeys, set.next_signed_prekey_id,
                       now, fresh_signed_prekey);
}

CryptoResult<void> rotate_kem_prekey(DeviceKeySet& set, std::uint64_t now) {
  return rotate_prekey(set.kem_prekey, set.retained_kem_prekeys, set.next_kem_prekey_id, now,
                       fresh_kem_prekey);
}

// Returns true when a rotation failed, not when one took place. If the signed pre-key fails, the
// KEM pre-key is not tried in this call.
bool rotate_prekeys_if_due(DeviceKeySet& set, std::uint64_t now) {
  if (!rotate_signed_prekey(set, now)) return true;
  return !rotate_kem_prekey(set, now);
}

void prune_retained_signed_prekeys(std::vector<SignedPrekeySecret>& retained,
                                   std::uint64_t now) noexcept {
  prune_retained(retained, now);
}

void prune_retained_kem_prekeys(std::vector<KemPrekeySecret>& retained,
                                std::uint64_t now) noexcept {
  prune_retained(retained, now);
}

}  // namespace vantrel::crypto
