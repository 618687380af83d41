/*
 * Pins the byte layout of policy service requests and replies, and the exact error for bodies a
 * reader must refuse, with a few billing bodies and the resource paths alongside. Bodies are
 * either encoded from a value or written out by hand when the value would be over a bound, since
 * the bounded types cannot hold it. Refusal cases try to leave one thing wrong at a time, so that
 * the expected error points to one rule. The helpers build fresh values and the tests share no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "vantrel/proto/billing/billing.hpp"
#include "vantrel/proto/org/policy_receipt.hpp"
#include "vantrel/proto/org/policy_service.hpp"
#include "vantrel/testing/wire_bytes.hpp"

namespace vantrel::proto {
namespace {

using testing::wire;

// Version 0, a length prefix of `announced`, then `present` bytes of 0xab.
Bytes byte_string_body(std::uint64_t announced, std::size_t present) {
  // The prefix and the content are set separately, so a body can promise more than it holds:
  // announced 100 with present 99 gives 00, 64 and then 99 content bytes.
  Bytes out{0};
  // A 64-bit value in groups of seven bits needs at most ten bytes; the UINT64_MAX case fills all
  // ten.
  std::uint8_t scratch[10];
  const std::size_t n = varint_encode(announced, scratch);
  out.insert(out.end(), scratch, scratch + n);
  out.resize(out.size() + present, 0xab);
  return out;
}

TEST(PolicyServiceReplies, SealedRecordBounds) {
  // Both readers get the same body but have different bounds: 65,792 bytes is the longest record
  // the anchor reader takes, 524,544 the longest for the directory reader. Each bound is tried
  // exactly and one byte over.
  const struct {
    std::uint64_t announced;
    std::size_t present;
    bool directory_ok;
    bool anchor_ok;
    WireErrorKind refusal;
  } cases[] = {
      {0, 0, true, true, WireErrorKind::Custom},
      {65792, 65792, true, true, WireErrorKind::Custom},
      {65793, 65793, true, false, WireErrorKind::Custom},
      {524544, 524544, true, false, WireErrorKind::Custom},
      {524545, 524545, false, false, WireErrorKind::Custom},
      // A prefix past the input is the end of the input, whatever its size.
      {524545, 10, false, false, WireErrorKind::UnexpectedEnd},
      {100, 99, false, false, WireErrorKind::UnexpectedEnd},
      {UINT64_MAX, 3, false, false, WireErrorKind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    const Bytes body = byte_string_body(c.announced, c.present);
    auto dir = decode_org_directory(body);
    auto anchor = decode_enrolment_policy(body);
    EXPECT_EQ(dir.has_value(), c.directory_ok) << c.announced;
    EXPECT_EQ(anchor.has_value(), c.anchor_ok) << c.announced;
    if (dir) {
      EXPECT_EQ(dir->sealed.size(), c.present);
    } else {
      EXPECT_EQ(dir.error(), wire(c.refusal)) << c.announced;
    }
    // The refusal column speaks for the directory reader. The anchor's error is compared only when
    // all announced bytes are present, so that its bound is the reason: 65,793 bytes read as a
    // directory but give Custom here. For short inputs the anchor is only checked to fail.
    if (!anchor && c.announced <= c.present) {
      EXPECT_EQ(anchor.error(), wire(WireErrorKind::Custom)) << c.announced;
    }
  }
  // The empty record is the two bytes 00 00.
  auto empty = decode_org_directory(Bytes{0, 0});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sealed.empty());
  EXPECT_EQ(decode_org_directory(Bytes{1, 0}).error(), ProtoError::unsupported_version(1));
  // 80 00 is the value 0 spelled in two bytes. The version itself would be accepted, so the error
  // is about the spelling and not about the version.
  EXPECT_EQ(decode_org_directory(Bytes{0x80, 0x00, 0x00}).error(), ProtoError::not_canonical());
  EXPECT_EQ(decode_org_directory(Bytes{0, 0, 0}).error(), ProtoError::trailing_bytes());
  EXPECT_EQ(decode_org_directory(Bytes{}).error(), wire(WireErrorKind::UnexpectedEnd));
}

TEST(PolicyServiceReplies, RefusalReason) {
  // Reason 6 reads and reason 7 does not, which fixes the upper end of the accepted range.
  EXPECT_EQ(decode_policy_reply(Bytes{0, 6}), 6u);
  EXPECT_EQ(decode_policy_reply(Bytes{0, kPolicyReasonNotFound}), 2u);
  EXPECT_EQ(decode_policy_reply(Bytes{0, 7}).error(), wire(WireErrorKind::Custom));
  EXPECT_EQ(decode_policy_reply(Bytes{1, 2}).error(), ProtoError::unsupported_version(1));
  EXPECT_EQ(decode_policy_reply(Bytes{0, 0x82, 0x00}).error(), ProtoError::not_canonical());
  EXPECT_EQ(decode_policy_reply(Bytes{0, 2, 0}).error(), ProtoError::trailing_bytes());
  EXPECT_EQ(decode_policy_reply(Bytes{0}).error(), wire(WireErrorKind::UnexpectedEnd));
  // Not the billing service's envelope: its two zeros read as reason 0 and a trailing byte.
  EXPECT_EQ(decode_policy_reply(Bytes{0, 0, 3}).error(), ProtoError::trailing_bytes());
}

TEST(PolicyServiceReplies, SinceCursor) {
  // After the format version comes the variant number, 0 for a position. The position 96 01 is 22
  // + 1 * 128 = 150.
  auto position = decode_since_reply(Bytes{0, 0, 0x96, 0x01});
  ASSERT_TRUE(position);
  EXPECT_EQ(position->value, (std::variant<SincePosition, SinceToken>{SincePosition{150}}));

  SinceCursor token{SinceToken{*BoundedBytes<kSinceTokenMax>::from(Bytes(kSinceTokenMax, 7))}};
  auto body = encode_versioned(token);
  ASSERT_TRUE(body);
  EXPECT_EQ(decode_since_reply(*body), token);
  // One byte more in the token (prefix and content both grown).
  Bytes over{0, 1};
  // The body is made by hand because BoundedBytes would refuse this token. Its leading bytes are
  // format version 0 and variant 1, and the whole announced content is present, so the length
  // bound is what fails.
  std::uint8_t scratch[10];
  const std::size_t n = varint_encode(kSinceTokenMax + 1, scratch);
  over.insert(over.end(), scratch, scratch + n);
  over.resize(over.size() + kSinceTokenMax + 1, 7);
  EXPECT_EQ(decode_since_reply(over).error(), wire(WireErrorKind::Custom));

  // Variant numbers 0 and 1 are the position and the token; 2 is well formed as a varint but names
  // no variant.
  EXPECT_EQ(decode_since_reply(Bytes{0, 2, 0}).error(), wire(WireErrorKind::Custom));
  // A variant number over five bytes.
  EXPECT_EQ(decode_since_reply(Bytes{0, 0xff, 0xff, 0xff, 0xff, 0x1f, 0}).error(),
            wire(WireErrorKind::BadVarint));
  EXPECT_EQ(decode_since_reply(Bytes{0, 0, 0x85, 0x00}).error(), ProtoError::not_canonical());
}

TEST(PolicyServiceReplies, PendingRotation) {
  // Both fields are at their largest and have different fill bytes, so swapped fields would not
  // compare equal.
  RotationReply r{*BoundedBytes<kPendingRotationMax>::from(Bytes(kPendingRotationMax, 1)),
                  *BoundedBytes<kDeviceSlotMax>::from(Bytes(kDeviceSlotMax, 2))};
  auto body = encode_versioned(r);
  ASSERT_TRUE(body);
  EXPECT_EQ(decode_rotation_record(*body), r);

  // The slot one byte over its bound: 2,049 announced and present.
  Bytes over = *body;
  const std::size_t slot_at = body->size() - kDeviceSlotMax - 2;  // 2,048 takes two varint bytes
  // The slot is the last field, so its prefix starts two bytes before its content. 2,048 is
  // written 80 10; changing 80 to 81 makes it 2,049. The byte appended below supplies the extra
  // content, without which the input would end early instead of breaking the bound.
  ASSERT_EQ(over[slot_at], 0x80);
  over[slot_at] = 0x81;
  over.push_back(2);
  EXPECT_EQ(decode_rotation_record(over).error(), wire(WireErrorKind::Custom));
  // The rotation one byte over its bound.
  Bytes big{0};
  std::uint8_t scratch[10];
  const std::size_t n = varint_encode(kPendingRotationMax + 1, scratch);
  big.insert(big.end(), scratch, scratch + n);
  big.resize(big.size() + kPendingRotationMax + 1, 1);
  // An empty slot completes the record, leaving the rotation's length as the only thing wrong.
  big.push_back(0);
  EXPECT_EQ(decode_rotation_record(big).error(), wire(WireErrorKind::Custom));
}

// The fields are derived from the seed so that entries differ: seed 1 gives version 41, signature
// bytes of 2 and stamp 1,700,000,001. ReceiptList finds fields by offset and needs the version to
// fit one varint byte, which holds for seeds up to 87.
PolicyReceiptEntry receipt_entry(std::uint8_t seed) {
  PolicyReceiptEntry e;
  e.device_id.fill(seed);
  e.version = 40 + seed;
  e.signature.bytes.fill(static_cast<std::uint8_t>(seed + 1));
  e.stamp = 1'700'000'000 + seed;
  return e;
}

TEST(PolicyServiceReplies, ReceiptList) {
  PolicyReceiptList list;
  list.entries =
      decltype(list.entries)::from({receipt_entry(1), receipt_entry(2), receipt_entry(3)}).value();
  auto body = encode_versioned(list);
  ASSERT_TRUE(body);
  EXPECT_EQ(decode_receipts_list_reply(*body), list);
  // Field order: device id, version, signature, then the service's stamp.
  const std::size_t first = 2;
  // The entry starts at offset 2, after the format version and the count 3 in one byte.
  EXPECT_EQ(Bytes(body->begin() + first, body->begin() + first + 16), Bytes(16, 1));
  EXPECT_EQ((*body)[first + 16], 41);
  EXPECT_EQ((*body)[first + 17], 2);
  // 1,700,000,000 is a multiple of 128, so the low seven bits of this stamp are 1; with the
  // continuation bit set, its first byte is 0x81.
  EXPECT_EQ((*body)[first + 17 + kHybridSignatureLen], 0x81);  // 1,700,000,001 as a varint

  EXPECT_EQ(decode_receipts_list_reply(Bytes{0, 0}), PolicyReceiptList{});
  // A count the input cannot hold ends the input; it reserves nothing.
  EXPECT_EQ(decode_receipts_list_reply(Bytes{0, 0xff, 0xff, 0xff, 0xff, 0x0f}).error(),
            wire(WireErrorKind::UnexpectedEnd));
  // The lost byte is the end of the third stamp, so the input stops inside a varint whose last
  // remaining byte still asks for another.
  Bytes cut(body->begin(), body->end() - 1);
  EXPECT_EQ(decode_receipts_list_reply(cut).error(), wire(WireErrorKind::UnexpectedEnd));

  // A count over the list's bound is refused by the record before any entry is read, and a list
  // over the bound cannot be built to be written.
  Bytes over{0x00};
  encode_varint_u64(over, kPolicyReceiptEntriesMax + 1);
  // One filler byte per announced entry keeps the count no larger than the bytes left. That sets
  // this case apart from the count of 4,294,967,295 above, which is refused as an early end.
  over.resize(over.size() + kPolicyReceiptEntriesMax + 1, 0x00);
  EXPECT_EQ(decode_receipts_list_reply(over).error(), wire(WireErrorKind::Custom));
  EXPECT_FALSE(
      decltype(list.entries)::from(std::vector(kPolicyReceiptEntriesMax + 1, receipt_entry(1))));
}

// The org id and the time are fixed, so statements differ only in the action. The id takes 32
// bytes and the time 300 takes two, which puts the action number at offset 34 in the tests below.
PolicyAdminStatement statement(PolicyAdminAction action) {
  PolicyAdminStatement s;
  s.org_id.fill(0x0c);
  s.signed_at = 300;
  s.action = std::move(action);
  return s;
}

TEST(PolicyServiceRequests, StatementLayouts) {
  // `encode` writes no format version, unlike `encode_versioned`, so the statement begins with the
  // id itself. The time AC 02 is 44 + 2 * 128 = 300.
  Bytes prefix(32, 0x0c);
  prefix.push_back(0xac);  // 300
  prefix.push_back(0x02);
  const auto with = [&](std::initializer_list<std::uint8_t> tail) {
    Bytes b = prefix;
    b.insert(b.end(), tail);
    return b;
  };
  // The compliance read is the id, the time and the single byte 1.
  EXPECT_EQ(encode(statement(ComplianceRead{})), with({1}));

  PublishBundle bundle{5, {}, {}, {}};
  bundle.bundle_digest.fill(0xb1);
  bundle.access_hash.fill(0xa1);
  bundle.wake_token.fill(0x77);
  auto b = encode(statement(bundle));
  ASSERT_TRUE(b);
  // After the prefix come the action number, version 5 in one byte, two 32-byte hashes and the
  // 16-byte wake token, which is the last field.
  ASSERT_EQ(b->size(), prefix.size() + 1 + 1 + 32 + 32 + 16);
  EXPECT_EQ((*b)[34], 0);
  EXPECT_EQ((*b)[35], 5);
  EXPECT_EQ(b->back(), 0x77);

  PublishRotation rotation{9, {}, {}, {}};
  rotation.slots_digest.fill(0x5d);
  auto r = encode(statement(rotation));
  ASSERT_TRUE(r);
  // The layout is the action number, version 9 in one byte and three 32-byte values, with the
  // slots digest last.
  ASSERT_EQ(r->size(), prefix.size() + 1 + 1 + 3 * 32);
  EXPECT_EQ((*r)[34], 4);
  EXPECT_EQ(r->back(), 0x5d);
  // With the checks above, this completes the action numbers: 0 bundle, 1 compliance read, 2
  // anchor, 3 directory, 4 rotation. Reordering the action's alternatives would change these
  // bytes.
  EXPECT_EQ((*encode(statement(PublishAnchor{}))).at(34), 2);
  EXPECT_EQ((*encode(statement(PublishDirectory{}))).at(34), 3);

  // Every action reads back; an action number past 4 is refused.
  for (const PolicyAdminAction& a :
       {PolicyAdminAction{bundle}, PolicyAdminAction{ComplianceRead{}},
        PolicyAdminAction{PublishAnchor{3, {}, {}}}, PolicyAdminAction{PublishDirectory{4, {}, {}}},
        PolicyAdminAction{rotation}}) {
    auto bytes = encode_versioned(statement(a));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(decode_versioned<PolicyAdminStatement>(*bytes), statement(a));
  }
  // A compliance read has no fields, so its action number is the last byte, and overwriting that
  // byte changes nothing else.
  Bytes five = *encode_versioned(statement(ComplianceRead{}));
  five.back() = 5;
  EXPECT_EQ(decode_versioned<PolicyAdminStatement>(five).error(), wire(WireErrorKind::Custom));
}

TEST(PolicyServiceRequests, PublicationBodies) {
  PolicyPublication p;
  p.authority.admin_key.bytes.fill(0x11);
  p.authority.statement = statement(PublishDirectory{2, {}, {}});
  p.authority.signature.bytes.fill(0x22);
  p.published = *BoundedBytes<kPublishedRecordMax>::from(Bytes{1, 2, 3});
  auto body = encode_policy_publish_request(p);
  ASSERT_TRUE(body);
  // Inside the request the statement has no format version of its own; the single leading 0
  // belongs to the whole body.
  const Bytes stmt = *encode(p.authority.statement);
  Bytes expect{0};
  expect.insert(expect.end(), kHybridPublicKeyLen, 0x11);
  expect.insert(expect.end(), stmt.begin(), stmt.end());
  expect.insert(expect.end(), kHybridSignatureLen, 0x22);
  expect.insert(expect.end(), {3, 1, 2, 3});
  EXPECT_EQ(*body, expect);
  // The largest published record fits; one byte more cannot be built at all.
  EXPECT_TRUE(BoundedBytes<kPublishedRecordMax>::from(Bytes(kPublishedRecordMax, 0)));
  EXPECT_FALSE(BoundedBytes<kPublishedRecordMax>::from(Bytes(kPublishedRecordMax + 1, 0)));

  RotationPublication rp;
  rp.authority = {p.authority.admin_key, statement(PublishRotation{3, {}, {}, {}}),
                  p.authority.signature};
  rp.rotation = *BoundedBytes<kRekeyRecordMax>::from(Bytes{9});
  std::vector<DeviceSlot> slots(kRotationSlotsMax);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    slots[i].device_id.fill(static_cast<std::uint8_t>(i));
    // Slot lengths cycle through 0 to 4, so the round trip covers empty slots and entries of
    // unequal size.
    slots[i].slot = *BoundedBytes<kDeviceSlotMax>::from(Bytes(i % 5, 0xee));
  }
  rp.slots = *BoundedList<DeviceSlot, kRotationSlotsMax>::from(slots);
  auto rbody = encode_rotation_request(rp);
  ASSERT_TRUE(rbody);
  // The publication's fields come first, the same bytes as a publication of the same record.
  PolicyPublication same{rp.authority, *BoundedBytes<kPublishedRecordMax>::from(Bytes{9})};
  const Bytes head = *encode_policy_publish_request(same);
  ASSERT_GT(rbody->size(), head.size());
  // The rotation body shares the format version, authority and record with the plain publication,
  // and the slots follow them.
  EXPECT_EQ(Bytes(rbody->begin(), rbody->begin() + head.size()), head);
  EXPECT_EQ(decode_versioned<RotationPublication>(*rbody), rp);
  // The list already holds kRotationSlotsMax slots, so a single empty one more must be refused.
  slots.emplace_back();
  EXPECT_FALSE((BoundedList<DeviceSlot, kRotationSlotsMax>::from(slots)));

  ReceiptsListRequest list{p.authority.admin_key, statement(ComplianceRead{}),
                           p.authority.signature};
  auto lbody = encode_receipts_list_request(list);
  ASSERT_TRUE(lbody);
  // The statement takes 35 bytes: 32 of id, two for the time 300 and one for the action number.
  // Nothing follows the signature.
  EXPECT_EQ(lbody->size(), 1 + kHybridPublicKeyLen + 35 + kHybridSignatureLen);
  EXPECT_EQ((*lbody)[1 + kHybridPublicKeyLen + 34], 1);
}

TEST(PolicyServiceRequests, ReceiptUpload) {
  PolicyReceiptUpload u;
  // 128 is the smallest version that needs two varint bytes, 80 01. The size check below also
  // shows that the upload names neither the organisation nor the device.
  u.version = 128;
  u.signature.bytes.fill(0x3c);
  auto body = encode_policy_receipt(u);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->size(), 1 + 2 + kHybridSignatureLen);
  EXPECT_EQ((*body)[0], 0);
  EXPECT_EQ((*body)[1], 0x80);
  EXPECT_EQ((*body)[2], 0x01);
  EXPECT_EQ(decode_versioned<PolicyReceiptUpload>(*body), u);
}

TEST(PolicyServiceRequests, ReceiptRecordKeptWhole) {
  PolicyReceipt r;
  r.org_id.fill(0x0a);
  r.device_id.fill(0x0d);
  r.signature.bytes.fill(0x5e);
  // The versions cover the varint widths: 0 and 127 take one byte, 128 takes two and UINT64_MAX
  // takes ten. The device id comes after the version, so its offset moves with that width.
  for (std::uint64_t version :
       {std::uint64_t{0}, std::uint64_t{127}, std::uint64_t{128}, std::uint64_t{UINT64_MAX}}) {
    SCOPED_TRACE(version);
    r.version = version;
    const auto rec = encode_policy_receipt_record(r);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)[0], 0);
    EXPECT_EQ(rec->size(), 1 + 32 + varint_size(version) + 16 + kHybridSignatureLen);
    EXPECT_EQ((*rec)[1], 0x0a);
    EXPECT_EQ((*rec)[1 + 32 + varint_size(version)], 0x0d);
    EXPECT_EQ(rec->back(), 0x5e);
    EXPECT_EQ(decode_versioned<PolicyReceipt>(*rec), r);
  }
}

TEST(BillingRequests, PortalLinkAndStatus) {
  auto body = encode_portal_link_request({"family"});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, (Bytes{0, 6, 'f', 'a', 'm', 'i', 'l', 'y'}));
  // C3 opens a two-byte UTF-8 sequence that never finishes, so the text is refused while writing
  // and no body is produced.
  EXPECT_EQ(encode_portal_link_request({"\xc3"}).error().kind, ProtoError::Kind::Encode);
  // The shared billing routine reads refusals through the status reader: 00 00 and the reason.
  EXPECT_EQ(decode_billing_status(Bytes{0, 0, 3}), 3u);
  EXPECT_EQ(decode_billing_status(Bytes{0, 0, 21}).error(), wire(WireErrorKind::Custom));
}

TEST(PolicyServicePaths, OneResourceTreePerOrganisation) {
  Digest32 org{};
  // With all bits set, each group of five is 31, the digit '7'. The one bit left over is padded to
  // 10000, which is 16, the digit 'q'.
  org.fill(0xff);
  Id16 slot{};
  // The slot id is written in lower-case hex, unlike the org id. Non-zero first and last bytes
  // show the byte order and that leading zeros are kept.
  slot[0] = 0x0a;
  slot[15] = 0x10;
  // 256 bits: 51 full groups of five and one bit, padded with zeros.
  const std::string base = "/v1/policy/" + std::string(51, '7') + "q";
  EXPECT_EQ(policy_path(org), base);
  EXPECT_EQ(org_directory_path(org), base + "/directory");
  EXPECT_EQ(policy_anchor_path(org), base + "/anchor");
  EXPECT_EQ(policy_rekey_path(org), base + "/rekey");
  EXPECT_EQ(rekey_slot_path(org, slot), base + "/rekey/0a000000000000000000000000000010");
}

TEST(PolicyServiceReplies, FetchReplyIsCurrentOrBundle) {
  EXPECT_EQ(decode_policy_fetch_reply(Bytes{0, 0, 7}), (PolicyFetchReply{PolicyFetchCurrent{7}}));
  // Variant 1 carries a token with its own length prefix: 02, then two bytes. Variant 0 above
  // carries only a number.
  auto bundle = decode_policy_fetch_reply(Bytes{0, 1, 2, 0xaa, 0xbb});
  ASSERT_TRUE(bundle);
  EXPECT_EQ(std::get<PolicyFetchBundle>(bundle->value).token.bytes(), (Bytes{0xaa, 0xbb}));
  EXPECT_FALSE(decode_policy_fetch_reply(Bytes{0, 2, 0}));
  EXPECT_FALSE(decode_policy_fetch_reply(Bytes{0, 0, 7, 0}));
  EXPECT_FALSE(decode_policy_fetch_reply(byte_string_body(kSinceTokenMax + 1, 0)));
}

}  // namespace
}  // namespace vantrel::proto
