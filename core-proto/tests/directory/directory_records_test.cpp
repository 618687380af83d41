/*
 * Checks the directory's answers and requests, and the key transparency values, labels and signing
 * bytes that go with them. Valid records are built by the sample functions, encoded with a version
 * byte and read back. Refusals come from literal bytes or from the Loose structs, which are
 * encoded like the real records but can hold too much. Several tests check the kind of error as
 * well, so a refusal for the wrong reason also fails.
 */
#include <gtest/gtest.h>

#include "vantrel/proto/directory/directory_records.hpp"
#include "vantrel/proto/directory/key_transparency.hpp"

namespace vantrel::proto {
namespace {

// Takes ints so that the vectors below can be written as bare hex literals; each keeps only its
// low byte.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

template <class T>
void expect_round_trip(const T& value) {
  // Encodes with the generic versioned writer but reads through the directory's own body decoder,
  // so both must agree on the layout. The ASSERTs leave only this helper, and the calling test
  // goes on with its next record.
  auto bytes = encode_versioned(value);
  ASSERT_TRUE(bytes);
  auto back = decode_directory_body<T>(*bytes);
  ASSERT_TRUE(back) << describe(back.error());
  EXPECT_EQ(*back, value);
}

bool is_wire(const ProtoError& e, WireErrorKind k) {
  return e.kind == ProtoError::Kind::Wire && e.wire == k;
}

OrgBinding sample_binding(char tag) {
  OrgBinding b;
  b.mail_address =
      *BoundedString<kMailAddressMaxLen>::from(std::string("m") + tag + "@example.test");
  b.user_address = *BoundedString<kUserAddressMaxLen>::from("alice.7k2m-9qpr-x4td");
  b.org_key.bytes.fill(static_cast<std::uint8_t>(tag));
  b.valid_from = 10;
  b.valid_until = 20;
  b.org_signature.bytes.fill(3);
  return b;
}

KtEpoch sample_epoch() {
  KtEpoch e;
  e.epoch = 7;
  e.root.fill(0xab);
  e.stamp = 300;
  e.signature.bytes.fill(9);
  return e;
}

// Both counts must stay within the lists' limit of 16, because the results of from() are
// dereferenced without a check. The bundles get ids from 0 up and the bindings tags from 'a' up,
// so a swapped or lost entry would show in a comparison.
LookupAnswer sample_lookup(std::size_t bundles, std::size_t bindings) {
  LookupAnswer a;
  a.address = *BoundedString<kUserAddressMaxLen>::from("alice.7k2m-9qpr-x4td");
  a.identity_key.bytes.fill(1);
  a.device_list.version = 2;
  std::vector<PreKeyBundle> bs(bundles);
  for (std::size_t i = 0; i < bundles; ++i) bs[i].signed_prekey_id = static_cast<std::uint32_t>(i);
  a.prekey_bundles = *decltype(a.prekey_bundles)::from(bs);
  a.kt_proof = *KtProofBytes::from(Bytes(100, 5));
  a.epoch = sample_epoch();
  a.flag = 0xfe;
  std::vector<OrgBinding> bd;
  for (std::size_t i = 0; i < bindings; ++i)
    bd.push_back(sample_binding(static_cast<char>('a' + i)));
  a.bindings = *LookupBindings::from(bd);
  return a;
}

// Records with the bounds of the real ones lifted, to write what the readers must refuse.
struct LooseLookup {
  BoundedString<kUserAddressMaxLen> address;
  HybridPublicKey identity_key;
  DeviceList device_list;
  std::vector<PreKeyBundle> prekey_bundles;
  KtProofBytes kt_proof;
  KtEpoch epoch;
  std::uint8_t flag = 0;
  std::vector<OrgBinding> bindings;
  // The order listed has to follow the real record. The decoder reads fields by position, so a
  // mismatch would get the bytes refused for their layout and the bound would go untested.
  VANTREL_FIELDS(address, identity_key, device_list, prekey_bundles, kt_proof, epoch, flag,
                 bindings)
};
struct LooseChange {
  Digest32 tag{};
  // A plain byte string, so that it can carry a proof one byte over the limit.
  Bytes kt_proof;
  VANTREL_FIELDS(tag, kt_proof)
};
struct LooseChanges {
  KtEpoch epoch_statement;
  std::uint64_t since = 0;
  // Unbounded, to write 257 changes. The same struct also writes the accepted list of 256, which
  // shows that its layout matches the real one.
  std::vector<LooseChange> changes;
  VANTREL_FIELDS(epoch_statement, since, changes)
};
struct LooseEnv {
  std::uint8_t kt_enabled = 1;
  std::string name;
  HybridPublicKey kt_key;
  VrfPublicKeyBytes vrf_key{};
  KtEpoch epoch_statement;
  VANTREL_FIELDS(kt_enabled, name, kt_key, vrf_key, epoch_statement)
};

TEST(DirectoryErrorBody, Vectors) {
  struct Case {
    Bytes body;
    // A row with want set must decode to it. Otherwise kind must match, and wire is compared only
    // when given; kind defaults to Wire, so only rows with another kind name it.
    std::optional<DirectoryErrorBody> want;
    std::optional<WireErrorKind> wire;
    ProtoError::Kind kind = ProtoError::Kind::Wire;
  };
  // The bytes are the version, the code as a varint, then an option tag and its number, as in 01
  // 3C for 60. Code 0F is unknown and gives Custom. 89 00 also spells 9, but in two bytes where
  // one is enough, so it is refused as not canonical.
  const Case cases[] = {
      {B({0x00, 0x0A, 0x00}), DirectoryErrorBody{10, std::nullopt}, {}},
      {B({0x00, 0x0A, 0x01, 0x3C}), DirectoryErrorBody{10, 60}, {}},
      {B({0x00, 0x0D, 0x00}), DirectoryErrorBody{13, std::nullopt}, {}},
      {B({0x00, 0x0F, 0x00}), {}, WireErrorKind::Custom},
      {B({0x00, 0x0A, 0x02}), {}, WireErrorKind::BadOption},
      {B({}), {}, WireErrorKind::UnexpectedEnd},
      {B({0x00, 0x0A, 0x00, 0x00}), {}, {}, ProtoError::Kind::TrailingBytes},
      {B({0x00, 0x89, 0x00, 0x00}), {}, {}, ProtoError::Kind::NotCanonical},
      {B({0x01, 0x0A, 0x00}), {}, {}, ProtoError::Kind::UnsupportedVersion},
  };
  for (const auto& c : cases) {
    auto got = decode_directory_error(c.body);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.kind);
      if (c.wire) {
        EXPECT_TRUE(is_wire(got.error(), *c.wire));
      }
    }
  }
  EXPECT_EQ(directory_error_kind(13), ErrorKind::AccountDeleted);
  EXPECT_EQ(directory_error_kind(5), ErrorKind::HandleUnavailable);
  EXPECT_EQ(directory_error_kind(9), ErrorKind::NotFound);
  EXPECT_EQ(directory_error_kind(10), ErrorKind::RateLimited);
  EXPECT_EQ(directory_error_kind(14), ErrorKind::SponsoredOnly);
  EXPECT_EQ(directory_error_kind(12), ErrorKind::ServerRejected);
}

TEST(DirectoryRecords, SmallAnswers) {
  // An empty answer is the version byte alone, so one more byte already counts as trailing.
  EXPECT_TRUE(decode_empty_answer(B({0x00})));
  EXPECT_EQ(decode_empty_answer(B({0x00, 0x00})).error().kind, ProtoError::Kind::TrailingBytes);
  auto v1 = decode_empty_answer(B({0x01}));
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().kind, ProtoError::Kind::UnsupportedVersion);
  EXPECT_EQ(v1.error().version, 1u);
  EXPECT_EQ(decode_config_answer(B({0x00, 0xFF}))->pow_difficulty, 255);
  EXPECT_TRUE(is_wire(decode_handle_check_answer(B({0x00, 0x02})).error(), WireErrorKind::BadBool));
  auto support = decode_support_contact_answer(B({0x00, 0x00, 0x00}));
  ASSERT_TRUE(support);
  EXPECT_FALSE(support->mail_address);
  EXPECT_FALSE(support->address);
  auto sponsorship = decode_sponsorship_answer(B({0x00, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(sponsorship);
  EXPECT_FALSE(sponsorship->present);
  EXPECT_FALSE(sponsorship->grant);
  // The record is also cut short, yet the error is BadBool: fields are read in order and the bad
  // bool comes first.
  EXPECT_TRUE(is_wire(decode_sponsorship_answer(B({0x00, 0x02})).error(), WireErrorKind::BadBool));
  // The length 254 takes two varint bytes, FE for 126 and 01 for 128. The 32 bytes after the name
  // keep the record from being too short, so the name's length is the reason for the refusal.
  Bytes domain = {0x00, 0xFE, 0x01};
  domain.insert(domain.end(), 254, 'a');
  domain.insert(domain.end(), 32, 0);
  EXPECT_TRUE(is_wire(decode_domain_answer(domain).error(), WireErrorKind::Custom));
}

TEST(DirectoryRecords, EveryRecordRoundTrips) {
  expect_round_trip(HandleCheckRequest{*HandleText::from("alice"), 5, 1u << 20});
  expect_round_trip(HandleCheckAnswer{true});
  HandleReservationRequest reservation{*HandleText::from("bob_1"), {}, 99};
  reservation.reservation_digest.fill(4);
  expect_round_trip(reservation);
  expect_round_trip(HandleReservationAnswer{1'700'000'000});
  RegisterRequest reg;
  reg.handle = *HandleText::from("carol");
  reg.identity_key.bytes.fill(2);
  reg.nonce = 12345;
  reg.registration_text = *BoundedString<kRegistrationTextMaxLen>::from(std::string(1024, 'x'));
  expect_round_trip(reg);
  expect_round_trip(
      RegisterAnswer{*BoundedString<kUserAddressMaxLen>::from("alice.7k2m-9qpr-x4td")});
  expect_round_trip(SupportContactAnswer{
      *BoundedString<kMailAddressMaxLen>::from("help@example.test"), std::nullopt});
  expect_round_trip(BindingPublishRequest{sample_binding('p'), {}});
  OrgBinding offer = sample_binding('o');  // not yet countersigned: all-zero user signature
  // An offer is written by its own encoder, so it bypasses the helper, but it is read by the same
  // decoder as a finished binding.
  auto offer_bytes = encode_binding_offer(offer);
  ASSERT_TRUE(offer_bytes);
  EXPECT_EQ(*decode_directory_body<OrgBinding>(*offer_bytes), offer);
  OrgBindingRevoke revoke{
      sample_binding('r').mail_address, sample_binding('r').user_address, {}, 77, {}};
  expect_round_trip(revoke);
  BindingOffersAnswer offers;
  // Fills the list with 16 equal offers. push reports whether there was room, and repeated entries
  // are accepted both here and on reading.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(offers.offers.push(sample_binding('a')));
  expect_round_trip(offers);
  expect_round_trip(OrgAddressAnswer{sample_binding('x'), {}});
  expect_round_trip(DomainAnswer{*BoundedString<kDomainMaxLen>::from("example.test"), {}});
  SponsorGrant grant;
  grant.user_address = *BoundedString<47>::from("alice.7k2m-9qpr-x4td");
  grant.scope = SponsorScope::TwoWay;
  expect_round_trip(SponsorshipPublishRequest{{}, grant});
  expect_round_trip(SponsorshipAnswer{true, grant, HybridPublicKey{}});
  expect_round_trip(SponsorUpgrade{{}, 3, {}});
  expect_round_trip(AccountDeleteReceipt{grant.user_address, {}, 1, 2, {}});
  // Both lists are full here, the accepted side of the limit that BoundsRefused crosses.
  expect_round_trip(sample_lookup(16, 16));
  EnvironmentAnswer env;
  env.kt_enabled = 2;
  env.name = *BoundedString<kKtEnvironmentNameMaxLen>::from("prod-eu.1_x");
  env.epoch_statement = sample_epoch();
  expect_round_trip(env);
  expect_round_trip(sample_epoch());
  expect_round_trip(TombstoneAnswer{{}, *KtProofBytes::from(Bytes{}), sample_epoch()});
  expect_round_trip(RemovalAnswer{
      {grant.user_address, 4, 5, {}}, *KtProofBytes::from(Bytes(3, 1)), sample_epoch()});
  KtChangesAnswer changes;
  changes.epoch_statement = sample_epoch();
  changes.since = 3;
  expect_round_trip(changes);  // an empty list
}

TEST(DirectoryRecords, BoundsRefused) {
  // 17 bundles or 17 bindings.
  for (auto [bundles, bindings] : {std::pair<std::size_t, std::size_t>{17, 1}, {1, 17}}) {
    auto a = sample_lookup(16, 16);
    LooseLookup l{a.address,     a.identity_key,
                  a.device_list, std::vector<PreKeyBundle>(bundles),
                  a.kt_proof,    a.epoch,
                  a.flag,        std::vector<OrgBinding>(bindings, sample_binding('z'))};
    EXPECT_FALSE(decode_lookup_answer(*encode_versioned(l))) << bundles << " " << bindings;
  }
  // A proof of 65,537 bytes.
  {
    LooseChanges big{sample_epoch(), 0, {LooseChange{{}, Bytes(kKtProofMaxLen + 1, 0)}}};
    EXPECT_TRUE(is_wire(decode_kt_changes(*encode_versioned(big)).error(), WireErrorKind::Custom));
    LooseChanges many{sample_epoch(), 0, std::vector<LooseChange>(257)};
    EXPECT_FALSE(decode_kt_changes(*encode_versioned(many)));
    LooseChanges full{sample_epoch(), 0, std::vector<LooseChange>(256)};
    // The first byte runs from 0 to 255, which makes the 256 tags distinct and ascending.
    for (std::size_t i = 0; i < 256; ++i) full.changes[i].tag[0] = static_cast<std::uint8_t>(i);
    auto read = decode_kt_changes(*encode_versioned(full));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->changes.size(), 256u);
  }
  // A body of 1 MiB + 1 is refused unread; 1 MiB itself reaches the decoder.
  Bytes huge(kDirectoryBodyMax + 1, 0);
  auto refused = decode_lookup_answer(huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProtoError::Kind::Length);
  // At exactly the limit the size check lets the body through. It still fails, because an empty
  // answer allows nothing after the version, but with an error other than Length.
  huge.pop_back();
  EXPECT_NE(decode_empty_answer(huge).error().kind, ProtoError::Kind::Length);
  // Key answer: 2016 bytes after the version.
  Bytes key(1 + 2016, 0);
  // The body has no length prefix, so its total size decides: 2017 bytes are read, 2016 end too
  // early, and after the two bytes added below 2018 leave one over.
  EXPECT_TRUE(decode_kt_key_answer(key));
  key.pop_back();
  EXPECT_TRUE(is_wire(decode_kt_key_answer(key).error(), WireErrorKind::UnexpectedEnd));
  key.push_back(0);
  key.push_back(0);
  EXPECT_EQ(decode_kt_key_answer(key).error().kind, ProtoError::Kind::TrailingBytes);
  // Environment name of 33 bytes.
  EXPECT_TRUE(is_wire(
      decode_environment_answer(*encode_versioned(LooseEnv{1, std::string(33, 'a'), {}, {}, {}}))
          .error(),
      WireErrorKind::Custom));
}

TEST(KtValue, ParsesBothForms) {
  KtKeysValue keys;
  keys.identity_digest.fill(1);
  keys.device_list_digest.fill(2);
  // The plain form is 65 bytes, one option tag and two digests of 32. Nothing in the value names
  // its form, so the parser has to tell it from the bytes and their number.
  Bytes plain = kt_value_bytes(keys);
  EXPECT_EQ(plain.size(), 65u);
  EXPECT_EQ(std::get<KtKeysValue>(*parse_kt_value(plain)), keys);
  // An empty pair of braces still sets the optional, so the longer form is chosen by the digest
  // being present and not by what it contains.
  keys.bindings_digest = Digest32{};
  Bytes with = kt_value_bytes(keys);
  EXPECT_EQ(with.size(), 97u);  // option tag, then three digests
  EXPECT_EQ(std::get<KtKeysValue>(*parse_kt_value(with)), keys);
  // 66 bytes fit neither the 65-byte nor the 97-byte form.
  plain.push_back(0);
  EXPECT_EQ(parse_kt_value(plain).error().kind, KtError::Kind::Malformed);

  KtTombstone t;
  t.digest.fill(0x44);
  Bytes tomb = kt_value_bytes(t);
  ASSERT_EQ(tomb.size(), 55u);
  EXPECT_EQ(std::get<KtTombstone>(*parse_kt_value(tomb)), t);
  // The length stays 55 and one bit of the first byte changes, so the refusal shows that the
  // leading bytes are compared too.
  tomb[0] ^= 1;
  EXPECT_EQ(parse_kt_value(tomb).error().kind, KtError::Kind::Malformed);
  // 55 bytes that would read as a Keys record (option 0 and two digests, padded) are still not one.
  Bytes fake(55, 0);
  EXPECT_EQ(parse_kt_value(fake).error().kind, KtError::Kind::Malformed);
}

TEST(KtRecords, BucketSetAndLabels) {
  // Bucket b is bit b % 8 of byte b / 8, counted from the lowest bit. 0 and 7 share byte 0 as 01 +
  // 80 = 81, 8 is the lowest bit of byte 1, and 255 is the top bit of byte 31.
  BucketSet set{};
  for (int b : {0, 7, 8, 255}) bucket_set_insert(set, static_cast<std::uint8_t>(b));
  EXPECT_EQ(set[0], 0x81);
  EXPECT_EQ(set[1], 0x01);
  EXPECT_EQ(set[31], 0x80);
  EXPECT_TRUE(bucket_set_contains(set, 255));
  EXPECT_FALSE(bucket_set_contains(set, 254));
  EXPECT_EQ(bucket_set_count(set), 4u);

  // Bits after the label's length must be zero; lengths above 256 are refused.
  KtTreeLabel l{3, {}};
  l.bytes[0] = 0xe0;
  EXPECT_TRUE(decode_canonical<KtTreeLabel>(*encode(l)));
  l.bytes[0] = 0xf0;
  EXPECT_FALSE(decode_canonical<KtTreeLabel>(*encode(l)));
  // The encoder writes the length of 257 without complaint; the limit is enforced on reading.
  EXPECT_FALSE(decode_canonical<KtTreeLabel>(*encode(KtTreeLabel{257, {}})));
  EXPECT_EQ(decode_lookup_proof(B({0x01})).error().kind, KtError::Kind::Malformed);
}

TEST(KtRecords, SigningBytes) {
  Digest32 root{};
  auto bytes = kt_epoch_signing_bytes(1, root, 2);
  ASSERT_TRUE(bytes);
  // The parts are the 19-byte context text, the epoch, the root and the stamp. 1 and 2 take one
  // byte each as varints, which gives 53 in all; larger numbers would lengthen the result.
  ASSERT_EQ(bytes->size(), 19u + 1 + 32 + 1);
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 19), "vantrel/v1/kt-epoch");
  OperatorRemoval r{*BoundedString<kUserAddressMaxLen>::from("a.b"), 1, 2, {}};
  auto rb = operator_removal_signing_bytes(r);
  ASSERT_TRUE(rb);
  // "a.b" takes 4 bytes with its length prefix and the two numbers one each. The last member adds
  // nothing to the sum, so it is left out of the signed bytes.
  EXPECT_EQ(rb->size(), 27u + 4 + 1 + 1);
  AccountDeleteReceipt receipt{r.address, {}, 1, 2, {}};
  // Same pattern with a 32-byte second member: 33 + 4 + 32 + 2 = 71, again without the last
  // member.
  EXPECT_EQ(account_delete_receipt_signing_bytes(receipt)->size(), 33u + 4 + 32 + 2);
}

}  // namespace
}  // namespace vantrel::proto
