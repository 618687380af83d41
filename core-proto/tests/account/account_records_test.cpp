/*
 * Round-trips signature sets, profile records, app lock records and identity card entries between
 * their structs and stored bytes, and pins which input is refused and with which error. Small
 * builders make a known good value; tests then encode it, decode the result and compare, or spoil
 * one part and expect a refusal. Signature limits are checked in two places: the decoder bounds
 * the row length, while validate_signature_set judges the contents of a set. The last test passes
 * organisation bindings through the card entry builder and on into a contact card.
 */
#include <gtest/gtest.h>

#include "vantrel/proto/account/app_lock.hpp"
#include "vantrel/proto/account/profile_record.hpp"
#include "vantrel/proto/account/signature_set.hpp"
#include "vantrel/proto/org/policy_document.hpp"
#include "vantrel/testing/hex.hpp"
#include "vantrel/testing/wire_bytes.hpp"

namespace vantrel::proto {
namespace {

// Validation accepts a key made of "sig-", 16 lower-case hex digits and .png or .jpg. The helper
// checks nothing, so the tests can also use it to build keys that must be refused.
std::string image_key(const char* hex16, const char* ext) {
  return std::string("sig-") + hex16 + ext;
}

// The baseline for the mutation rows: it must pass validation unchanged, since a row's verdict is
// only meaningful if its own change is the sole cause. It already holds one forward entry and one
// image of 100 bytes, which the counting rows have to include.
SignatureSet valid_set() {
  SignatureSet s;
  s.forward = {{"alice@example.test", "Work"}};
  s.placement = Placement::BelowQuote;
  s.details = {"Engineer", "", "Example", "+1 555", ""};
  s.images = {{image_key("0123456789abcdef", ".png"), {"image/png", Bytes(100, 1)}}};
  return s;
}

TEST(SignatureSet, EmptySetIsNineZeroBytes) {
  auto bytes = encode_signature_set(SignatureSet{});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, Bytes(9, 0));
  auto back = decode_signatures(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, SignatureSet{});
}

TEST(SignatureSet, RoundTripAndRowBound) {
  const SignatureSet s = valid_set();
  auto bytes = encode_signature_set(s);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*decode_signatures(*bytes), s);
  // One byte over the limit is refused for its length, although the zeros at its start would
  // decode as an empty set.
  EXPECT_EQ(decode_signatures(Bytes(kMaxSignatureRow + 1, 0)).error().kind,
            ProtoError::Kind::Length);
  // At exactly the limit the length check passes. The first nine zeros then read as the empty set,
  // so the refusal is for the bytes left over.
  EXPECT_EQ(decode_signatures(Bytes(kMaxSignatureRow, 0)).error(), ProtoError::trailing_bytes());
}

// The account's signature image and the image of the organisation's signature template are two
// types with their own bounds; in one program each keeps its own reader.
TEST(SignatureSet, ImagesKeepTheirBoundsBesideTheTemplateImages) {
  SignatureSet s = valid_set();
  // 60,000 bytes is well under the 98,304 that one account image may have, so this set has to
  // survive the round trip whole.
  s.images.begin()->second.data = Bytes(60'000, 1);
  auto bytes = encode_signature_set(s);
  ASSERT_TRUE(bytes);
  auto back = decode_signatures(*bytes);
  ASSERT_TRUE(back) << describe(back.error());
  EXPECT_EQ(*back, s);

  // Four 'l' bytes behind their length, which is the wire form of the cid "llll" set below.
  const Bytes logo = testing::with_len(4, 'l');
  TemplateImage image;
  image.cid = BoundedString<kSignatureImageCidMax>::copy("llll").value();
  image.data = BoundedBytes<kSignatureImageMax>::from(Bytes(kSignatureImageMax, 1)).value();
  EXPECT_EQ(decode_canonical<TemplateImage>(
                testing::cat({logo, testing::with_len(kSignatureImageMax, 1)})),
            image);
  // The data is a single byte over the template image's own bound, and the reader reports that as
  // Custom rather than as a short or overlong input.
  EXPECT_EQ(decode_canonical<TemplateImage>(
                testing::cat({logo, testing::with_len(kSignatureImageMax + 1, 1)}))
                .error(),
            testing::wire(WireErrorKind::Custom));
}

TEST(SignatureSet, Validation) {
  using Mutate = void (*)(SignatureSet&);
  // One case: a change applied to a fresh valid_set() and the verdict expected afterwards. The
  // lambdas capture nothing, which is what lets them convert to the plain function pointer.
  struct Row {
    const char* what;
    Mutate change;
    bool valid;
  };
  const Row rows[] = {
      {"as built", [](SignatureSet&) {}, true},
      {"16 forward entries",
       [](SignatureSet& s) {
         // Counting starts at 1 because valid_set() already has an entry: 1 + 15 = 16, the largest
         // count accepted.
         for (int i = 1; i < 16; ++i) s.forward["id" + std::to_string(i)] = "x";
       },
       true},
      {"17 forward entries",
       [](SignatureSet& s) {
         // One more pass than the row above gives 1 + 16 = 17 entries, the first count refused.
         for (int i = 1; i < 17; ++i) s.forward["id" + std::to_string(i)] = "x";
       },
       false},
      {"forward value only spaces", [](SignatureSet& s) { s.forward.begin()->second = "   "; },
       false},
      {"forward value 129 bytes",
       [](SignatureSet& s) { s.forward.begin()->second = std::string(129, 'n'); }, false},
      {"forward key 321 bytes", [](SignatureSet& s) { s.forward[std::string(321, 'k')] = "x"; },
       false},
      {"forward key of 0 bytes", [](SignatureSet& s) { s.forward[""] = "x"; }, false},
      {"forward key of 320 bytes", [](SignatureSet& s) { s.forward[std::string(320, 'k')] = "x"; },
       true},
      {"forward key with a tab", [](SignatureSet& s) { s.forward["a\tb"] = "x"; }, false},
      {"forward value with C1 control",
       [](SignatureSet& s) { s.forward.begin()->second = "a\u0085b"; }, false},
      {"work detail only spaces", [](SignatureSet& s) { s.details.title = "   "; }, true},
      {"work detail 129 bytes", [](SignatureSet& s) { s.details.mobile = std::string(129, '1'); },
       false},
      {"25 images",
       [](SignatureSet& s) {
         // 24 new keys join the one from valid_set() to make 25. The images are tiny, 340 bytes
         // together, so the count is what fails and not the total size.
         for (int i = 0; i < 24; ++i) {
           // "%016x" writes 16 digits, and the seventeenth char holds the terminating NUL.
           char k[17];
           std::snprintf(k, sizeof k, "%016x", i + 1);
           s.images[image_key(k, ".jpg")] = {"image/jpeg", Bytes(10, 2)};
         }
       },
       false},
      {"image of 98,304 bytes",
       [](SignatureSet& s) { s.images.begin()->second.data = Bytes(98304, 1); }, true},
      {"image of 98,305 bytes",
       [](SignatureSet& s) { s.images.begin()->second.data = Bytes(98305, 1); }, false},
      {"empty image", [](SignatureSet& s) { s.images.begin()->second.data.clear(); }, false},
      {"images totalling 393,216",
       [](SignatureSet& s) {
         // The baseline image is dropped first so that the total is exact: 4 × 98,304 = 393,216,
         // the largest sum accepted.
         s.images.clear();
         for (int i = 0; i < 4; ++i) {
           char k[17];
           std::snprintf(k, sizeof k, "%016x", i);
           s.images[image_key(k, ".png")] = {"image/png", Bytes(98304, 3)};
         }
       },
       true},
      {"images totalling 393,217",
       [](SignatureSet& s) {
         s.images.clear();
         for (int i = 0; i < 5; ++i) {
           char k[17];
           std::snprintf(k, sizeof k, "%016x", i);
           // Four full images and one of a single byte make 393,217. Each image is within its own
           // limit, so only the sum can cause the refusal.
           s.images[image_key(k, ".png")] = {"image/png", Bytes(i == 4 ? 1 : 98304, 3)};
         }
       },
       false},
      {".gif key",
       [](SignatureSet& s) {
         // The content type is an accepted one, which leaves the extension in the key as the
         // reason for the refusal.
         s.images[image_key("0123456789abcde0", ".gif")] = {"image/png", Bytes(1, 1)};
       },
       false},
      {"upper-case hex key",
       [](SignatureSet& s) {
         s.images[image_key("0123456789ABCDEF", ".png")] = {"image/png", Bytes(1, 1)};
       },
       false},
      {".jpg key with png type",
       [](SignatureSet& s) {
         // The extension and the content type are each checked against the accepted values but not
         // against each other, so this mismatch passes, as does the reverse one below.
         s.images[image_key("0123456789abcde1", ".jpg")] = {"image/png", Bytes(1, 1)};
       },
       true},
      {".png key with jpeg type",
       [](SignatureSet& s) {
         s.images[image_key("0123456789abcde2", ".png")] = {"image/jpeg", Bytes(1, 1)};
       },
       true},
      {"gif type", [](SignatureSet& s) { s.images.begin()->second.content_type = "image/gif"; },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Built anew for each row, so that no change carries over into the next case.
    SignatureSet s = valid_set();
    row.change(s);
    auto v = validate_signature_set(s);
    EXPECT_EQ(v.has_value(), row.valid);
    if (!v) {
      // Whatever the broken rule, the caller sees the same error kind.
      EXPECT_EQ(v.error(), ErrorKind::InvalidSettings);
    }
  }
}

// No stored row reads as this default; the maps are written in ascending key order whatever
// order the entries were added in.
TEST(SignatureSettingsRecord, DefaultAndCanonicalOrder) {
  const SignatureSet fallback;
  EXPECT_TRUE(fallback.forward.empty());
  EXPECT_TRUE(fallback.images.empty());
  EXPECT_EQ(fallback.placement, Placement::AboveQuote);
  EXPECT_EQ(fallback.details, WorkDetails{});

  SignatureSet s;
  // Added in descending order on purpose: if the writer kept insertion order, "b.id" would come
  // first in the bytes and the comparison of offsets below would fail.
  s.forward.emplace("b.id", "Two");
  s.forward.emplace("a.id", "One");
  s.images.emplace(image_key("ffffffffffffffff", ".jpg"), SignatureImage{"image/jpeg", {7}});
  s.images.emplace(image_key("0000000000000000", ".png"), SignatureImage{"image/png", {8}});
  auto bytes = encode_signature_set(s);
  ASSERT_TRUE(bytes);
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  EXPECT_LT(text.find("a.id"), text.find("b.id"));
  EXPECT_LT(text.find("sig-0000"), text.find("sig-ffff"));
  auto back = decode_signatures(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(ProfileRecord, Encodings) {
  EXPECT_EQ(*encode_profile_record(ProfileRecord{}), vantrel::testing::bytes({0, 0, 0, 0}));
  ProfileRecord p;
  p.identities["a"] = SignatureDefaults{};
  // After the leading byte, the name length and the avatar come the identity count 1, the key as
  // length 1 and 'a', and two zero lengths for the empty defaults.
  EXPECT_EQ(*encode_profile_record(p), vantrel::testing::bytes({0, 0, 0, 1, 1, 'a', 0, 0}));
  p.display_name = "Alice";
  p.avatar = Bytes{1, 2, 3};
  p.identities["b"] = SignatureDefaults{"New", "Re"};
  auto bytes = encode_profile_record(p);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*decode_identity_record(*bytes), p);
  (*bytes)[1] = 0x85;  // an over-long name length
  // 0x85 has the continuation bit set, so the 'A' (0x41) behind it joins the length: 5 + 65 × 128
  // = 8,325, far more than the bytes that remain.
  EXPECT_FALSE(decode_identity_record(*bytes));
}

TEST(AppLockRecord, BytesAndRefusals) {
  AppLockRecord passphrase{1, LockMethod::Password, 15, {}, {}};
  // Format, method and minutes, then a zero length for each of the two empty byte strings.
  EXPECT_EQ(encode_engine_settings(passphrase), vantrel::testing::bytes({1, 1, 15, 0, 0}));
  EXPECT_EQ(*decode_engine_settings(vantrel::testing::bytes({1, 1, 15, 0, 0})), passphrase);

  // The minutes are a varint: 0xAC gives 44 and 0x02 adds 2 × 128, together 300.
  auto minutes300 = decode_engine_settings(vantrel::testing::bytes({1, 0, 0xAC, 0x02, 0, 0}));
  ASSERT_TRUE(minutes300);
  EXPECT_EQ(minutes300->auto_lock_minutes, 300);
  // FF FF 04 is 127 + 127 × 128 + 4 × 16,384 = 81,919, more than 16 bits can hold, so the varint
  // itself is refused.
  EXPECT_EQ(decode_engine_settings(vantrel::testing::bytes({1, 0, 0xFF, 0xFF, 0x04, 0, 0})).error(),
            ProtoError::wire_error(WireErrorKind::BadVarint));
  EXPECT_EQ(decode_engine_settings(vantrel::testing::bytes({1, 2, 5, 0, 0})).error(),
            ProtoError::wire_error(WireErrorKind::Custom));
  // The last byte announces 16 bytes and the input ends there.
  EXPECT_EQ(decode_engine_settings(vantrel::testing::bytes({1, 0, 5, 16})).error(),
            ProtoError::wire_error(WireErrorKind::UnexpectedEnd));
  // Format 2 reads; whether the row is usable is the account code's rule.
  EXPECT_EQ(decode_engine_settings(vantrel::testing::bytes({2, 0, 5, 0, 0}))->format, 2);

  AppLockRecord pin{1, LockMethod::Pin, 5, Bytes(16, 7), Bytes(32, 9)};
  EXPECT_EQ(*decode_engine_settings(encode_engine_settings(pin)), pin);
}

}  // namespace
}  // namespace vantrel::proto

#include "vantrel/proto/identity/identity_card.hpp"

namespace vantrel::proto {
namespace {

// Builds a binding whose mail address can be padded to a wanted length. The padding goes in front,
// so the domain stays intact; a mail_len of 0, or one no longer than the address, leaves it as
// given.
OrgBinding binding_for(std::string_view mail, std::size_t mail_len = 0) {
  OrgBinding b;
  std::string m(mail);
  if (mail_len > m.size()) m.insert(0, std::string(mail_len - m.size(), 'a'));
  b.mail_address = *BoundedString<kMailAddressMaxLen>::copy(m);
  b.user_address = *BoundedString<47>::copy("alice.0123-4567-89ab");
  b.valid_from = 10;
  b.valid_until = UINT64_MAX;
  b.org_signature.bytes.fill(0x5A);
  return b;
}

TEST(IdentityCard, EntriesAreTheVersionedBindings) {
  const OrgBinding first = binding_for("alice@example.test");
  // The longest binding there is still fits one card entry.
  const OrgBinding longest = binding_for("@example.test", kMailAddressMaxLen);
  ASSERT_LE(encode_identity_card(longest)->size(), kMaxIdentityEntry);
  OrgBinding unwritable = first;
  // 0xFF can't occur in UTF-8. The bounded string takes it, since it only has to fit, but the
  // binding can't be encoded.
  unwritable.user_address = *BoundedString<47>::copy("\xff");

  // Three bindings go in and two entries come out: the one that can't be written is left out
  // without failing the others, and the rest keep their order.
  const auto entries = identity_card_entries({first, unwritable, longest});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].bytes()[0], 0x00);
  EXPECT_EQ(*decode_versioned<OrgBinding>(entries[0].view()), first);
  EXPECT_EQ(*decode_versioned<OrgBinding>(entries[1].view()), longest);

  // The entries are what a contact card carries: the card holds them unchanged.
  ContactCard card;
  card.bindings = *CardBindings::from(entries);
  auto back = decode_versioned<ContactCard>(*encode_versioned(card));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bindings, card.bindings);
}

}  // namespace
}  // namespace vantrel::proto
