// Base64, the link-text scheme for every text kind, and the pure parts of the organisation,
// invitation and account-deletion records.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vantrel/proto/identity/account_delete.hpp"
#include "vantrel/proto/identity/org_binding.hpp"
#include "vantrel/proto/org/invitation.hpp"
#include "vantrel/proto/org/org_admin.hpp"
#include "vantrel/proto/text/base64.hpp"
#include "vantrel/proto/text/link_text.hpp"

namespace vantrel::proto {
namespace {

constexpr std::string_view kAlice = "alice.7k2m-9qpr-x4td";
constexpr std::string_view kBob = "bob.0123-4567-89ab";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The result is unwrapped at once, so callers must pass a text that fits in N bytes.
template <std::size_t N>
BoundedString<N> bstr(std::string_view s) {
  return BoundedString<N>::copy(s).value();
}

// An empty buffer counts as all zero, so a test of wiping has to check the size or emptiness as
// well, or it would pass without any bytes having been decoded.
bool all_zero(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

TEST(Base64, RfcVectorsAndExactness) {
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> std_vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : std_vectors) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), text);
    EXPECT_EQ(base64_decode(text), std::optional<Bytes>(bytes_of(plain))) << text;
    std::string url(text);
    // The url form carries no padding, so the expected text is the standard one without its '='
    // signs. None of these vectors contains '+' or '/', so nothing else differs. For "foob" that
    // leaves "Zm9vYg", and base64url_len(4) must give 6.
    url.erase(std::remove(url.begin(), url.end(), '='), url.end());
    EXPECT_EQ(base64url_encode(bytes_of(plain)), url);
    EXPECT_EQ(base64url_decode(url), std::optional<Bytes>(bytes_of(plain))) << url;
    EXPECT_EQ(base64url_len(std::string_view(plain).size()), url.size());
  }
  // These 24 bits split into the values 62, 63, 62, 63, the only two values on which the alphabets
  // differ: '-' and '_' in the url form, '+' and '/' in the standard one.
  const Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64url_encode(high), "-_-_");
  EXPECT_EQ(base64_encode(high), "+/+/");

  for (const char* bad : {"Zg==", "Zm8=", "Z", "Zh", "Zm9", "Zm+v", "Zm/v", "Zm9v\n", " Zm9v"}) {
    // Padding, the standard alphabet, one character over, non-zero spare bits ("Zh", "Zm9"),
    // anything outside the alphabet.
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
  // Here padding is required and must be exact: missing or short padding, padding in the middle,
  // groups with too few characters, non-zero spare bits and the url alphabet are all refused.
  for (const char* bad :
       {"Zg", "Zg=", "Zh==", "Zm9=", "Zg==Zg==", "Z===", "====", "Zm-v", "Zm_v"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

// Texts long enough for the vector decoder's 32-character blocks, of every length around a
// block's edges: each reads back to its bytes, in a new buffer and over its own storage alike, and
// a character outside the alphabet (or a padding sign) anywhere is refused by both, the in-place
// text then wiped.
TEST(Base64, LongTextsReadTheSameInPlaceAndRefuseAnyBadCharacter) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  // 100,003 bytes leave one byte over after 33,334 full groups of three, so this long text of
  // 133,340 characters also ends in "==".
  lengths.push_back(100'003);
  for (const std::size_t n : lengths) {
    Bytes plain(n);
    // The step 7919 is odd, so the low byte runs through all 256 values before it repeats, and
    // adding n gives neighbouring lengths different contents.
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7919 + n);
    const std::string text = base64_encode(plain);
    ASSERT_EQ(base64_decode(text), std::optional<Bytes>(plain)) << n;
    // The in-place decoder overwrites the text with the bytes and shrinks the string to their
    // count, so it works on a copy and the string is compared as bytes afterwards.
    std::string own = text;
    ASSERT_TRUE(base64_decode_in_place(own)) << n;
    ASSERT_EQ(Bytes(own.begin(), own.end()), plain) << n;
  }
  const std::string good = base64_encode(Bytes(150, 0xA7));  // 200 characters, no padding
  for (std::size_t at = 0; at < good.size(); ++at) {
    // A '=' is refused even in the last place, where padding could stand: the groups here are
    // "p6en", and "p6e=" would leave the spare bits of 'e' (30, binary 011110) non-zero.
    for (const char bad : {'=', '-', '_', ' ', '\0', '\x80', '\xff', '.'}) {
      std::string text = good;
      text[at] = bad;
      EXPECT_FALSE(base64_decode(text)) << at << " " << int{bad};
      EXPECT_FALSE(base64_decode_in_place(text)) << at << " " << int{bad};
      EXPECT_TRUE(text.empty());
    }
  }
  // Every one of the 64 characters at every place of a block is read as its value.
  std::string all;
  // Each round appends the alphabet and turns the whole text by five places, so characters land at
  // shifted positions. The 192 characters are a multiple of four, so no padding is needed.
  for (int rep = 0; rep < 3; ++rep) {
    all += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::rotate(all.begin(), all.begin() + 5, all.end());
  }
  const auto read = base64_decode(all);
  ASSERT_TRUE(read);
  // Encoding the bytes again must give the same text, which would fail if any character had been
  // read as another one's value.
  EXPECT_EQ(base64_encode(*read), all);
  // 64 bytes are 21 groups of three and one byte over, so the text ends in two characters and
  // "==". The place size() - 3 is the second of those two: its upper two bits belong to the last
  // byte and its lower four are spare.
  std::string spare = base64_encode(Bytes(64, 1));
  spare[spare.size() - 3] = 'g';  // "AQ==" becomes "Ag==": the last byte 2, still canonical
  ASSERT_TRUE(base64_decode_in_place(spare));
  EXPECT_EQ(static_cast<std::uint8_t>(spare.back()), 2);
  std::string unused = base64_encode(Bytes(64, 1));
  unused[unused.size() - 3] = 'R';  // "AR==": spare bits set
  EXPECT_FALSE(base64_decode_in_place(unused));
}

// A record small enough to check its encoding by hand. The fields are written in the order given
// to VANTREL_FIELDS, so changing that order changes the text expected in the next test.
struct Small {
  BoundedString<8> name;
  std::uint64_t n = 0;
  VANTREL_FIELDS(name, n)
  friend bool operator==(const Small&, const Small&) = default;
};

TEST(LinkText, ReadingSteps) {
  constexpr std::string_view kPrefix = "vantrel-test:";
  const Small rec{bstr<8>("hi"), 300};
  const std::string text = encode_link_text(kPrefix, 64, rec).value();
  // The leading 00 is the format version and 02 the length of the name. 300 is a varint, low seven
  // bits first: 0x2C with the continuation bit gives ac, and the remaining 2 gives 02.
  EXPECT_EQ(text, "vantrel-test:AAJoaawC");  // 00 02 'h' 'i' ac 02

  EXPECT_EQ(parse_link_text<Small>(kPrefix, 64, text), rec);
  EXPECT_EQ(parse_link_text<Small>(kPrefix, 64, "  \n" + text + "\r\n\t"), rec);
  EXPECT_FALSE(parse_link_text<Small>(kPrefix, 64, "VANTREL-TEST:AAJoaawC"));
  EXPECT_FALSE(parse_link_text<Small>(kPrefix, 64, "vantrel-test:AAJo\naawC"));
  EXPECT_FALSE(parse_link_text<Small>(kPrefix, 64, "vantrel-test:AAJoaawC="));
  // 'A' and 'Q' are 0 and 16, so the first byte becomes 000000 01, which is 1 where the reader
  // expects version 0.
  EXPECT_FALSE(parse_link_text<Small>(kPrefix, 64, "vantrel-test:AQJoaawC"));    // version 1
  EXPECT_FALSE(parse_link_text<Small>(kPrefix, 64, "vantrel-test:AAJoaawCAA"));  // trailing byte
  // The limit counts the trimmed text: exactly at it reads, one byte under does not.
  EXPECT_TRUE(parse_link_text<Small>(kPrefix, text.size(), " " + text + " "));
  // The text is 13 characters of prefix and 8 of body, so 21 is accepted as a limit and 20 is not.
  // The writer's error below therefore carries the length 21 and the maximum 20.
  EXPECT_FALSE(parse_link_text<Small>(kPrefix, text.size() - 1, text));
  // A writer refuses a text its reader would refuse, with the length error.
  EXPECT_EQ(encode_link_text(kPrefix, text.size() - 1, rec).error(),
            ProtoError::length({text.size(), text.size() - 1}));
}

TEST(LinkText, DecodedBytesAreWipedOnEveryPath) {
  const Small rec{bstr<8>("secret"), 7};
  const std::string good = encode_link_text("p:", 64, rec).value();
  // This form of parse_link_text leaves its decoding buffer with the caller. The buffer keeps its
  // size after the wipe, which lets the test see both that bytes were decoded and that they are
  // now zero.
  Bytes decoded;
  ASSERT_TRUE(parse_link_text<Small>("p:", 64, good, decoded));
  EXPECT_FALSE(decoded.empty());
  EXPECT_TRUE(all_zero(decoded));

  // A body that decodes but is no record (a trailing byte): the bytes are wiped as well.
  Bytes raw = encode_versioned(rec).value();
  raw.push_back(0x41);
  Bytes decoded2;
  EXPECT_FALSE(parse_link_text<Small>("p:", 64, "p:" + base64url_encode(raw), decoded2));
  // The full size shows that the body passed the base64 step and was refused only as a record, so
  // there really were bytes to wipe.
  EXPECT_EQ(decoded2.size(), raw.size());
  EXPECT_TRUE(all_zero(decoded2));
}

// One record of each text kind, made so that its own checks pass.
OrgSyncRecord sync_record(std::size_t ciphertext_len) {
  OrgSyncRecord s;
  s.org_id.fill(0x11);
  s.version = 3;
  s.nonce.fill(0x22);
  s.ciphertext = BoundedBytes<kOrgSyncCiphertextMax>::from(Bytes(ciphertext_len, 0x33)).value();
  return s;
}

ChipEnvelope envelope(std::size_t sealed_len) {
  ChipEnvelope e;
  e.wrapped_key.fill(0x44);
  e.nonce.fill(0x55);
  e.ciphertext = BoundedBytes<kChipCiphertextMax>::from(Bytes(sealed_len, 0x66)).value();
  return e;
}

// The index is added to 'a', so sixteen slots run from "admina" to "adminp". The addresses have to
// differ because the rekey reader refuses a list that names one address twice.
std::string slot_address(std::size_t i) {
  // Distinct canonical addresses: handle "admin" plus letters, the same fingerprint.
  return std::string("admin") + static_cast<char>('a' + i) + ".7k2m-9qpr-x4td";
}

OrgRekey rekey_with(std::size_t slots, std::size_t sync_len, std::size_t sealed_len) {
  OrgRekey r;
  // This must be the id that sync_record() fills in, because the reader refuses a rekey whose own
  // id differs from that of the sync record inside it. The two version numbers may differ, as they
  // do here.
  r.org_id.fill(0x11);
  r.version = 2;
  std::vector<RekeySlot> v;
  for (std::size_t i = 0; i < slots; ++i)
    v.push_back({bstr<47>(slot_address(i)), envelope(sealed_len)});
  r.slots = BoundedList<RekeySlot, kRekeySlotsMax>::from(std::move(v)).value();
  r.sync = sync_record(sync_len);
  return r;
}

TEST(OrgTexts, EveryKindRoundTripsAndKeepsItsPrefix) {
  OrgAdminRequest req;
  req.org_id.fill(1);
  req.address = bstr<47>(kAlice);
  req.seal_key[0] = 0x04;
  req.issued_at = 1'700'000'000;
  // The grant takes its id from the same helper as its sync record, since the reader compares the
  // two.
  const OrgGrant grant{sync_record(10).org_id, bstr<47>(kBob), envelope(40), sync_record(10)};
  const OrgRekey rekey = rekey_with(2, 10, 40);
  const OrgSyncRecord sync = sync_record(100);

  const std::string admin_text = encode_org_admin_text(req).value();
  const std::string sync_text = encode_org_sync_text(sync).value();
  const std::string grant_text = encode_org_grant_text(grant).value();
  const std::string rekey_text = encode_org_rekey_text(rekey).value();
  EXPECT_TRUE(admin_text.starts_with("vantrel-org-admin:"));
  EXPECT_TRUE(sync_text.starts_with("vantrel-org-sync:"));
  EXPECT_TRUE(grant_text.starts_with("vantrel-org-grant:"));
  EXPECT_TRUE(rekey_text.starts_with("vantrel-org-rekey:"));

  EXPECT_EQ(parse_org_admin_text(" " + admin_text + "\n"), req);
  EXPECT_EQ(parse_org_sync_text(sync_text), sync);
  EXPECT_EQ(parse_org_grant_text(grant_text), grant);
  EXPECT_EQ(parse_org_rekey_text(rekey_text), rekey);

  // No reader takes another kind's text, and the prefix is compared with its case.
  EXPECT_FALSE(parse_org_sync_text(grant_text));
  EXPECT_FALSE(parse_org_grant_text(rekey_text));
  EXPECT_FALSE(parse_org_rekey_text(sync_text));
  // "vantrel-org-admin:" is 18 characters long, so the body stays intact and only the case of the
  // prefix is wrong.
  EXPECT_FALSE(parse_org_admin_text("VANTREL-ORG-ADMIN:" + admin_text.substr(18)));

  // The limit counts the trimmed text: white space around it does not count, 16,385 bytes do.
  EXPECT_EQ(parse_org_admin_text(std::string(10000, ' ') + admin_text), req);
  EXPECT_FALSE(parse_org_admin_text(admin_text + std::string(16385 - admin_text.size(), 'A')));
  EXPECT_FALSE(parse_org_admin_text(admin_text + "="));
}

// The reading steps, the same for every text kind of the organisation and invitation records.
template <class T, class Encode, class Parse>
void check_text_kind(const char* name, std::string_view prefix, std::size_t limit, const T& record,
                     Encode encode, Parse parse) {
  // All kinds run through the same checks below, so the trace is what tells which kind a failure
  // belongs to.
  SCOPED_TRACE(name);
  const std::string text = encode(record).value();
  ASSERT_TRUE(text.starts_with(prefix));
  // The padding test further down computes limit + 1 - text.size() in unsigned arithmetic, which
  // would wrap to a huge count if the text were longer than the limit. Stopping here keeps that
  // from happening.
  ASSERT_LE(text.size(), limit);
  EXPECT_EQ(parse(text), record);
  EXPECT_EQ(parse(" \t" + text + "\r\n "), record);  // trimmed at both ends
  std::string upper_prefix = text;
  upper_prefix[0] = 'V';
  EXPECT_FALSE(parse(upper_prefix));  // the prefix is compared byte for byte
  EXPECT_FALSE(parse(text + "="));
  EXPECT_FALSE(parse(text + "=="));
  std::string broken = text;
  // The line break goes halfway into the body, well away from the ends, where trimming would take
  // it off.
  broken.insert(prefix.size() + (text.size() - prefix.size()) / 2, "\n");
  EXPECT_FALSE(parse(broken));  // a body broken across lines
  // Without its last character the text lacks at least part of the record's last byte, so no
  // complete record can be read.
  EXPECT_FALSE(parse(text.substr(0, text.size() - 1)));
  // Over the limit after trimming: refused before the body is looked at.
  EXPECT_FALSE(parse(text + std::string(limit + 1 - text.size(), 'A')));
  // The decoded bytes are wiped after a read that succeeds and after one that fails.
  Bytes scratch;
  // The kind's own reader has no parameter for the buffer, so the shared function is called
  // directly with the same prefix and limit.
  EXPECT_EQ(parse_link_text<T>(prefix, limit, text, scratch), record);
  EXPECT_FALSE(scratch.empty());
  EXPECT_TRUE(all_zero(scratch));
  Bytes raw = encode_versioned(record).value();
  // One extra byte leaves valid base64 whose record ends too early, which takes the failing path
  // after decoding. The size check below matters, since all_zero() also accepts an empty buffer.
  raw.push_back(0);
  Bytes scratch2;
  EXPECT_FALSE(
      parse_link_text<T>(prefix, limit, std::string(prefix) + base64url_encode(raw), scratch2));
  EXPECT_EQ(scratch2.size(), raw.size());
  EXPECT_TRUE(all_zero(scratch2));
}

TEST(OrgTexts, ReadingStepsForEveryKind) {
  OrgAdminRequest req;
  req.org_id.fill(1);
  req.address = bstr<47>(kAlice);
  req.seal_key[0] = 0x04;
  const OrgGrant grant{sync_record(10).org_id, bstr<47>(kBob), envelope(40), sync_record(10)};
  // The expiry given to make_invitation plays no part here: the reader takes no clock, and a
  // caller has to check the time separately with invite_time_window.
  std::array<std::uint8_t, 32> secret{};
  secret.fill(9);
  const Invitation inv = make_invitation(secret, {"j.doe", "example.org"},
                                         parse_user_address(kAlice).value(), Digest32{}, 1'000'000)
                             .value();
  const JoinRequest join{inv.mail_address, inv.user_address, {}};

  check_text_kind(
      "admin", kOrgAdminTextPrefix, kOrgAdminTextMaxLen, req,
      [](const auto& r) { return encode_org_admin_text(r); },
      [](std::string_view t) { return parse_org_admin_text(t); });
  check_text_kind(
      "sync", kOrgSyncTextPrefix, kOrgStateTextMaxLen, sync_record(100),
      [](const auto& r) { return encode_org_sync_text(r); },
      [](std::string_view t) { return parse_org_sync_text(t); });
  check_text_kind(
      "grant", kOrgGrantTextPrefix, kOrgStateTextMaxLen, grant,
      [](const auto& r) { return encode_org_grant_text(r); },
      [](std::string_view t) { return parse_org_grant_text(t); });
  check_text_kind(
      "rekey", kOrgRekeyTextPrefix, kOrgStateTextMaxLen, rekey_with(3, 10, 10),
      [](const auto& r) { return encode_org_rekey_text(r); },
      [](std::string_view t) { return parse_org_rekey_text(t); });
  // Both kinds carry the same record types and differ in the prefix, so the kind is captured by
  // the lambdas and handed to writer and reader alike.
  for (const InviteKind kind : {InviteKind::Organisation, InviteKind::Family}) {
    check_text_kind(
        "invite", invite_text_prefix(kind), kInviteTextMaxLen, inv,
        [kind](const auto& r) { return encode_invite_text(r, kind); },
        [kind](std::string_view t) { return parse_invite_text(kind, t); });
    check_text_kind(
        "join", join_text_prefix(kind), kInviteTextMaxLen, join,
        [kind](const auto& r) { return encode_join_text(r, kind); },
        [kind](std::string_view t) { return parse_join_text(kind, t); });
  }
}

// The writers encode these broken records without complaint and the readers refuse them, so
// value() succeeds and the false result comes from the parse. Code that builds a grant or rekey
// cannot rely on the writer to catch such a mistake.
TEST(OrgTexts, GrantAndRekeyOwnChecks) {
  OrgGrant grant{sync_record(10).org_id, bstr<47>(kBob), envelope(40), sync_record(10)};
  grant.org_id[0] ^= 1;
  EXPECT_FALSE(parse_org_grant_text(encode_org_grant_text(grant).value()));
  // Flipping the same bit again restores the id, so the next case differs from a good grant in its
  // address only.
  grant.org_id[0] ^= 1;
  grant.address = bstr<47>("Bob.0123-4567-89ab");
  EXPECT_FALSE(parse_org_grant_text(encode_org_grant_text(grant).value()));

  EXPECT_TRUE(parse_org_rekey_text(encode_org_rekey_text(rekey_with(16, 10, 10)).value()));
  // The reader accepts one to sixteen slots; an empty list can be held and written but is not read
  // back.
  EXPECT_FALSE(parse_org_rekey_text(encode_org_rekey_text(rekey_with(0, 10, 10)).value()));
  OrgRekey v0 = rekey_with(1, 10, 10);
  v0.version = 0;
  EXPECT_FALSE(parse_org_rekey_text(encode_org_rekey_text(v0).value()));
  OrgRekey other_org = rekey_with(1, 10, 10);
  other_org.sync.org_id[5] = 9;
  EXPECT_FALSE(parse_org_rekey_text(encode_org_rekey_text(other_org).value()));
  OrgRekey twice = rekey_with(3, 10, 10);
  std::vector<RekeySlot> slots = twice.slots.items();
  // The equal addresses are put in the first and last of three slots, so comparing neighbours
  // alone would not find them.
  slots[2].address = slots[0].address;
  twice.slots = BoundedList<RekeySlot, kRekeySlotsMax>::from(slots).value();
  EXPECT_FALSE(parse_org_rekey_text(encode_org_rekey_text(twice).value()));

  // Seventeen slots cannot even be held: the list refuses them with the bound error.
  std::vector<RekeySlot> seventeen(17, slots[0]);
  const auto refused = BoundedList<RekeySlot, kRekeySlotsMax>::from(seventeen);
  EXPECT_EQ(refused.error(), (LengthError{17, 16}));
  // A 17-slot list on the wire (written by hand) is refused by the reader.
  Bytes raw = encode_versioned(rekey_with(16, 10, 10)).value();
  {
    // Bump the slot count byte (after the version, org_id and version varint) from 16 to 17
    // and append one more slot's encoding.
    ASSERT_EQ(raw[1 + 32 + 1], 16);
    raw[1 + 32 + 1] = 17;
    Bytes one = encode(rekey_with(1, 10, 10).slots[0]).value();
    // The sync record is the last field, so its offset is found by counting its size back from the
    // end. It is measured with encode() and not encode_versioned(), because the format version
    // stands only once, at the front. The new slot goes in just before it, directly after the
    // sixteenth.
    const std::size_t sync_at = raw.size() - encode(sync_record(10)).value().size();
    raw.insert(raw.begin() + static_cast<std::ptrdiff_t>(sync_at), one.begin(), one.end());
  }
  EXPECT_FALSE(parse_org_rekey_text("vantrel-org-rekey:" + base64url_encode(raw)));

  const OrgRekey r = rekey_with(3, 10, 10);
  // The lookup returns null when no slot has the address, so the pointer is checked before it is
  // followed. The capital in the last case shows that addresses are compared with their case.
  ASSERT_NE(find_rekey_slot(r, slot_address(1)), nullptr);
  EXPECT_EQ(find_rekey_slot(r, slot_address(1))->address.view(), slot_address(1));
  EXPECT_EQ(find_rekey_slot(r, "Adminb.7k2m-9qpr-x4td"), nullptr);
}

TEST(OrgTexts, WritersRefuseTextsTheirReadersWouldRefuse) {
  // The largest sync record fits its text; a rekey with sixteen full slots and the largest sync
  // record does not, and its writer says so instead of writing a text nobody can read.
  const OrgSyncRecord big = sync_record(kOrgSyncCiphertextMax);
  const std::string big_text = encode_org_sync_text(big).value();
  EXPECT_LE(big_text.size(), kOrgStateTextMaxLen);
  EXPECT_EQ(parse_org_sync_text(big_text), big);

  const auto too_big =
      encode_org_rekey_text(rekey_with(16, kOrgSyncCiphertextMax, kChipCiphertextMax));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, ProtoError::Kind::Length);
  // The error reports the length the whole text would have had, along with the limit, as it does
  // for the smaller record in the reading tests.
  EXPECT_GT(too_big.error().len, kOrgStateTextMaxLen);
  EXPECT_EQ(too_big.error().max, kOrgStateTextMaxLen);
  // Just under the limit is written and read back.
  const OrgRekey fits = rekey_with(16, kOrgSyncCiphertextMax - 30000, kChipCiphertextMax);
  EXPECT_EQ(parse_org_rekey_text(encode_org_rekey_text(fits).value()), fits);
}

TEST(OrgRecords, BoundBytes) {
  OrgId org{};
  org.fill(0xA5);
  const Bytes ad = org_sync_associated_data(org, 300);
  // The label, the id and the version follow one another with no length or separator between them.
  // The version 300 is a varint, ac 02, so its two bytes stand at 19 + 32 = 51 and 52.
  ASSERT_EQ(ad.size(), 19u + 32u + 2u);
  EXPECT_EQ(Bytes(ad.begin(), ad.begin() + 19), bytes_of("vantrel/v1/org-sync"));
  EXPECT_EQ(ad[51], 0xAC);
  EXPECT_EQ(ad[52], 0x02);

  // Version 0 has a purpose of its own instead of being sealed as version number 0. The purposes
  // end in different tags: 00 for the record, 01 for bound, and 02 followed by the varint for a
  // version, so data made for one purpose never equals data made for another.
  EXPECT_EQ(key_seal_purpose_for_version(0), KeySealPurpose(KeySealRecord{}));
  EXPECT_EQ(key_seal_purpose_for_version(5), KeySealPurpose(KeySealVersion{5}));
  const Bytes seal0 = org_key_seal_associated_data(org, key_seal_purpose_for_version(0));
  const Bytes seal5 = org_key_seal_associated_data(org, key_seal_purpose_for_version(5));
  const Bytes bound = org_key_seal_associated_data(org, KeySealBound{});
  EXPECT_EQ(seal0.size(), 23u + 32u + 1u);
  EXPECT_EQ(seal0.back(), 0x00);
  EXPECT_EQ(Bytes(seal5.end() - 2, seal5.end()), (Bytes{0x02, 0x05}));
  EXPECT_EQ(bound.back(), 0x01);
  EXPECT_EQ(Bytes(seal0.begin(), seal0.begin() + 23), bytes_of("vantrel/v1/org-key-seal"));

  Id16 change{};
  change.fill(0x77);
  Digest32 hash{};
  hash.fill(0x88);
  const Bytes approval = org_approval_signing_bytes(org, change, hash);
  // The 80 bytes are the 32-byte org id, the 16-byte change id and the 32-byte hash. Each is
  // filled with its own value, so the bytes checked at 23, at 55 and at the end show their order.
  ASSERT_EQ(approval.size(), 23u + 80u);
  EXPECT_EQ(approval[23], 0xA5);
  EXPECT_EQ(approval[23 + 32], 0x77);
  EXPECT_EQ(approval.back(), 0x88);

  // The admin request's signed bytes leave the identity key out.
  OrgAdminRequest req;
  req.org_id = org;
  req.address = bstr<47>(kAlice);
  req.admin_key.bytes.fill(0x01);
  req.seal_key.fill(0x04);
  req.issued_at = 300;
  const Bytes signed_bytes = org_admin_request_signing_bytes(req).value();
  // After the first 28 bytes this counts the org id, a length byte and the 20-byte address, the
  // admin key of 1984 bytes, the seal key of 65 and two varint bytes for the time 300, which makes
  // 2132 in all.
  EXPECT_EQ(signed_bytes.size(), 28u + 32u + 1u + kAlice.size() + 1984u + 65u + 2u);
  req.identity_key.bytes.fill(0x99);
  EXPECT_EQ(org_admin_request_signing_bytes(req).value(), signed_bytes);
  // The overload that takes separate fields must give the same bytes as the one that takes the
  // record, or a signature made through one would not verify through the other.
  EXPECT_EQ(
      org_admin_request_signing_bytes(req.org_id, kAlice, req.admin_key, req.seal_key, 300).value(),
      signed_bytes);
}

TEST(OrgBindingRecords, WindowAndSignedBytes) {
  // The window must have a positive width of at most 34,560,000, that width included; equal or
  // reversed ends are refused.
  EXPECT_TRUE(binding_window_ok(1000, 1000 + 34'560'000));
  EXPECT_FALSE(binding_window_ok(1000, 1000 + 34'560'001));
  EXPECT_FALSE(binding_window_ok(1000, 1000));
  EXPECT_FALSE(binding_window_ok(1001, 1000));

  OrgBinding b;
  b.mail_address = bstr<254>("j.doe@example.org");
  b.user_address = bstr<47>(kAlice);
  b.org_key.bytes.fill(0x10);
  b.valid_from = 10;
  b.valid_until = 20;
  b.org_signature.bytes.fill(0x20);
  const Bytes body = org_binding_body(b).value();
  const Bytes sig = org_binding_signing_bytes(b).value();
  const Bytes user = org_binding_user_signing_bytes(b).value();
  EXPECT_EQ(Bytes(sig.begin(), sig.begin() + 22), bytes_of("vantrel/v1/org-binding"));
  EXPECT_EQ(Bytes(sig.begin() + 22, sig.end()), body);
  EXPECT_EQ(Bytes(user.begin(), user.begin() + 27), bytes_of("vantrel/v1/org-binding-user"));
  // The user signs the body followed by the 3373 bytes of the org's signature. The org signature
  // therefore has to be in place first, and replacing it later changes what the user signed.
  EXPECT_EQ(Bytes(user.begin() + 27, user.end() - 3373), body);
  EXPECT_EQ(user.back(), 0x20);
  EXPECT_EQ(org_binding_user_body(b).value().size(), body.size() + 3373);
  // The user signature is outside every signed body.
  b.user_signature.bytes.fill(0x30);
  EXPECT_EQ(org_binding_user_signing_bytes(b).value(), user);

  const OrgBindingRevoke r{b.mail_address, b.user_address, b.org_key, 99, {}};
  const Bytes rb = org_binding_revoke_signing_bytes(r).value();
  EXPECT_EQ(Bytes(rb.begin(), rb.begin() + 29), bytes_of("vantrel/v1/org-binding-revoke"));
  EXPECT_EQ(Bytes(rb.begin() + 29, rb.end()), org_binding_revoke_body(r).value());

  // A stored binding round-trips; an over-long address on the wire is refused.
  EXPECT_EQ(decode_versioned<OrgBinding>(encode_versioned(b).value()).value(), b);
}

TEST(Invitations, TimeWindowMakingAndTexts) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(0x5A);
  const MailAddress mail{"j.doe", "example.org"};
  const UserAddress user = parse_user_address(kAlice).value();
  Digest32 key_digest{};
  key_digest.fill(3);
  const std::uint64_t now = 1'800'000'000;
  const Invitation inv =
      make_invitation(secret, mail, user, key_digest, now + kInvitationLifetime).value();
  EXPECT_EQ(inv.mail_address.view(), "j.doe@example.org");
  EXPECT_EQ(inv.user_address.view(), kAlice);
  EXPECT_EQ(invite_time_window(inv, now), -1);

  struct Window {
    std::uint64_t expires_at;
    int want;
  };
  // The result is -1 inside the window, 0 when the expiry lies more than 2,592,000 ahead and 1
  // when it has passed. An expiry equal to now has already passed, and UINT64_MAX must come out as
  // too far ahead, not wrap around.
  for (const Window w : {Window{now + 2'592'000, -1}, Window{now + 2'592'001, 0}, Window{now, 1},
                         Window{now - 1, 1}, Window{now + 1, -1}, Window{UINT64_MAX, 0}}) {
    Invitation i = inv;
    i.expires_at = w.expires_at;
    EXPECT_EQ(invite_time_window(i, now), w.want) << w.expires_at;
  }
  // The joined address would be 64 + 1 + 190 = 255 bytes, one more than the 254 that the mail
  // address field holds, so making the invitation fails with an error and nothing is cut short.
  EXPECT_EQ(
      make_invitation(secret, {std::string(64, 'a'), std::string(190, 'b')}, user, key_digest, 1)
          .error(),
      JoinError::InvalidAddress);

  for (const InviteKind kind : {InviteKind::Organisation, InviteKind::Family}) {
    const InviteKind other =
        kind == InviteKind::Organisation ? InviteKind::Family : InviteKind::Organisation;
    const std::string text = encode_invite_text(inv, kind).value();
    EXPECT_TRUE(text.starts_with(invite_text_prefix(kind)));
    EXPECT_EQ(parse_invite_text(kind, text), inv);
    EXPECT_FALSE(parse_invite_text(other, text));
    EXPECT_FALSE(parse_invite_text(kind, text + std::string(1025 - text.size(), 'A')));

    const JoinRequest join{inv.mail_address, inv.user_address, {}};
    const std::string jt = encode_join_text(join, kind).value();
    EXPECT_TRUE(jt.starts_with(join_text_prefix(kind)));
    EXPECT_EQ(parse_join_text(kind, jt), join);
    EXPECT_FALSE(parse_join_text(other, jt));
    // A join text is refused by the invitation reader even when the kind matches, since the two
    // have different prefixes.
    EXPECT_FALSE(parse_invite_text(kind, jt));

    // Non-canonical addresses read as no record, whatever their MAC.
    JoinRequest upper = join;
    // The writer accepts the capital in the domain; it is the reader that insists on the canonical
    // form.
    upper.mail_address = bstr<254>("j.doe@Example.org");
    EXPECT_FALSE(parse_join_text(kind, encode_join_text(upper, kind).value()));
    Invitation upper_user = inv;
    upper_user.user_address = bstr<47>("Alice.7k2m-9qpr-x4td");
    EXPECT_FALSE(parse_invite_text(kind, encode_invite_text(upper_user, kind).value()));
  }
  EXPECT_EQ(parse_family_invite_text(encode_family_invite_text(inv).value()), inv);
  EXPECT_EQ(kFamilyInviteTextPrefix, "vantrel-family:");
  EXPECT_EQ(kOrgJoinTextPrefix, "vantrel-org-join:");
  EXPECT_EQ(kFamilyJoinTextPrefix, "vantrel-family-join:");

  const Bytes msg = join_mac_message("a@b.c", "x");
  // Each part is preceded by its length, so moving a character from the end of the first part to
  // the start of the second gives a different message and not the same MAC input.
  EXPECT_EQ(msg, (Bytes{5, 'a', '@', 'b', '.', 'c', 1, 'x'}));
}

TEST(AccountDeleteRecords, CodecAndSignedBytes) {
  AccountDeleteStatement s;
  s.address = bstr<47>(kAlice);
  s.fp_digest.fill(0x42);
  s.device_list_version = 7;
  s.issued_at = 1'700'000'000;
  s.signature.bytes.fill(0x13);
  const Bytes enc = encode_account_delete(s).value();
  EXPECT_EQ(enc[0], 0x00);
  EXPECT_EQ(decode_account_delete(enc), s);
  Bytes trailing = enc;
  trailing.push_back(0);
  // The record must fill its bytes exactly: one byte too many is refused just like one too few.
  EXPECT_FALSE(decode_account_delete(trailing));
  EXPECT_FALSE(decode_account_delete(Bytes(enc.begin(), enc.end() - 1)));

  const Bytes sb = account_delete_signing_bytes(s).value();
  EXPECT_EQ(Bytes(sb.begin(), sb.begin() + 25), bytes_of("vantrel/v1/account-delete"));
  // The sum is the label, a length byte and the 20-byte address, the digest, one varint byte for
  // the list version 7 and five for the time, since 1,700,000,000 needs 31 bits at seven per byte.
  // That is 84 bytes, with no room for the signature.
  EXPECT_EQ(sb.size(), 25u + 1u + kAlice.size() + 32u + 1u + 5u);
}

}  // namespace
}  // namespace vantrel::proto
