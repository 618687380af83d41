// The account's app-state rows and the key-transparency pin: round trips, the reader's refusals
// (another version, a trailing byte, map keys out of order or repeated), and each row's bounds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vantrel/proto/billing/billing_credentials.hpp"
#include "vantrel/proto/delivery/contact_envelope.hpp"
#include "vantrel/proto/device/own_reach.hpp"
#include "vantrel/proto/directory/key_maintenance.hpp"
#include "vantrel/proto/directory/kt_pin.hpp"
#include "vantrel/proto/identity/contact_exchange.hpp"
#include "vantrel/proto/org/org_key_store.hpp"
#include "vantrel/proto/org/sso_gate.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::proto {
namespace {

using testing::from_hex;

// Using a different fill for each secret lets the equality check notice two secrets that changed
// places.
WipedArray<32> secret_of(std::uint8_t b) {
  WipedArray<32> s;
  s.bytes.fill(b);
  return s;
}

// Fills the whole id with one byte, so device(1) comes before device(2) in a map, which the order
// test below relies on.
DeviceId device(std::uint8_t b) {
  DeviceId d{};
  d.fill(b);
  return d;
}

// Both arguments must stay within the bounds of the endpoint's types, because the results of the
// bounded constructors are dereferenced without a check. A relay length of zero leaves the relay
// URL unset.
OwnEndpoint endpoint(std::size_t addresses, std::size_t relay_len) {
  std::vector<SocketAddress> direct;
  for (std::size_t i = 0; i < addresses; ++i) {
    direct.push_back(SocketAddress::v4({10, 0, 0, static_cast<std::uint8_t>(i)}, 4433));
  }
  OwnEndpoint e;
  e.direct_addresses = *BoundedList<SocketAddress, kDirectAddressesMax>::from(std::move(direct));
  if (relay_len)
    e.relay_url = *BoundedString<kOwnRelayUrlMaxLen>::from(std::string(relay_len, 'r'));
  e.ip_address = IpAddr::v4({192, 0, 2, 1});
  return e;
}

// Uses the five fills from b to b + 4, so no two of the filled fields hold the same bytes.
PqxdhHeader header_of(std::uint8_t b) {
  PqxdhHeader h;
  h.sender_device = device(b);
  h.recipient_device = device(b + 1);
  h.identity_dh_key.fill(b + 2);
  h.ephemeral_key.fill(b + 3);
  h.signed_prekey_id = 300;
  h.kem_prekey_id = 7;
  h.kem_ciphertext.fill(b + 4);
  h.sent_at = 1'700'000'000;
  return h;
}

// Gives the keys the secrets 1, 2, 3 and so on in the order of the names. The names have to fit
// ChipKeyName and the list's bound, but an empty, dotted or repeated name gets through here; those
// are left for the store's own check.
OrgKeyStore key_store(std::vector<std::string> names) {
  std::vector<OrgKeyEntry> entries;
  std::uint8_t b = 1;
  for (auto& n : names) entries.push_back({*ChipKeyName::from(std::move(n)), secret_of(b++)});
  OrgKeyStore s;
  s.keys = *BoundedList<OrgKeyEntry, kOrgKeyStoreMaxKeys>::from(std::move(entries));
  return s;
}

ContactExchange exchange() {
  ContactExchange x;
  x.pending_secrets["alice.0123-4567-89ab"] = {secret_of(0x11), 5};
  x.pending_secrets["bob.0123-4567-89ab"] = {secret_of(0x22), 6};
  x.pending_requests["carol.0123-4567-89ab"] = header_of(0x30);
  return x;
}

// One device with addresses and a relay URL of 1,024 bytes, and one with neither, so that the full
// and the bare form stand side by side in one map.
OwnReach own_reach() {
  OwnReach r;
  r.devices[device(1)] = endpoint(2, 1024);
  r.devices[device(2)] = endpoint(0, 0);
  return r;
}

KtPin kt_pin(std::optional<std::uint64_t> position) {
  KtPin p;
  p.key.kt_key.bytes.fill(0x44);
  p.key.vrf_key.fill(0x55);
  p.position = position;
  return p;
}

using Reads = std::function<bool(ByteView)>;
// Turns a decoder and the value it should give into one yes-or-no check, so rows of different
// record types fit in one vector. Both are captured by value because the check is called after
// row_cases has returned and its locals are gone. A refusal and a different value both give false.
template <class T, class F>
Reads reads_as(const T& expected, F decode) {
  return [expected, decode](ByteView b) {
    auto r = decode(b);
    return r && *r == expected;
  };
}

// A row's encoded bytes together with the check that they read back as the value they came from.
struct RowCase {
  const char* name;
  Bytes bytes;
  Reads reads;
};

std::vector<RowCase> row_cases() {
  SsoGateState sso;
  sso.sso_id = device(9);
  sso.admin_sign_in_required = true;
  sso.admin_sign_in = AdminSignIn{*BoundedString<kSsoUserMaxLen>::copy("admin@example.test"), 99};
  KeyMaintenance km{42, 1'700'000'000, PublishedPrekeyIds{3, 4}};
  // Three of the four optional credentials are set and one is left out, so the row contains both
  // kinds of mark.
  BillingCredentials creds;
  creds.personal = secret_of(1);
  creds.sponsorship = secret_of(3);
  creds.family = FamilyCredential{secret_of(4), FamilyForm::Member};
  const OrgKeyStore keys = key_store({"org-key_1", "Second"});
  return {
      {"sso", *encode_sso_state(sso), reads_as(sso, decode_sso_state)},
      {"sso default", *encode_sso_state({}), reads_as(SsoGateState{}, decode_sso_state)},
      {"key maintenance", *encode_key_maintenance(km), reads_as(km, decode_key_maintenance)},
      {"key maintenance default", *encode_key_maintenance({}),
       reads_as(KeyMaintenance{}, decode_key_maintenance)},
      {"credentials", *encode_billing_credentials(creds),
       reads_as(creds, decode_billing_credentials)},
      {"org key store", *encode_org_key_store(keys), reads_as(keys, decode_org_key_store)},
      {"own reach", *encode_own_reach(own_reach()), reads_as(own_reach(), decode_own_reach)},
      {"contact exchange", *encode_contact_exchange(exchange()),
       reads_as(exchange(), decode_contact_exchange)},
  };
}

TEST(SessionRows, RoundTripsAndVersionAndTrailingBytes) {
  for (const auto& c : row_cases()) {
    SCOPED_TRACE(c.name);
    // The version is the first byte of every row, which is why overwriting byte 0 below is enough
    // to claim another version.
    EXPECT_EQ(c.bytes[0], 0x00);
    EXPECT_TRUE(c.reads(c.bytes));
    Bytes v1 = c.bytes;
    v1[0] = 0x01;
    EXPECT_FALSE(c.reads(v1));
    Bytes trailing = c.bytes;
    trailing.push_back(0x00);
    EXPECT_FALSE(c.reads(trailing));
    // Loses the last byte, so the final field or count is incomplete and the record must not read
    // as its value.
    Bytes short_by_one(c.bytes.begin(), c.bytes.end() - 1);
    EXPECT_FALSE(c.reads(short_by_one));
  }
}

TEST(SessionRows, DefaultsAreTheirFewBytes) {
  // The version and then one zero byte per field: three for the SSO state and key maintenance,
  // four for the credentials, two empty maps for the contact exchange, and one empty map or list
  // for the last two.
  EXPECT_EQ(*encode_sso_state({}), from_hex("00000000"));
  EXPECT_EQ(*encode_key_maintenance({}), from_hex("00000000"));
  EXPECT_EQ(*encode_billing_credentials({}), from_hex("0000000000"));
  EXPECT_EQ(*encode_contact_exchange({}), from_hex("000000"));
  EXPECT_EQ(*encode_own_reach({}), from_hex("0000"));
  EXPECT_EQ(*encode_org_key_store({}), from_hex("0000"));
}

// Two entries of a map swapped, or the first written twice: what no writer makes is refused.
TEST(SessionRows, MapKeysOutOfOrderOrRepeatedAreRefused) {
  // Copies len bytes starting at the given offset; the range must lie inside the record.
  auto entry = [](const Bytes& whole, std::size_t at, std::size_t len) {
    return Bytes(whole.begin() + at, whole.begin() + at + len);
  };
  {
    OwnReach one;
    one.devices[device(1)] = endpoint(1, 3);
    const Bytes single = *encode_own_reach(one);
    // A record with one entry gives the length of an entry once its two leading bytes are taken
    // off. The second device has an endpoint of the same shape, so its entry is equally long and
    // begins at 2 + len.
    const std::size_t len = single.size() - 2;  // version and count
    OwnReach two = one;
    two.devices[device(2)] = endpoint(1, 3);
    const Bytes both = *encode_own_reach(two);
    const Bytes first = entry(both, 2, len), second = entry(both, 2 + len, len);
    Bytes swapped = from_hex("0002");
    swapped.insert(swapped.end(), second.begin(), second.end());
    swapped.insert(swapped.end(), first.begin(), first.end());
    Bytes repeated = from_hex("0002");
    repeated.insert(repeated.end(), first.begin(), first.end());
    repeated.insert(repeated.end(), first.begin(), first.end());
    // The entries in their written order are accepted, so the two refusals that follow come from
    // order and repetition and not from how the pieces were cut.
    EXPECT_TRUE(decode_own_reach(both));
    EXPECT_EQ(decode_own_reach(swapped).error(), ProtoError::not_canonical());
    EXPECT_EQ(decode_own_reach(repeated).error(), ProtoError::not_canonical());
  }
  {
    // Keys "a" and "b" with their secrets: 1 + 1 + 32 + 1 bytes each.
    ContactExchange x;
    x.pending_secrets["a"] = {secret_of(1), 1};
    x.pending_secrets["b"] = {secret_of(2), 2};
    const Bytes both = *encode_contact_exchange(x);
    // The first entry starts after version and count, at 2, and the second at 2 + 35 = 37.
    const Bytes first = entry(both, 2, 35), second = entry(both, 37, 35);
    Bytes swapped = from_hex("0002");
    swapped.insert(swapped.end(), second.begin(), second.end());
    swapped.insert(swapped.end(), first.begin(), first.end());
    // An empty map of pending requests closes the record. Without this byte the input would end
    // too early, and the error would no longer be about key order.
    swapped.push_back(0x00);
    Bytes repeated = from_hex("0002");
    repeated.insert(repeated.end(), first.begin(), first.end());
    repeated.insert(repeated.end(), first.begin(), first.end());
    repeated.push_back(0x00);
    EXPECT_TRUE(decode_contact_exchange(both));
    EXPECT_EQ(decode_contact_exchange(swapped).error(), ProtoError::not_canonical());
    EXPECT_EQ(decode_contact_exchange(repeated).error(), ProtoError::not_canonical());
  }
}

TEST(SessionRows, OversizedRowsAreRefusedUnread) {
  // Rows of zeros: one byte over the bound is a length error, at the bound the reader runs.
  EXPECT_EQ(decode_sso_state(Bytes(kSsoGateMaxLen + 1, 0)).error(),
            ProtoError::length({kSsoGateMaxLen + 1, kSsoGateMaxLen}));
  // At the bound the reader takes the first four zeros as a default record and finds the rest left
  // over. Getting trailing bytes instead of a length error shows that the size check let the row
  // through.
  EXPECT_EQ(decode_sso_state(Bytes(kSsoGateMaxLen, 0)).error(), ProtoError::trailing_bytes());
  EXPECT_EQ(decode_billing_credentials(Bytes(kCredentialsMaxLen + 1, 0)).error(),
            ProtoError::length({kCredentialsMaxLen + 1, kCredentialsMaxLen}));
  EXPECT_EQ(decode_billing_credentials(Bytes(kCredentialsMaxLen, 0)).error(),
            ProtoError::trailing_bytes());
}

TEST(SessionRows, FamilyCredentialFormIsZeroOrOne) {
  BillingCredentials c;
  c.family = FamilyCredential{secret_of(7), FamilyForm::Organiser};
  Bytes b = *encode_billing_credentials(c);
  // The version, three absent credentials of one byte each, the mark that the family credential is
  // present, its 32-byte secret and its form.
  ASSERT_EQ(b.size(), 1 + 3 + 1 + 32 + 1);
  EXPECT_TRUE(decode_billing_credentials(b));
  // The form is the last byte, so this changes nothing else in the record.
  b.back() = 2;
  EXPECT_EQ(decode_billing_credentials(b).error(), ProtoError::wire_error(WireErrorKind::Custom));
}

TEST(SessionRows, OrgKeyStoreNamesAndCount) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    bool valid;
  };
  std::vector<std::string> thirty_two, thirty_three;
  for (int i = 0; i < 33; ++i)
    (i < 32 ? thirty_two : thirty_three).push_back("k" + std::to_string(i));
  thirty_three.insert(thirty_three.begin(), thirty_two.begin(), thirty_two.end());
  const Case cases[] = {
      {"64-character name", {std::string(64, 'a')}, true},
      {"32 keys", thirty_two, true},
      {"empty name", {""}, false},
      {"a.b", {"a.b"}, false},
      {"repeated name", {"one", "two", "one"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Even the invalid rows must build here, which shows that the types accept these names and the
    // refusals come from the store's encoder and decoder.
    const OrgKeyStore s = key_store(c.names);
    EXPECT_EQ(encode_org_key_store(s).has_value(), c.valid);
    // The same bytes written past the encoder's check.
    const Bytes raw = *encode_versioned(s);
    auto back = decode_org_key_store(raw);
    // The decoder has to find the same faults by itself, since these bytes never passed the
    // encoder's check.
    EXPECT_EQ(back.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*back, s);
    } else {
      EXPECT_EQ(back.error(), ProtoError::wire_error(WireErrorKind::Custom));
    }
  }
  // Over the bounds of the types: 33 entries, a 65-character name.
  Bytes over = *encode_versioned(key_store(thirty_two));
  // Byte 1 is the count, and both 32 and 33 fit in one byte. The extra entry appended below makes
  // the content match the new count, so the input isn't merely cut short.
  over[1] = 33;
  const Bytes extra = *encode(OrgKeyEntry{*ChipKeyName::copy("extra"), secret_of(9)});
  over.insert(over.end(), extra.begin(), extra.end());
  EXPECT_FALSE(decode_org_key_store(over));
  // Version 0, one key and a name length of 0x41, which is 65 and one over the longest name
  // allowed. The name and a 32-byte secret follow in full, so only the length is wrong.
  Bytes long_name = from_hex("000141");
  long_name.insert(long_name.end(), 65, 'a');
  long_name.insert(long_name.end(), 32, 0x01);
  EXPECT_EQ(decode_org_key_store(long_name).error(), ProtoError::wire_error(WireErrorKind::Custom));
}

TEST(SessionRows, OwnReachBounds) {
  OwnReach r;
  // Sixteen addresses and 1,024 relay bytes are both at their limits, and both must be accepted
  // together.
  r.devices[device(1)] = endpoint(16, 1024);
  Bytes b = *encode_own_reach(r);
  ASSERT_TRUE(decode_own_reach(b));
  // The 17th address and the 1,025th relay byte, written as a longer-bounded endpoint would.
  const DeviceId id = device(1);
  BasicPeerEndpoint<2048> wide;
  std::vector<SocketAddress> direct(17, SocketAddress::v4({10, 0, 0, 1}, 1));
  // A plain vector has no bound, so it can write the 17 addresses that the endpoint's own list
  // would refuse to hold.
  Bytes list = *encode(direct);
  Bytes seventeen = from_hex("0001");
  seventeen.insert(seventeen.end(), id.begin(), id.end());
  seventeen.insert(seventeen.end(), list.begin(), list.end());
  seventeen.insert(seventeen.end(), {0x00, 0x00});
  EXPECT_EQ(decode_own_reach(seventeen).error(), ProtoError::wire_error(WireErrorKind::Custom));
  // The wider type exists here only to write 1,025 relay bytes; the decoder reads them with the
  // narrower bound.
  wide.relay_url = *BoundedString<2048>::from(std::string(1025, 'r'));
  Bytes relay = from_hex("0001");
  relay.insert(relay.end(), id.begin(), id.end());
  const Bytes body = *encode(wide);
  relay.insert(relay.end(), body.begin(), body.end());
  EXPECT_EQ(decode_own_reach(relay).error(), ProtoError::wire_error(WireErrorKind::Custom));
  // A peer endpoint keeps its 256-byte relay bound and the same bytes.
  PeerEndpoint published;
  published.relay_url = *BoundedString<kRelayUrlMaxLen>::from(std::string(256, 'r'));
  OwnEndpoint own;
  own.relay_url = *BoundedString<kOwnRelayUrlMaxLen>::from(std::string(256, 'r'));
  // Within the shorter bound the two types must write the same bytes: the bound limits what is
  // accepted and leaves no trace in the layout.
  EXPECT_EQ(*encode(published), *encode(own));
}

TEST(KtPin, LayoutAndRefusals) {
  Bytes none = *encode_kt_pin(kt_pin(std::nullopt));
  // The format byte comes first and a zero for the absent position last, which leaves 2,016 bytes
  // in between.
  ASSERT_EQ(none.size(), 2018u);
  EXPECT_EQ(none[0], 0x01);
  EXPECT_EQ(none.back(), 0x00);
  // Decoding is given a copy, so the original stays as encoded for the damaged forms made from it
  // further down.
  Bytes copy = none;
  EXPECT_EQ(*decode_kt_pin(copy), kt_pin(std::nullopt));

  Bytes at = *encode_kt_pin(kt_pin(300));
  // The tail is 01 for a position that is present, then 300 as a varint: AC gives 44, and 02 adds
  // 2 * 128 = 256.
  EXPECT_EQ(Bytes(at.end() - 3, at.end()), from_hex("01ac02"));
  copy = at;
  EXPECT_EQ(*decode_kt_pin(copy), kt_pin(300));

  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Three copies of a good pin, each then changed in one way. Formats 0 and 2 lie on either side
  // of the accepted 1, so being lower doesn't help.
  Bytes format2 = none, trailing = none, format0 = none;
  format2[0] = 2;
  format0[0] = 0;
  trailing.push_back(0);
  const Case refused[] = {
      {"format 2", format2},
      {"format 0", format0},
      {"trailing byte", trailing},
      {"no position byte", Bytes(none.begin(), none.end() - 1)},
      {"empty", {}},
  };
  for (auto c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decode_kt_pin(c.bytes));
  }
  // The encoder checks the format as well, so a pin with format 2 is refused before it becomes
  // bytes.
  KtPin bad = kt_pin(1);
  bad.format = 2;
  EXPECT_FALSE(encode_kt_pin(bad));
}

}  // namespace
}  // namespace vantrel::proto
