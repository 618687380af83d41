/*
 * Pins the byte form of the policy document, which is a run of sections where a higher schema
 * level only appends more of them at the end. The document tests compare encodings with prefixes
 * of one 45-byte default, then decode them at the same level and expect the same value back. The
 * section tests run hand-written bytes through a table of cases, mostly at a limit and one past
 * it, and compare the kind of error. Both go through helpers that turn a decode result into an
 * optional error kind, where nullopt means success. The remaining tests cover the shared default
 * document, the level a changed document needs, and what a refused read leaves behind.
 */
#include <gtest/gtest.h>

#include "org/org_test_support.hpp"
#include "vantrel/proto/org/policy_document.hpp"
#include "vantrel/proto/org/policy_state.hpp"

namespace vantrel::proto {
namespace {

using orgtest::canonical_kind;
using orgtest::cat;
using orgtest::filled;
using orgtest::hex;
using orgtest::text_field;

// The default document at level 11, with '|' between sections. The section lengths are 4, 5, 9, 7,
// 2, 3, 3, 2, 2, 7 and 1, in the order retention, archive, security, content, contacts, sponsored,
// appearance, devices, offsite, signature, sending. The first eight add up to 35, and the later
// ones bring the total to 37, 44 and 45. Other tests index into these bytes and cut them at these
// sums, so a change of any section's default form moves their offsets too.
const Bytes kDefault45 = hex(
    "00 00 00 00 | 00 00 00 00 00 | 00 00 00 00 00 00 00 00 01 | 00 00 00 00 01 01 00 | 00 00 | 00 00 00 |"
    "00 00 01 | 00 00 | 00 01 | 00 00 00 00 00 00 00 | 00");

// The first n bytes of b. The caller must keep n within b.size(), since the iterator is advanced
// without a check.
Bytes prefix(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<long>(n));
}

// Does for a document at a given level what canonical_kind does for a type without one. A failure
// that is not a wire error comes back as Mismatch, so Mismatch here does not by itself prove a
// wire error.
std::optional<WireErrorKind> doc_kind(const Bytes& in, SchemaLevel level = SchemaLevel::L11) {
  auto r = decode_canonical_at<PolicyDocument>(in, level);
  if (r) return std::nullopt;
  if (r.error().kind != ProtoError::Kind::Wire) return WireErrorKind::Mismatch;
  return r.error().wire;
}

// Builds the same card on each call, so a test can call it again for the expected value. The byte
// fields get different fill values, which makes two swapped fields visible in a comparison. The
// signature is filler as well, because these tests only carry it through the codec.
ArchiveNodeCard sample_card(bool with_attestation) {
  ArchiveNodeCard c;
  c.org_id.fill(0x42);
  c.node.device_id.fill(0x01);
  c.node.identity_key.bytes.fill(0x02);
  c.node.kind = DeviceKind::Archive;
  c.node.platform = Platform::Linux;
  c.node.added_at = 1700000000;
  // With the flag set, the attestation holds 4,096 bytes; without it the field keeps its default.
  // Between them the callers cover both forms of the card.
  if (with_attestation)
    c.node.attestation = BoundedBytes<kAttestationMaxLen>::from(filled(4096, 7)).value();
  c.x25519_key.bytes.fill(0x03);
  c.kem_key.bytes.fill(0x04);
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns a card.
  EXPECT_TRUE(c.reach.direct_addresses.push(SocketAddress::v4({127, 0, 0, 1}, 443)));
  c.reach.relay_url = BoundedString<256>::copy("https://relay.example.com").value();
  c.stamp = 9;
  c.signature.bytes.fill(0x05);
  return c;
}

TEST(PolicyDocument, DefaultBytesAtEachLevel) {
  const PolicyDocument d;
  EXPECT_EQ(kDefault45.size(), 45u);
  // The sections added after level 8 hold only default values here, so the lowest level can still
  // express the document.
  EXPECT_EQ(lowest_schema_level(d), SchemaLevel::L8);
  // Each step down drops whole sections from the end: one byte of sending from 45 to 44, seven of
  // signature to 37, two of offsite to 35.
  const std::pair<SchemaLevel, std::size_t> levels[] = {
      {SchemaLevel::L11, 45}, {SchemaLevel::L10, 44}, {SchemaLevel::L9, 37}, {SchemaLevel::L8, 35}};
  for (auto [level, len] : levels) {
    SCOPED_TRACE(int(schema_level_number(level)));
    auto bytes = encode_at_level(d, level);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, prefix(kDefault45, len));
    auto back = decode_canonical_at<PolicyDocument>(*bytes, level);
    ASSERT_TRUE(back) << describe(back.error());
    // Below level 11 some sections are not in the bytes at all, so equality also proves that the
    // decoder gives them their default values.
    EXPECT_EQ(*back, d);
  }
}

TEST(PolicyDocument, OneSharedDefaultServesEveryStateWithoutAPolicy) {
  const PolicyDocument& shared = default_policy_document();
  // Addresses are compared, not values: two calls must return the same object rather than equal
  // copies.
  EXPECT_EQ(&shared, &default_policy_document());
  EXPECT_EQ(shared, PolicyDocument{});
  EXPECT_EQ(encode_at_level(shared, SchemaLevel::L11).value(), kDefault45);

  OrgPolicyState state = policy_state_new(OrgIdentity{}, DeviceId{}, 100);
  // The new state has no applied policy, so the accessor has to return the shared object itself.
  // This holds only while the function returns a reference.
  EXPECT_EQ(&current_policy_document(state), &shared);
  AppliedPolicy applied;
  applied.version = 3;
  applied.document.content.print = false;
  state.applied = applied;
  EXPECT_NE(&current_policy_document(state), &shared);
  EXPECT_FALSE(current_policy_document(state).content.print);
  // Turning off print in the applied document must not reach the shared default, which other
  // states without a policy also read.
  EXPECT_TRUE(default_policy_document().content.print);
}

TEST(PolicyDocument, LaterSectionsNeedTheirLevel) {
  PolicyDocument sends;
  // The limit of 100 is written as tag 01 and value 64, in place of the single 00 that ends the
  // default. The first 44 bytes stay the same, so the result is 46 bytes long.
  sends.sending.max_sends_per_minute = 100;
  EXPECT_EQ(lowest_schema_level(sends), SchemaLevel::L11);
  EXPECT_EQ(encode_at_level(sends, SchemaLevel::L11).value(),
            cat(prefix(kDefault45, 44), hex("01 64")));
  // A level that has no place for the value gives an encode error instead of silently dropping the
  // limit.
  for (auto level : {SchemaLevel::L10, SchemaLevel::L9, SchemaLevel::L8}) {
    EXPECT_EQ(encode_at_level(sends, level).error(), ProtoError::encode());
  }

  PolicyDocument sig;
  sig.signature.html = BoundedString<kSignatureTemplateMax>::copy("<p>{name}</p>").value();
  EXPECT_EQ(lowest_schema_level(sig), SchemaLevel::L10);
  EXPECT_FALSE(encode_at_level(sig, SchemaLevel::L9));
  auto at10 = encode_at_level(sig, lowest_schema_level(sig));
  ASSERT_TRUE(at10);
  auto back = decode_canonical_at<PolicyDocument>(*at10, SchemaLevel::L10);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->signature, sig.signature);
  // Level 10 ends before the sending section, so the limit reads back as absent.
  EXPECT_FALSE(back->sending.max_sends_per_minute);

  PolicyDocument offsite;
  offsite.offsite.users_may_configure = false;
  EXPECT_EQ(lowest_schema_level(offsite), SchemaLevel::L9);
  EXPECT_FALSE(encode_at_level(offsite, SchemaLevel::L8));
  // The offsite section is 00 01 by default: no enforced policy, and users may configure. Clearing
  // the second field makes it 00 00, while the length stays 37.
  EXPECT_EQ(encode_at_level(offsite, SchemaLevel::L9).value(),
            cat(prefix(kDefault45, 35), hex("00 00")));
}

TEST(PolicyDocument, LevelEightReadsOnlyEightSections) {
  // Whatever follows section 8 is not part of a level-8 document.
  const Bytes in = cat(prefix(kDefault45, 35), hex("01 02 03"));
  // The reader holds 38 bytes, but a level-8 read stops after 35 and leaves the other three
  // unread. Reading from a Reader does not demand the end of the input, while decode_canonical_at
  // refuses a trailing byte.
  Reader r(in);
  auto d = read_policy_document(SchemaLevel::L8, r);
  ASSERT_TRUE(d);
  EXPECT_EQ(r.position(), 35u);
  EXPECT_EQ(d->offsite, OffsiteSection{});
  EXPECT_FALSE(d->offsite.enforced);
  EXPECT_TRUE(d->offsite.users_may_configure);
  EXPECT_EQ(d->signature, SignatureTemplateSection{});
  EXPECT_EQ(d->sending, SendingSection{});
  // The same bytes at a higher level are a different, broken document.
  EXPECT_EQ(doc_kind(in, SchemaLevel::L9), WireErrorKind::Custom);  // members variant 2
}

// Sets something other than the default in each of the eleven sections, since a section left at
// its default could be lost in the round trip and still compare equal.
TEST(PolicyDocument, EverySectionRoundTripsAtLevelEleven) {
  PolicyDocument d;
  d.retention.max_days = 3650;
  d.retention.min_days = 30;
  ASSERT_TRUE(d.retention.legal_hold.push(AddressText::copy("ann.0123-4567-89ab").value()));
  d.archive.enabled = true;
  d.archive.keep_days = 365;
  d.archive.node = sample_card(true);
  d.archive.confirm_within_hours = 24;
  d.security.app_lock = true;
  d.security.app_lock_type = AppLockType::SecurityKeyOnly;
  d.security.max_auto_lock_minutes = 15;
  d.security.wipe_after_failed_unlocks = 10;
  // Device kind 77 must survive the round trip as it is. Lock types are stricter: the section
  // cases below refuse the value 4.
  d.security.allowed_device_kinds =
      BoundedList<DeviceKind, 8>::from({DeviceKind::Desktop, DeviceKind(77)}).value();
  // A minor version of 300 does not fit in one byte, so this would catch a version part cut to 8
  // bits.
  d.security.min_app_version = AppVersion{1, 300, 0};
  ASSERT_TRUE(d.content.blocked_types.push(AttachmentClass::Archive));
  // This is 25 MiB, 25 * 1,024 * 1,024 bytes.
  d.content.max_attachment_bytes = 26214400;
  d.content.content_disarm = ContentDisarm::Always;
  d.content.threat_intel = PolicyToggle::Off;
  DomainContacts domains;
  ASSERT_TRUE(domains.domains.push(BoundedString<253>::copy("example.com").value()));
  d.contacts.external = domains;
  ASSERT_TRUE(d.contacts.discovery_off.push(DiscoveryMethod::InviteLinks));
  ListedSponsors sponsors;
  ASSERT_TRUE(sponsors.users.push(AddressText::copy("bob.0123-4567-89ab").value()));
  d.sponsored.may_sponsor = sponsors;
  d.sponsored.default_scope = SponsorScope::TwoWay;
  d.appearance.company_theme = BoundedBytes<kCompanyThemeMax>::from(filled(100, '{')).value();
  d.appearance.allow_member_theme = false;
  Id16 id{};
  id.fill(0xEE);
  ASSERT_TRUE(d.devices.wipe.push(id));
  // A present policy that holds only defaults is not the same as no policy, and the round trip
  // must keep the two apart.
  d.offsite.enforced = OffsitePolicy{};
  d.signature.disclaimer = BoundedString<kDisclaimerMax>::copy("Confidential").value();
  ASSERT_TRUE(d.signature.images.push(
      TemplateImage{BoundedString<64>::copy("logo").value(),
                    BoundedBytes<kSignatureImageMax>::from(filled(10)).value()}));
  MemberDetails md;
  md.user_id = AddressText::copy("ann.0123-4567-89ab").value();
  md.name = BoundedString<64>::copy("Ann").value();
  ASSERT_TRUE(d.signature.members.push(md));
  d.sending.max_sends_per_minute = 60;

  auto bytes = encode_at_level(d, SchemaLevel::L11);
  ASSERT_TRUE(bytes);
  auto back = decode_canonical_at<PolicyDocument>(*bytes, SchemaLevel::L11);
  ASSERT_TRUE(back) << describe(back.error());
  EXPECT_EQ(*back, d);
  EXPECT_EQ(back->security.allowed_device_kinds->items()[1], DeviceKind(77));
  // The two expected arrays differ at indices 3, 5 and 6, so a function that returned fixed flags
  // could not pass both checks.
  EXPECT_EQ(policy_view_flags(*back), (std::array<std::uint8_t, 7>{0, 1, 1, 1, 0, 1, 0}));
  EXPECT_EQ(policy_view_flags(PolicyDocument{}),
            (std::array<std::uint8_t, 7>{0, 1, 1, 0, 0, 0, 2}));
}

// Section byte forms and refusals. Each row is one section's bytes and the outcome.
struct SectionCase {
  const char* what;
  // A plain function pointer hides the section type, which lets rows for different sections share
  // one array. A kind of nullopt means that the bytes must decode.
  std::optional<WireErrorKind> (*decode)(const Bytes&);
  Bytes in;
  std::optional<WireErrorKind> kind;
};

// Gives each section type a function of the signature that SectionCase::decode expects.
template <class T>
std::optional<WireErrorKind> sec(const Bytes& in) {
  return canonical_kind<T>(in);
}

// Writes a count and then n identical texts, each with its own length. For example, texts(1, 47)
// is 01 2f and 47 letters, 49 bytes in all, and texts(1025, 1) is 81 08 and 1,025 pairs of bytes.
// Because the entries are equal, the row with 1,024 archive scope texts also shows that duplicates
// are accepted there.
Bytes texts(std::size_t n, std::size_t len) {
  Bytes out;
  encode_varint_u64(out, n);
  for (std::size_t i = 0; i < n; ++i) out = cat(out, text_field(len));
  return out;
}

TEST(PolicySections, BytesAndBoundsByCase) {
  const Bytes archive_tail = hex("00 00 00");  // keep_days, no node, confirm_within_hours
  // The card has no length in front inside an archive section; it directly follows the tag 01 that
  // says a node is present.
  const Bytes card = encode(sample_card(true)).value();
  // Numbers are varints with the low seven bits first: c2 1c is 66 + 28 * 128 = 3,650, and 88 27
  // is 8 + 39 * 128 = 5,000. A 16-bit field takes ff ff 03, which is 65,535, but refuses ff ff 04,
  // which is 81,919, as BadVarint. A broken flag gives BadBool and a broken presence tag
  // BadOption, while an unknown variant or an exceeded limit gives Custom. The bytes after the
  // tested field complete the section, so that an accepted row ends exactly where its input does.
  const SectionCase cases[] = {
      {"retention empty", sec<RetentionSection>, hex("00 00 00 00"), std::nullopt},
      {"retention max 3650", sec<RetentionSection>, hex("01 c2 1c 00 00 00"), std::nullopt},
      {"legal hold 47 bytes", sec<RetentionSection>,
       cat(cat(hex("00 00"), texts(1, 47)), hex("00")), std::nullopt},
      {"legal hold 48 bytes", sec<RetentionSection>,
       cat(cat(hex("00 00"), texts(1, 48)), hex("00")), WireErrorKind::Custom},
      {"legal hold 1,025", sec<RetentionSection>, cat(cat(hex("00 00"), texts(1025, 1)), hex("00")),
       WireErrorKind::Custom},
      {"archive 365 days, 24 hours", sec<ArchiveSection>, hex("01 00 ed 02 00 18"), std::nullopt},
      {"archive enabled 2", sec<ArchiveSection>, hex("02 00 00 00 00"), WireErrorKind::BadBool},
      {"archive scope 1,024 texts", sec<ArchiveSection>,
       cat(cat(hex("01 01"), texts(1024, 47)), archive_tail), std::nullopt},
      {"archive scope 1,025 texts", sec<ArchiveSection>,
       cat(cat(hex("01 01"), texts(1025, 1)), archive_tail), WireErrorKind::Custom},
      {"archive scope text 48", sec<ArchiveSection>,
       cat(cat(hex("01 01"), texts(1, 48)), archive_tail), WireErrorKind::Custom},
      {"archive scope variant 2", sec<ArchiveSection>, hex("01 02 00 00 00"),
       WireErrorKind::Custom},
      {"archive node tag 2", sec<ArchiveSection>, hex("01 00 00 02 00"), WireErrorKind::BadOption},
      {"archive node with attestation", sec<ArchiveSection>,
       cat(cat(hex("01 00 00 01"), card), hex("00")), std::nullopt},
      {"archive confirm 65,535", sec<ArchiveSection>, hex("01 00 00 00 ff ff 03"), std::nullopt},
      {"archive confirm ff ff 04", sec<ArchiveSection>, hex("01 00 00 00 ff ff 04"),
       WireErrorKind::BadVarint},
      {"security default", sec<SecuritySection>, hex("00 00 00 00 00 00 00 00 01"), std::nullopt},
      {"lock type 4", sec<SecuritySection>, hex("00 04 00 00 00 00 00 00 01"),
       WireErrorKind::Custom},
      {"kinds desktop, phone", sec<SecuritySection>, hex("00 00 00 00 00 01 02 00 01 00 00 01"),
       std::nullopt},
      {"nine kinds", sec<SecuritySection>,
       hex("00 00 00 00 00 01 09 00 01 02 03 04 05 00 01 02 00 00 01"), WireErrorKind::Custom},
      {"min version 1.2.3", sec<SecuritySection>, hex("00 00 00 00 00 00 00 01 01 02 03 01"),
       std::nullopt},
      {"min version 1.300.0", sec<SecuritySection>, hex("00 00 00 00 00 00 00 01 01 ac 02 00 01"),
       std::nullopt},
      {"min version 65,536", sec<SecuritySection>, hex("00 00 00 00 00 00 00 01 01 80 80 04 00 01"),
       WireErrorKind::BadVarint},
      {"min version tag 2", sec<SecuritySection>, hex("00 00 00 00 00 00 00 02"),
       WireErrorKind::BadOption},
      {"out-of-date flag 2", sec<SecuritySection>, hex("00 00 00 00 00 00 00 00 02"),
       WireErrorKind::BadBool},
      {"blocked exe, script, 25 MiB", sec<ContentSection>,
       hex("02 00 01 01 80 80 c0 0c 00 00 01 01 00"), std::nullopt},
      {"blocked class 8", sec<ContentSection>, hex("01 08 00 00 00 01 01 00"),
       WireErrorKind::Custom},
      {"nine blocked classes", sec<ContentSection>,
       hex("09 00 01 02 03 04 05 06 07 00 00 00 00 01 01 00"), WireErrorKind::Custom},
      {"disarm 2", sec<ContentSection>, hex("00 00 02 00 01 01 00"), WireErrorKind::Custom},
      {"threat intel 3", sec<ContentSection>, hex("00 00 00 03 01 01 00"), WireErrorKind::Custom},
      {"print 2", sec<ContentSection>, hex("00 00 00 00 01 02 00"), WireErrorKind::BadBool},
      {"external blocked", sec<ContactsSection>, hex("02 00"), std::nullopt},
      {"external one domain", sec<ContactsSection>,
       cat(cat(hex("01 01"), text_field(11)), hex("00")), std::nullopt},
      {"external no domain", sec<ContactsSection>, hex("01 00 00"), std::nullopt},
      {"external 3", sec<ContactsSection>, hex("03 00"), WireErrorKind::Custom},
      {"domain 254 bytes", sec<ContactsSection>, cat(cat(hex("01 01"), text_field(254)), hex("00")),
       WireErrorKind::Custom},
      {"257 domains", sec<ContactsSection>, cat(cat(hex("01"), texts(257, 1)), hex("00")),
       WireErrorKind::Custom},
      {"discovery 6", sec<ContactsSection>, hex("00 01 06"), WireErrorKind::Custom},
      {"nine discovery methods", sec<ContactsSection>, hex("00 09 00 01 02 03 04 05 00 01 02"),
       WireErrorKind::Custom},
      {"sponsor everyone, two-way, 5,000", sec<SponsoredSection>, hex("01 01 01 88 27"),
       std::nullopt},
      {"sponsor 3", sec<SponsoredSection>, hex("03 00 00"), WireErrorKind::Custom},
      {"sponsor scope 2", sec<SponsoredSection>, hex("00 02 00"), WireErrorKind::Custom},
      {"sponsor list 1,025", sec<SponsoredSection>,
       cat(cat(hex("02"), texts(1025, 1)), hex("00 00")), WireErrorKind::Custom},
      {"theme 16,384", sec<PolicyAppearanceSection>,
       cat(cat(hex("01"), text_field(16384)), hex("00 01")), std::nullopt},
      {"theme 16,385", sec<PolicyAppearanceSection>,
       cat(cat(hex("01"), text_field(16385)), hex("00 01")), WireErrorKind::Custom},
      {"logo 65,536", sec<PolicyAppearanceSection>,
       cat(cat(hex("00 01"), text_field(65536)), hex("01")), std::nullopt},
      {"logo 65,537", sec<PolicyAppearanceSection>,
       cat(cat(hex("00 01"), text_field(65537)), hex("01")), WireErrorKind::Custom},
      {"one device to wipe", sec<DevicesSection>, cat(hex("00 01"), filled(16, 9)), std::nullopt},
      {"1,025 revoked", sec<DevicesSection>,
       cat(cat(hex("81 08"), filled(1025 * 16, 9)), hex("00")), WireErrorKind::Custom},
      {"sending 60", sec<SendingSection>, hex("01 3c"), std::nullopt},
      {"signature default", sec<SignatureTemplateSection>, hex("00 00 00 00 00 00 00"),
       std::nullopt},
      {"template 16,384", sec<SignatureTemplateSection>,
       cat(cat(hex("01"), text_field(16384)), hex("00 00 00 00 00 00")), std::nullopt},
      {"template 16,385", sec<SignatureTemplateSection>,
       cat(cat(hex("01"), text_field(16385)), hex("00 00 00 00 00 00")), WireErrorKind::Custom},
      {"disclaimer 8,193", sec<SignatureTemplateSection>,
       cat(cat(hex("00 00 00 01"), text_field(8193)), hex("00 00 00")), WireErrorKind::Custom},
      {"five images", sec<SignatureTemplateSection>,
       hex("00 00 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00"), WireErrorKind::Custom},
      {"image 49,152", sec<SignatureTemplateSection>,
       cat(cat(hex("00 00 00 00 00 01 01 61"), text_field(49152)), hex("00")), std::nullopt},
      {"image 49,153", sec<SignatureTemplateSection>,
       cat(cat(hex("00 00 00 00 00 01 01 61"), text_field(49153)), hex("00")),
       WireErrorKind::Custom},
      {"image cid 65", sec<SignatureTemplateSection>,
       cat(cat(hex("00 00 00 00 00 01"), text_field(65)), hex("00 00")), WireErrorKind::Custom},
      {"member user id 47", sec<SignatureTemplateSection>,
       cat(cat(hex("00 00 00 00 00 00 01"), text_field(47)), hex("00 00 00 00 00")), std::nullopt},
      {"member user id 48", sec<SignatureTemplateSection>,
       cat(cat(hex("00 00 00 00 00 00 01"), text_field(48)), hex("00 00 00 00 00")),
       WireErrorKind::Custom},
      {"member mobile 65", sec<SignatureTemplateSection>,
       cat(cat(hex("00 00 00 00 00 00 01 00 00 00 00 00"), text_field(65)), Bytes{}),
       WireErrorKind::Custom},
      {"locked 2", sec<SignatureTemplateSection>, hex("00 02 00 00 00 00 00"),
       WireErrorKind::BadBool},
      {"disclaimer tag 2", sec<SignatureTemplateSection>, hex("00 00 00 02 00 00 00"),
       WireErrorKind::BadOption},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the check below is the same line for the whole table.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.decode(c.in), c.kind);
  }
}

TEST(PolicySections, MemberDetailsReserveOnlyWhatTheInputHolds) {
  // A count far beyond the input is not refused up front; the input runs out first.
  const Bytes in = hex("00 00 00 00 00 00 ff ff ff ff 0f");
  EXPECT_EQ(canonical_kind<SignatureTemplateSection>(in), WireErrorKind::UnexpectedEnd);
  // 1,025 members with the input to hold them: the 1,025th is one too many.
  Bytes many = hex("00 00 00 00 00 00 81 08");
  // A member of six empty texts takes six zero bytes, so the input is long enough for all 1,025
  // and cannot fail by running out.
  for (int i = 0; i < 1025; ++i) many = cat(many, hex("00 00 00 00 00 00"));
  EXPECT_EQ(canonical_kind<SignatureTemplateSection>(many), WireErrorKind::Custom);
}

TEST(PolicyDocument, AnyBadByteFailsTheWholeDocument) {
  Bytes bad_bool = kDefault45;
  // Retention takes bytes 0 to 3 and archive 4 to 8, so index 13 is the fifth byte of the security
  // section.
  bad_bool[13] = 0x02;  // block_screenshots
  EXPECT_EQ(doc_kind(bad_bool), WireErrorKind::BadBool);
  Bytes bad_tag = kDefault45;
  // The last byte is the whole sending section, a presence tag that may only be 00 or 01.
  bad_tag[44] = 0x02;  // max_sends_per_minute
  EXPECT_EQ(doc_kind(bad_tag), WireErrorKind::BadOption);
  // Level 11 needs the sending section, so these 44 bytes are cut short here although they are a
  // complete level-10 document.
  EXPECT_EQ(doc_kind(prefix(kDefault45, 44)), WireErrorKind::UnexpectedEnd);
  EXPECT_EQ(doc_kind(cat(kDefault45, hex("00"))), WireErrorKind::Mismatch);  // trailing byte

  // The first four bytes are a valid, empty retention section, and the fifth is a broken archive
  // flag. The read therefore fails only after one section has succeeded.
  const Bytes in = hex("00 00 00 00 02");
  Reader r(in);
  PolicyDocument kept;
  // Starts from a value that the input would replace with none. Had the reader filled the caller's
  // document section by section, the 5 would be gone by the time the archive flag fails.
  kept.retention.max_days = 5;
  EXPECT_FALSE(read_policy_document(SchemaLevel::L11, r, kept));
  EXPECT_EQ(kept.retention.max_days, 5u);  // nothing of a refused document is kept
}

// The section readers share one Reader, and each starts where the one before it stopped. They must
// be called in wire order, since a reader that took too many or too few bytes would shift those
// after it.
TEST(PolicyDocument, ReadersOfEachSection) {
  const Bytes in = kDefault45;
  Reader r(in);
  EXPECT_TRUE(read_retention_section(r));
  EXPECT_TRUE(decode_archive_section(r));
  EXPECT_TRUE(read_security_section(r));
  EXPECT_TRUE(read_content_section(r));
  EXPECT_TRUE(read_contacts_section(r));
  EXPECT_TRUE(read_sponsored_section(r));
  EXPECT_TRUE(read_appearance_section(r));
  EXPECT_TRUE(read_devices_section(r));
  EXPECT_TRUE(read_offsite_policy_section(r));
  EXPECT_TRUE(read_signature_template_section(r));
  // The ten sections read so far take 44 of the 45 bytes, which leaves only the sending section.
  EXPECT_EQ(r.remaining(), 1u);

  // The card without an attestation covers the other form of that field; the tables above use the
  // one with it.
  const Bytes card = encode(sample_card(false)).value();
  Reader cr(card);
  auto c = decode_archive_node_card(cr);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, sample_card(false));

  ExpectReader check(kDefault45);
  EXPECT_TRUE(expect_policy_document(check, PolicyDocument{}, SchemaLevel::L11));
  // A match alone could leave bytes over, so this also requires that the check consumed all 45.
  EXPECT_TRUE(check.at_end());
}

}  // namespace
}  // namespace vantrel::proto
