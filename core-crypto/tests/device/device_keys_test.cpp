/*
 * Tests the secret key set of a device: its stored record, the lookup of KEM pre-keys by id, and
 * the rotation and pruning of pre-keys. Records are built from a separate description of the
 * layout, so the decoder is not merely checked against its own encoder. The rotation tests pass
 * the time in as a number and start from a freshly generated set. Failures of the random source
 * are produced by installing a failing source for the length of a scope.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::crypto {
namespace {

// The record's layout written out on its own: format byte 1, then these fields.
struct SignedEntry {
  std::uint32_t id = 0;
  std::uint64_t created_at = 0;
  // Empty for the current pre-key; a retained one holds the time it was replaced.
  std::optional<std::uint64_t> retired_at;
  std::array<std::uint8_t, 32> secret{};
  VANTREL_FIELDS(id, created_at, retired_at, secret)
};
struct KemEntry {
  std::uint32_t id = 0;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> retired_at;
  // The record holds only the seed, and the key pair is computed from it again on decoding.
  std::array<std::uint8_t, 64> seed{};
  VANTREL_FIELDS(id, created_at, retired_at, seed)
};
// The order in VANTREL_FIELDS is the order in the record, so moving a field there changes the
// bytes that the decoder is tested with.
struct Layout {
  std::array<std::uint8_t, 64> seeds{};
  std::array<std::uint8_t, 32> dh{};
  std::vector<SignedEntry> signed_prekeys;
  std::uint32_t next_signed = 0;
  std::vector<KemEntry> kem_prekeys;
  std::uint32_t next_kem = 0;
  VANTREL_FIELDS(seeds, dh, signed_prekeys, next_signed, kem_prekeys, next_kem)
};

// The smallest set with both a current and a retained pre-key of each kind. The current one comes
// first in its list, and each next id is above the ids in use: 4 after 3 and 1, 3 after 2 and 1.
// The malformed cases each break one of these rules. Every secret has its own fill byte, so
// mixed-up fields would be noticed.
Layout valid_layout() {
  Layout l;
  l.seeds.fill(0x5E);
  l.dh.fill(0xD4);
  l.signed_prekeys = {{3, 100, std::nullopt, {}}, {1, 10, 50, {}}};
  l.signed_prekeys[0].secret.fill(0x33);
  l.signed_prekeys[1].secret.fill(0x11);
  l.next_signed = 4;
  l.kem_prekeys = {{2, 100, std::nullopt, {}}, {1, 10, 60, {}}};
  l.kem_prekeys[0].seed.fill(0x22);
  l.kem_prekeys[1].seed.fill(0x12);
  l.next_kem = 3;
  return l;
}

proto::Bytes record_of(const Layout& l) {
  proto::Bytes out{0x01};
  // EXPECT is used because ASSERT cannot return from a function that has a result.
  EXPECT_TRUE(proto::encode_into(out, l));
  return out;
}

TEST(DeviceKeySet, GeneratedSetRoundTrips) {
  auto set = generate_device_key_set(1'700'000'000);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->signed_prekey.id, 1u);
  EXPECT_EQ(set->kem_prekey.id, 1u);
  EXPECT_EQ(set->next_signed_prekey_id, 2u);
  EXPECT_EQ(set->next_kem_prekey_id, 2u);
  EXPECT_EQ(set->signed_prekey.created_at, 1'700'000'000u);
  EXPECT_FALSE(set->signed_prekey.retired_at);
  EXPECT_EQ(device_id_of_key(set->identity.public_key()), device_id(*set));

  auto record = encode_device_secrets(*set);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->front(), 0x01);
  auto back = decode_device_secrets(*record);
  ASSERT_TRUE(back);
  EXPECT_EQ(device_id(*back), device_id(*set));
  EXPECT_EQ(back->signed_prekey.id, 1u);
  EXPECT_EQ(back->kem_prekey.id, 1u);
  EXPECT_EQ(back->next_signed_prekey_id, 2u);
  EXPECT_EQ(back->next_kem_prekey_id, 2u);
  EXPECT_EQ(back->identity_dh_secret, set->identity_dh_secret);
  EXPECT_EQ(back->signed_prekey.secret, set->signed_prekey.secret);
  EXPECT_EQ(back->kem_prekey.key_pair.public_key(), set->kem_prekey.key_pair.public_key());
  // Encoding the decoded set must give identical bytes, which also covers the fields not compared
  // one by one above.
  auto again = encode_device_secrets(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *record);
}

TEST(DeviceKeySet, RecordLayout) {
  const Layout l = valid_layout();
  auto set = decode_device_secrets(record_of(l));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->identity.seeds().bytes(), l.seeds);
  EXPECT_EQ(set->identity_dh_secret.bytes(), l.dh);
  EXPECT_EQ(set->signed_prekey.id, 3u);
  ASSERT_EQ(set->retained_signed_prekeys.size(), 1u);
  EXPECT_EQ(set->retained_signed_prekeys[0].retired_at, 50u);
  EXPECT_EQ(set->retained_signed_prekeys[0].secret.bytes(), l.signed_prekeys[1].secret);
  EXPECT_EQ(set->kem_prekey.key_pair.seed().bytes(), l.kem_prekeys[0].seed);
  // The public key is not stored, so it must equal the one derived from the seed.
  EXPECT_EQ(set->kem_prekey.key_pair.public_key(),
            kem_keypair_from_seed(l.kem_prekeys[0].seed).public_key());
  ASSERT_EQ(set->retained_kem_prekeys.size(), 1u);
  EXPECT_EQ(set->next_signed_prekey_id, 4u);
  EXPECT_EQ(set->next_kem_prekey_id, 3u);
  // The set writes the same record back; bytes after a complete body are ignored.
  auto rewritten = encode_device_secrets(*set);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(proto::Bytes(rewritten->begin(), rewritten->end()), record_of(l));
  auto longer = record_of(l);
  longer.insert(longer.end(), {0xFF, 0xFF, 0x00});
  EXPECT_TRUE(decode_device_secrets(longer));
}

TEST(DeviceKeySet, MalformedRecords) {
  // An ASSERT inside the lambda leaves only the lambda, so one failing record does not stop the
  // remaining ones from being tried.
  auto expect_malformed = [](proto::ByteView record, const std::string& what) {
    auto r = decode_device_secrets(record);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), CryptoError::MalformedSession) << what;
  };
  struct Case {
    const char* name;
    void (*change)(Layout&);
  };
  const Case cases[] = {
      {"current signed pre-key retired", [](Layout& l) { l.signed_prekeys[0].retired_at = 90; }},
      {"current KEM pre-key retired", [](Layout& l) { l.kem_prekeys[0].retired_at = 90; }},
      {"two signed pre-keys with one id", [](Layout& l) { l.signed_prekeys[1].id = 3; }},
      {"two KEM pre-keys with one id", [](Layout& l) { l.kem_prekeys[1].id = 2; }},
      {"current signed id equals the next id", [](Layout& l) { l.next_signed = 3; }},
      {"KEM id at the next id", [](Layout& l) { l.next_kem = 2; }},
      {"no signed pre-key", [](Layout& l) { l.signed_prekeys.clear(); }},
      {"no KEM pre-key", [](Layout& l) { l.kem_prekeys.clear(); }},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh valid layout, so the refusal comes from that one change.
    Layout l = valid_layout();
    c.change(l);
    expect_malformed(record_of(l), c.name);
  }

  const auto full = record_of(valid_layout());
  expect_malformed({}, "empty");
  auto format2 = full;
  format2[0] = 0x02;
  expect_malformed(format2, "format byte 2");
  auto bad_tag = full;
  // Counts past the format byte, the seeds, the DH secret, and one byte each for the list length,
  // the id 3 and the time 100, which gives index 100. The offset depends on those values staying
  // small enough for one byte in valid_layout.
  bad_tag[1 + 64 + 32 + 1 + 1 + 1] = 0x02;  // the current signed pre-key's option tag
  expect_malformed(bad_tag, "bad option tag");
  // Cut anywhere inside the body.
  for (std::size_t n = 0; n < full.size(); ++n) {
    // The full length is left out on purpose, since the complete record decodes.
    expect_malformed(proto::ByteView(full.data(), n), "cut at " + std::to_string(n));
  }
}

TEST(DeviceKeySet, KemPrekeyById) {
  auto l = valid_layout();
  // A retained entry may carry the current id only in a set built in memory; the lookup still
  // prefers the current key.
  auto set = *decode_device_secrets(record_of(l));
  std::array<std::uint8_t, 64> other_seed{};
  other_seed.fill(0x77);
  KemPrekeySecret same_id{set.kem_prekey.id, 0, 1, kem_keypair_from_seed(other_seed)};
  // Put at the front of the retained list, so a lookup that searched that list first would return
  // the wrong key.
  set.retained_kem_prekeys.insert(set.retained_kem_prekeys.begin(), same_id);

  const KeySetPrekeyLookup set_lookup(set);
  // Goes through the interface type, the way code that knows only KemPrekeyLookup would call it.
  const KemPrekeyLookup& lookup = set_lookup;
  ASSERT_NE(lookup.kem_prekey_by_id(2), nullptr);
  // Compares addresses: the lookup points into the set and does not return a copy, so the pointer
  // is good only while the set lives and its lists are not changed.
  EXPECT_EQ(lookup.kem_prekey_by_id(2), &set.kem_prekey.key_pair);
  ASSERT_NE(lookup.kem_prekey_by_id(1), nullptr);
  EXPECT_EQ(lookup.kem_prekey_by_id(1)->seed().bytes(), l.kem_prekeys[1].seed);
  EXPECT_EQ(lookup.kem_prekey_by_id(7), nullptr);
}

TEST(DeviceKeySet, GenerationFailsWithoutRandomness) {
  // Each count lets that many draws succeed before the source fails. Failing after three successes
  // still stops the generation, so it needs at least four draws, and none of their errors may be
  // lost.
  for (unsigned successes : {0u, 1u, 2u, 3u}) {
    FailingRandomSource failing(successes);
    // Declared after the source it installs, so it is destroyed first and the source outlives its
    // use.
    ScopedRandomSource scope(failing);
    auto set = generate_device_key_set(1);
    ASSERT_FALSE(set) << successes;
    EXPECT_EQ(set.error(), CryptoError::Rng);
  }
}

// --- rotation ---

class PrekeyRotation : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kT0 = 1'000'000'000;
  static DeviceKeySet generated() {
    auto s = generate_device_key_set(kT0);
    // Throws because this runs while the fixture is being constructed, in a function with a
    // result, where ASSERT cannot be used.
    if (!s) throw std::runtime_error("no key set");
    return std::move(*s);
  }
  // GoogleTest builds a new fixture for each test, so rotations in one test never reach another.
  DeviceKeySet set = generated();
};

TEST_F(PrekeyRotation, RotatesAtExactlyOneWeek) {
  const auto old_public = x25519_public_key(set.signed_prekey.secret.view());
  // One second short of the age, the call succeeds and leaves the set alone; success does not mean
  // that a rotation took place.
  ASSERT_TRUE(rotate_signed_prekey(set, kT0 + kPrekeyRotationAge - 1));
  EXPECT_EQ(set.signed_prekey.id, 1u);
  EXPECT_TRUE(set.retained_signed_prekeys.empty());

  ASSERT_TRUE(rotate_signed_prekey(set, kT0 + kPrekeyRotationAge));
  EXPECT_EQ(set.signed_prekey.id, 2u);
  EXPECT_EQ(set.signed_prekey.created_at, kT0 + kPrekeyRotationAge);
  EXPECT_FALSE(set.signed_prekey.retired_at);
  EXPECT_NE(x25519_public_key(set.signed_prekey.secret.view()), old_public);
  EXPECT_EQ(set.next_signed_prekey_id, 3u);
  ASSERT_EQ(set.retained_signed_prekeys.size(), 1u);
  EXPECT_EQ(set.retained_signed_prekeys[0].id, 1u);
  // The old key is retired at the moment the new one is created, so there is no gap between them.
  EXPECT_EQ(set.retained_signed_prekeys[0].retired_at, kT0 + kPrekeyRotationAge);
  EXPECT_EQ(x25519_public_key(set.retained_signed_prekeys[0].secret.view()), old_public);

  const auto old_kem = set.kem_prekey.key_pair.public_key();
  ASSERT_TRUE(rotate_kem_prekey(set, kT0 + kPrekeyRotationAge - 1));
  EXPECT_EQ(set.kem_prekey.id, 1u);
  ASSERT_TRUE(rotate_kem_prekey(set, kT0 + kPrekeyRotationAge));
  EXPECT_EQ(set.kem_prekey.id, 2u);
  EXPECT_NE(set.kem_prekey.key_pair.public_key(), old_kem);
  ASSERT_EQ(set.retained_kem_prekeys.size(), 1u);
  EXPECT_EQ(set.retained_kem_prekeys[0].key_pair.public_key(), old_kem);
  // The retired key still opens what was made to it.
  EXPECT_EQ(kem_prekey_by_id(set, 1), &set.retained_kem_prekeys[0].key_pair);
}

TEST_F(PrekeyRotation, RetentionIsFourteenDays) {
  // The first pre-keys are retired at t1, and the retention time counts from there, not from their
  // creation.
  const std::uint64_t t1 = kT0 + kPrekeyRotationAge;
  ASSERT_TRUE(rotate_signed_prekey(set, t1));
  ASSERT_TRUE(rotate_kem_prekey(set, t1));
  prune_retained_signed_prekeys(set.retained_signed_prekeys, t1 + kPrekeyRetention - 1);
  prune_retained_kem_prekeys(set.retained_kem_prekeys, t1 + kPrekeyRetention - 1);
  EXPECT_EQ(set.retained_signed_prekeys.size(), 1u);
  EXPECT_EQ(set.retained_kem_prekeys.size(), 1u);
  EXPECT_NE(kem_prekey_by_id(set, 1), nullptr);

  // The rotation prunes too: at t1 + retention the second key is retired and the first removed.
  ASSERT_TRUE(rotate_signed_prekey(set, t1 + kPrekeyRetention));
  ASSERT_TRUE(rotate_kem_prekey(set, t1 + kPrekeyRetention));
  ASSERT_EQ(set.retained_signed_prekeys.size(), 1u);
  EXPECT_EQ(set.retained_signed_prekeys[0].id, 2u);
  ASSERT_EQ(set.retained_kem_prekeys.size(), 1u);
  EXPECT_EQ(set.retained_kem_prekeys[0].id, 2u);
  EXPECT_EQ(kem_prekey_by_id(set, 1), nullptr);
  EXPECT_EQ(set.signed_prekey.id, 3u);
}

TEST_F(PrekeyRotation, ClockGoingBackwardsCountsAsNoTime) {
  ASSERT_TRUE(rotate_signed_prekey(set, kT0 + kPrekeyRotationAge));
  // The current key was created later than this time. A plain unsigned subtraction would wrap to a
  // huge age and rotate at once, so the age has to count as zero.
  ASSERT_TRUE(rotate_signed_prekey(set, kT0 - 5));
  EXPECT_EQ(set.signed_prekey.id, 2u);
  EXPECT_EQ(set.retained_signed_prekeys.size(), 1u);
  // The same holds for pruning: at time 0 the key was retired in the future, and it must be kept.
  prune_retained_signed_prekeys(set.retained_signed_prekeys, 0);
  EXPECT_EQ(set.retained_signed_prekeys.size(), 1u);
}

// A new id starts from the counter and skips 0, the current id and the retained ids. With the
// counter at 3 and ids 3 and 4 retained, 5 is taken and 6 is stored. In the first case UINT32_MAX
// is taken and the stored counter becomes 1, although 1 is then a retained id: the clash is
// resolved at the next rotation, not when the counter is stored.
TEST_F(PrekeyRotation, IdChoice) {
  struct Case {
    std::uint32_t current;
    std::vector<std::uint32_t> retained;
    std::uint32_t next;
    std::uint32_t want_id;
    std::uint32_t want_next;
  };
  const Case cases[] = {
      {1, {}, UINT32_MAX, UINT32_MAX, 1},
      {5, {}, 0, 1, 2},  // 0 is never an id
      {1, {}, 0, 2, 3},
      {7, {}, 7, 8, 9},                     // the counter points at the current id
      {9, {3, 4}, 3, 5, 6},                 // ... or at retained ids
      {UINT32_MAX, {1}, UINT32_MAX, 2, 3},  // wraps past the largest id to 1
  };
  const std::uint64_t now = kT0 + kPrekeyRotationAge;
  for (const auto& c : cases) {
    // Works on a copy whose pre-key still dates from kT0, so a rotation is due at `now` in each
    // case.
    DeviceKeySet s = set;
    s.signed_prekey.id = c.current;
    s.next_signed_prekey_id = c.next;
    s.retained_signed_prekeys.clear();
    for (auto id : c.retained) {
      SignedPrekeySecret p;
      p.id = id;
      // Retired just now, so the pruning done by the rotation cannot remove these ids.
      p.retired_at = now;
      s.retained_signed_prekeys.push_back(p);
    }
    ASSERT_TRUE(rotate_signed_prekey(s, now));
    EXPECT_EQ(s.signed_prekey.id, c.want_id) << c.current << " " << c.next;
    EXPECT_EQ(s.next_signed_prekey_id, c.want_next) << c.current << " " << c.next;
  }
}

TEST_F(PrekeyRotation, PruningKeepsOrder) {
  std::vector<SignedPrekeySecret> list;
  for (std::uint32_t id : {10u, 11u, 12u, 13u}) {
    SignedPrekeySecret p;
    p.id = id;
    // Odd ids were retired at kT0 and have age 0 in the call below. Even ids have exactly the full
    // retention time behind them, which is already enough for removal.
    p.retired_at = id % 2 ? kT0 : kT0 - kPrekeyRetention;
    list.push_back(p);
  }
  SignedPrekeySecret never_retired;
  // An entry without a retirement time does not belong in this list, and pruning drops it: only 11
  // and 13 remain.
  never_retired.id = 14;
  list.push_back(never_retired);
  prune_retained_signed_prekeys(list, kT0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 11u);
  EXPECT_EQ(list[1].id, 13u);
}

TEST_F(PrekeyRotation, RandomFailureChangesNothing) {
  const std::uint64_t due = kT0 + kPrekeyRotationAge;
  {
    FailingRandomSource failing;
    ScopedRandomSource scope(failing);
    EXPECT_EQ(rotate_signed_prekey(set, due).error(), CryptoError::Rng);
    EXPECT_EQ(rotate_kem_prekey(set, due).error(), CryptoError::Rng);
    // The result is true while a due rotation could not be done, so a caller can tell that it has
    // to try again. Here both rotations fail.
    EXPECT_TRUE(rotate_prekeys_if_due(set, due));
  }
  EXPECT_EQ(set.signed_prekey.id, 1u);
  EXPECT_EQ(set.kem_prekey.id, 1u);
  EXPECT_EQ(set.next_signed_prekey_id, 2u);
  EXPECT_TRUE(set.retained_signed_prekeys.empty());
  {
    // The signed rotation draws once and succeeds; the KEM rotation then fails.
    FailingRandomSource failing(1);
    ScopedRandomSource scope(failing);
    EXPECT_TRUE(rotate_prekeys_if_due(set, due));
  }
  EXPECT_EQ(set.signed_prekey.id, 2u);
  EXPECT_EQ(set.kem_prekey.id, 1u);
  EXPECT_TRUE(set.retained_kem_prekeys.empty());
  // With the normal random source back, only the KEM key is still due. The signed key was replaced
  // at this same time and has age 0, so its id stays 2.
  EXPECT_FALSE(rotate_prekeys_if_due(set, due));
  EXPECT_EQ(set.kem_prekey.id, 2u);
  EXPECT_FALSE(rotate_prekeys_if_due(set, due));  // nothing due any more
  EXPECT_EQ(set.signed_prekey.id, 2u);
}

}  // namespace
}  // namespace vantrel::crypto
